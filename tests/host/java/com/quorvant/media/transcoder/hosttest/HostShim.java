package com.quorvant.media.transcoder.hosttest;

import java.net.InetSocketAddress;

/** Natives of the test-only shim library (GPU pictures in host memory, socket-address calls). */
final class HostShim {
    private HostShim() {}

    /** An HwFrame record over a copy of {@code nv12} (width * height * 3 / 2 bytes). */
    static native long makeHwFrame(int width, int height, byte[] nv12);

    static native int hwFrameReleases();

    static native int hwFrameClones();

    static native byte[] socketAddressToNative(InetSocketAddress address, boolean withLength);

    static native InetSocketAddress socketAddressFromNative(byte[] block, boolean passClass);
}
