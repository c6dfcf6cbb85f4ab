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
 * decoder driven from C++ in the same process with the same settings, in
 * interleaved rounds so that both see the same machine load. Also shows what
 * the JVM path adds per picture: the native call itself and the copy of the
 * access unit out of its Java array. Usage: build/bin/hostdec_bench [--no-pool]
 */
public final class HostDecodeBench {
    private static final int ROUNDS = 5;
    /** Figures go to standard error: standard output has the frame pool's line per lease. */
    private static final java.io.PrintStream out = System.err;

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
        // Warm-up of both paths (JIT, pool blocks, caches); not counted.
        jvmRound(natives, clip, units);
        InProcess.decodeAll(units, clip.extra, pool);

        List<Double> jvm = new ArrayList<>();
        List<Double> native_ = new ArrayList<>();
        for (int round = 0; round < ROUNDS; ++round) {
            double j = jvmRound(natives, clip, units);
            long[] n = InProcess.decodeAll(units, clip.extra, pool);
            double c = n[1] / (n[0] / 1e9);
            jvm.add(j);
            native_.add(c);
            out.printf("round %d: JVM natives %.1f pictures/s, in-process C++ %.1f pictures/s, ratio %.3f%n",
                    round + 1, j, c, j / c);
        }
        double j = median(jvm);
        double c = median(native_);
        out.printf("%n%-34s %12s %12s%n", "", "JVM natives", "C++ in-process");
        out.printf("%-34s %12.1f %12.1f%n", "pictures per second (median)", j, c);
        out.printf("%-34s %12.1f %12.1f%n", "microseconds per picture", 1e6 / j, 1e6 / c);
        out.printf("ratio JVM / in-process: %.3f (target 0.98)%n", j / c);

        // What the JVM path adds per picture, measured apart.
        long handle = natives.open("H264", 0, 1, 25, clip.height, clip.width, false, "FFMPEG", 0, 0);
        byte[] empty = new byte[0];
        int calls = 200000;
        long t0 = System.nanoTime();
        for (int i = 0; i < calls; ++i) natives.decode(handle, empty, i, 0, 0, 0);
        double callMicros = (System.nanoTime() - t0) / 1e3 / calls;
        natives.close(handle);
        long sink = 0;
        t0 = System.nanoTime();
        for (int r = 0; r < 20; ++r) {
            for (byte[] u : units) sink += u.clone().length;
        }
        double copyMicros = (System.nanoTime() - t0) / 1e3 / (20.0 * units.length);
        out.printf("gap per picture: %.2f us; of it a native call with its handle look-up %.2f us,"
                + " copying an access unit out of Java %.2f us (%d)%n",
                1e6 / j - 1e6 / c, callMicros, copyMicros, sink % 2);
    }

    private static double jvmRound(FFDecoderNative natives, Clip clip, byte[][] units) {
        long handle = natives.open("H264", 0, 1, 25, clip.height, clip.width, false, "FFMPEG", 0, 0);
        if (clip.extra.length > 0) natives.setExtraData(handle, clip.extra);
        int pictures = 0;
        long start = System.nanoTime();
        for (int i = 0; i < units.length; ++i) {
            DecoderResult r = natives.decode(handle, units[i], i, 0, 0, 0);
            if (r != null) {
                ++pictures;
                natives.freeResult(r.data, r.hwFormat, r.poolBufferReference);
            }
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        natives.close(handle);
        return pictures / seconds;
    }

    private static double median(List<Double> values) {
        List<Double> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        return sorted.get(sorted.size() / 2);
    }
}
