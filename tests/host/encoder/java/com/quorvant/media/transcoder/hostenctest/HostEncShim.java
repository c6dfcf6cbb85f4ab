package com.quorvant.media.transcoder.hostenctest;

import com.quorvant.media.transcoder.TranscoderResult;

/** Natives of the test-only library hostenc_testshim (see HostEncShim.cpp). */
final class HostEncShim {
    private HostEncShim() {}

    /** A TranscoderResult built from a crafted native result; fragment i holds bytes i + 1. */
    static native TranscoderResult craftedResult(int[] sizes, long timestamp);

    /** Release calls of crafted results so far. */
    static native int releases();

    static native boolean callSetResolutionWithJavaLock(String library, Object target, int width,
            int height);

    static native boolean beginStderrCapture();

    static native String endStderrCapture();

    interface Body {
        void run() throws Exception;
    }

    /** What native code wrote to standard error while {@code body} ran. */
    static String stderrOf(Body body) throws Exception {
        if (!beginStderrCapture()) throw new IllegalStateException("no stderr capture");
        try {
            body.run();
        } catch (Throwable t) {
            endStderrCapture();
            throw t;
        }
        return endStderrCapture();
    }
}
