package com.quorvant.media.transcoder.hostbench;

/** The benchmark's in-process side: FFmpegDecoder driven and timed from C++. */
final class InProcess {
    private InProcess() {}

    /** Copies the units to native memory and opens the decoder; returns a session. */
    static native long open(byte[][] units, byte[] extra, boolean pool);

    /** Decodes unit {@code index}: nanoseconds * 2, plus 1 when a picture came out. */
    static native long decodeTimed(long session, int index);

    static native void close(long session);
}
