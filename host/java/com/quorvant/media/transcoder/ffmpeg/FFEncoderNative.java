package com.quorvant.media.transcoder.ffmpeg;

import com.quorvant.media.transcoder.TranscoderResult;
import java.nio.ByteBuffer;

/**
 * The encoder natives of libhostenc. Load the library first (System.load).
 * A handle lives from open to close and is used by one thread at a time;
 * natives never throw: failures give 0, an empty result or nothing, with one
 * line on standard error.
 */
public class FFEncoderNative {
    /** Codec family of the last successful open: 1 FFmpeg or x264, 2 OpenH264, 3 CUDA. */
    public int framework;

    /**
     * Opens an encoder; 0 when none could be opened. {@code framework} is a
     * comma-separated preference list ("OPENH264", "CUDA", ...); resample,
     * resampleFmtOnly and debug are flags (low byte).
     */
    public native long open(String codec, int crf, int debug, int denominator, int nominator,
            int height, int width, int gopSize, int level, int mpi, int profile, int qMin,
            int qMax, int resample, int resampleFmtOnly, int sliceSize, int sliceCount,
            int bitRate, int trellis, int threshold, String framework, String hostText,
            int hostParam1, int hostParam2);

    public native void close(long handle);

    /**
     * Encodes one planar YUV 4:2:0 picture held in a direct buffer (all of
     * its capacity is the picture). picType 1 asks for a key frame. Never
     * null unless the JVM is out of memory.
     */
    public native TranscoderResult encode(long handle, ByteBuffer frame, long timestamp, int width,
            int height, int picType, long extra);

    public native void setVideoResolutions(long handle, int width, int height);

    public native void initialize();

    public native void destroy();
}
