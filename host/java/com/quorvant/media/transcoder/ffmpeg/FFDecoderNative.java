package com.quorvant.media.transcoder.ffmpeg;

import com.quorvant.media.transcoder.DecoderResult;
import com.quorvant.media.transcoder.DecoderVideoResolution;
import com.quorvant.media.transcoder.buffer.BufferProviderStats;
import java.nio.ByteBuffer;

/**
 * The decoder natives of libhostdec. Load the library first (System.load).
 * A handle lives from open to close and is used by one thread at a time;
 * natives never throw: failures give 0, null or nothing, with one line on
 * standard error.
 */
public class FFDecoderNative {
    /** Codec family of the last open: 1 FFmpeg, 2 OpenH264, 3 CUDA. */
    public int framework;

    /** Opens a decoder; 0 when none could be opened. */
    public native long open(String codec, int debug, int denominator, int nominator, int height,
            int width, boolean hostFlag, String framework, int hostParam1, int hostParam2);

    public native void setExtraData(long handle, byte[] data);

    public native void close(long handle);

    /** One access unit in; a picture out, or null when there is none (yet). */
    public native DecoderResult decode(long handle, byte[] data, long timecode, int extra1,
            int extra2, int extra3);

    public native DecoderResult cloneResult(DecoderResult source);

    public native void transferResultFromDeviceToHost(DecoderResult result);

    public native void setVideoResolution(long handle, int width, int height);

    public native void freeResult(ByteBuffer data, long hwFormat, long poolBufferReference);

    public native void initialize();

    public native void destroy();

    public native DecoderVideoResolution getVideoResolution(long handle);

    public native BufferProviderStats getBufferStats();

    public native void configure(boolean usePool);

    public native void shrinkBufferPool();

    /** Gives a result's native memory back. */
    public void free(DecoderResult result) {
        freeResult(result.data, result.hwFormat, result.poolBufferReference);
    }
}
