package com.quorvant.media.transcoder.hostbench;

import com.quorvant.media.transcoder.DecoderResult;
import com.quorvant.media.transcoder.ffmpeg.FFDecoderNative;
import com.quorvant.media.transcoder.hosttest.Clip;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Pictures per second of one 1280x720 H.264 clip decoded through the JVM
 * natives (a Java loop calling decode and freeResult) against the same
 * decoder driven from C++ in the same process with the same settings. The
 * two run side by side, unit by unit: every access unit is decoded by the
 * JVM path and by the in-process path one right after the other (in
 * alternating order), so both see the same machine load. Each side's time is
 * its own calls only. Also shows what the JVM path adds per picture: the
 * native call itself and the copy of the access unit out of its Java array.
 * Usage: build/bin/hostdec_bench [--no-pool]
 */
public final class HostDecodeBench {
    private static final int ROUNDS = 9;
    /** Figures go to standard error: standard output has the frame pool's line per lease. */
    private static final java.io.PrintStream out = System.err;
    /** Keeps the measured array copies from being optimised away. */
    private static volatile long sink;

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("hostdec.library"));
        System.load(System.getProperty("hostdec.benchShim"));
        boolean pool = !"--no-pool".equals(args.length > 0 ? args[0] : "");
        Path dir = Files.createTempDirectory("hostdec-bench");
        Clip clip;
        try {
            clip = Clip.make("bench720", dir);
        } finally {
            for (String name : dir.toFile().list()) dir.resolve(name).toFile().delete();
            dir.toFile().delete();
        }
        byte[][] units = clip.units.toArray(new byte[0][]);
        long unitBytes = 0;
        for (byte[] u : units) unitBytes += u.length;
        out.printf("clip: %dx%d H.264, %d access units (%d bytes on average), pool %s%n",
                clip.width, clip.height, units.length, unitBytes / units.length, pool ? "on" : "off");

        FFDecoderNative natives = new FFDecoderNative();
        natives.configure(pool);
        round(natives, clip, units, pool);  // warm-up (JIT, pool blocks, caches), not counted

        List<Double> jvm = new ArrayList<>();
        List<Double> inProcess = new ArrayList<>();
        List<Double> ratios = new ArrayList<>();
        for (int r = 0; r < ROUNDS; ++r) {
            double[] rate = round(natives, clip, units, pool);
            jvm.add(rate[0]);
            inProcess.add(rate[1]);
            ratios.add(rate[0] / rate[1]);
            out.printf("round %d: JVM natives %.1f pictures/s, in-process C++ %.1f pictures/s, ratio %.3f%n",
                    r + 1, rate[0], rate[1], rate[0] / rate[1]);
        }
        double j = median(jvm);
        double c = median(inProcess);
        out.printf("%n%-30s %14s %14s%n", "", "JVM natives", "C++ in-process");
        out.printf("%-30s %14.1f %14.1f%n", "pictures per second (median)", j, c);
        out.printf("%-30s %14.1f %14.1f%n", "microseconds per picture", 1e6 / j, 1e6 / c);
        out.printf("ratio JVM / in-process: %.3f (median of the rounds' ratios; target 0.98)%n", median(ratios));

        // What the JVM path adds per picture, measured apart.
        long handle = natives.open("H264", 0, 1, 25, clip.height, clip.width, false, "FFMPEG", 0, 0);
        byte[] empty = new byte[0];
        int calls = 200000;
        long t0 = System.nanoTime();
        for (int i = 0; i < calls; ++i) natives.decode(handle, empty, i, 0, 0, 0);
        double callMicros = (System.nanoTime() - t0) / 1e3 / calls;
        natives.close(handle);
        t0 = System.nanoTime();
        for (int r = 0; r < 20; ++r) {
            for (byte[] u : units) sink += u.clone().length;
        }
        double copyMicros = (System.nanoTime() - t0) / 1e3 / (20.0 * units.length);
        out.printf("gap per picture: %.1f us; a native call with its handle look-up costs %.2f us,"
                + " copying an access unit out of Java %.2f us%n",
                1e6 / j - 1e6 / c, callMicros, copyMicros);
    }

    /** One pass over the clip on both paths, unit by unit; pictures per second of each. */
    private static double[] round(FFDecoderNative natives, Clip clip, byte[][] units, boolean pool) {
        long handle = natives.open("H264", 0, 1, 25, clip.height, clip.width, false, "FFMPEG", 0, 0);
        if (clip.extra.length > 0) natives.setExtraData(handle, clip.extra);
        long session = InProcess.open(units, clip.extra, pool);
        long jvmNanos = 0;
        long nativeNanos = 0;
        int jvmPictures = 0;
        int nativePictures = 0;
        for (int i = 0; i < units.length; ++i) {
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (i % 2 == 0)) {
                    long start = System.nanoTime();
                    DecoderResult r = natives.decode(handle, units[i], i, 0, 0, 0);
                    if (r != null) {
                        ++jvmPictures;
                        natives.freeResult(r.data, r.hwFormat, r.poolBufferReference);
                    }
                    jvmNanos += System.nanoTime() - start;
                } else {
                    long timed = InProcess.decodeTimed(session, i);
                    nativeNanos += timed >> 1;
                    nativePictures += (int) (timed & 1);
                }
            }
        }
        InProcess.close(session);
        natives.close(handle);
        return new double[] {jvmPictures / (jvmNanos / 1e9), nativePictures / (nativeNanos / 1e9)};
    }

    private static double median(List<Double> values) {
        List<Double> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        return sorted.get(sorted.size() / 2);
    }
}
