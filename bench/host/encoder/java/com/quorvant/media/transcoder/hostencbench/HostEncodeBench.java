package com.quorvant.media.transcoder.hostencbench;

import com.quorvant.media.transcoder.TranscoderResult;
import com.quorvant.media.transcoder.ffmpeg.FFEncoderNative;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Pictures per second of 300 1280x720 pictures encoded through the JVM
 * natives of libhostenc (a Java loop calling encode) against the same encoder
 * choice driven from C++ in the same process. The two run side by side,
 * picture by picture, in alternating order, so both see the same machine
 * load; each side's time is its own calls only. The JVM side's frame goes to
 * the encoder without a copy and its fragments are copied once into Java
 * arrays; the in-process side copies them once into native memory.
 * Usage: build/bin/hostenc_bench
 */
public final class HostEncodeBench {
    private static final int WIDTH = 1280;
    private static final int HEIGHT = 720;
    private static final int PICTURES = 300;
    private static final int DISTINCT = 30;
    private static final int BIT_RATE = 3_000_000;
    private static final int ROUNDS = 5;

    /** A moving pattern; DISTINCT of them are cycled through. */
    private static ByteBuffer picture(int index) {
        int cw = WIDTH / 2;
        int ch = HEIGHT / 2;
        ByteBuffer b = ByteBuffer.allocateDirect(WIDTH * HEIGHT + 2 * cw * ch);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                int v = ((x + 4 * index) * 3 + y * 2) % 512;
                b.put((byte) (v < 256 ? v : 511 - v));
            }
        }
        for (int i = 0; i < 2 * cw * ch; ++i) b.put((byte) (128 + ((i / cw + index) % 32) - 16));
        b.clear();
        return b;
    }

    public static void main(String[] args) {
        System.load(System.getProperty("hostenc.library"));
        System.load(System.getProperty("hostenc.benchShim"));
        ByteBuffer[] frames = new ByteBuffer[DISTINCT];
        for (int i = 0; i < DISTINCT; ++i) frames[i] = picture(i);

        FFEncoderNative natives = new FFEncoderNative();
        double[] ratios = new double[ROUNDS];
        double[] jvmFps = new double[ROUNDS];
        double[] nativeFps = new double[ROUNDS];
        long jvmFragments = 0;
        long nativeFragments = 0;
        int family = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            long handle = natives.open("H264", 0, 0, 1, 30, HEIGHT, WIDTH, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    BIT_RATE, 0, 0, "", null, 0, 0);
            int[] nativeFamily = new int[1];
            long session = InProcessEncoder.open(WIDTH, HEIGHT, BIT_RATE, nativeFamily);
            if (handle == 0 || session == 0) {
                System.out.println("no encoder opened (JVM " + handle + ", in-process " + session + ")");
                System.exit(1);
            }
            family = natives.framework;
            long jvmNanos = 0;
            long nativeNanos = 0;
            jvmFragments = 0;
            nativeFragments = 0;
            for (int i = 0; i < PICTURES; ++i) {
                ByteBuffer frame = frames[i % DISTINCT];
                int picType = i == 0 ? 1 : 0;
                for (int side = 0; side < 2; ++side) {
                    if ((side + i) % 2 == 0) {
                        long start = System.nanoTime();
                        TranscoderResult r = natives.encode(handle, frame, 3000L * i, WIDTH, HEIGHT, picType, 0);
                        jvmNanos += System.nanoTime() - start;
                        jvmFragments += r.data.length;
                    } else {
                        long packed = InProcessEncoder.encodeTimed(session, frame, 3000L * i, WIDTH, HEIGHT, picType);
                        nativeNanos += packed >> 10;
                        nativeFragments += packed & 1023;
                    }
                }
            }
            natives.close(handle);
            InProcessEncoder.close(session);
            jvmFps[round] = PICTURES * 1e9 / jvmNanos;
            nativeFps[round] = PICTURES * 1e9 / nativeNanos;
            ratios[round] = (double) nativeNanos / jvmNanos;
        }
        Arrays.sort(ratios);
        Arrays.sort(jvmFps);
        Arrays.sort(nativeFps);
        System.out.printf("%d pictures %dx%d, encoder family %d, %d rounds (medians)%n", PICTURES, WIDTH,
                HEIGHT, family, ROUNDS);
        System.out.printf("JVM natives (libhostenc):   %8.1f pictures/s, %d fragments%n", jvmFps[ROUNDS / 2], jvmFragments);
        System.out.printf("in-process (C++):           %8.1f pictures/s, %d fragments%n", nativeFps[ROUNDS / 2], nativeFragments);
        System.out.printf("JVM / in-process throughput: %.3f (rounds %.3f .. %.3f; target >= 0.97)%n",
                ratios[ROUNDS / 2], ratios[0], ratios[ROUNDS - 1]);
    }
}
