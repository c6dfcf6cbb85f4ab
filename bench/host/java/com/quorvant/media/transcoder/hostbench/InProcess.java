package com.quorvant.media.transcoder.hostbench;

/** The benchmark's in-process C++ decode loop. */
final class InProcess {
    private InProcess() {}

    /** Decodes every unit with FFmpegDecoder from C++; returns {nanoseconds, pictures}. */
    static native long[] decodeAll(byte[][] units, byte[] extra, boolean pool);
}
