package com.quorvant.media.transcoder.hostencbench;

import java.nio.ByteBuffer;

/** The benchmark's in-process side: the plain H.264 encoder driven and timed from C++. */
final class InProcessEncoder {
    private InProcessEncoder() {}

    /** Opens the encoder; 0 when it does not open. family[0] gets its family. */
    static native long open(int width, int height, int bitRate, int[] family);

    /** Encodes one direct-buffer picture: nanoseconds * 1024 plus the fragment count. */
    static native long encodeTimed(long session, ByteBuffer frame, long pts, int width, int height,
            int picType);

    static native void close(long session);
}
