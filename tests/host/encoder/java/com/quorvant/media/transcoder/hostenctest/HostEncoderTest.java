package com.quorvant.media.transcoder.hostenctest;

import static com.quorvant.media.transcoder.hosttest.TestCases.check;
import static com.quorvant.media.transcoder.hosttest.TestCases.checkEquals;

import com.quorvant.media.transcoder.hosttest.HandleRaces;
import com.quorvant.media.transcoder.hosttest.TestCases;
import com.quorvant.media.transcoder.hosttest.TestCases.Case;
import com.quorvant.media.transcoder.TranscoderResult;
import com.quorvant.media.transcoder.ffmpeg.FFEncoderNative;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Stream;

/**
 * libhostenc in a real JVM: the library named by -Dhostenc.library is loaded
 * with System.load (group "without_x264": a copy of it and its sibling
 * libraries, minus libx264enc_layer.so, in a temporary directory), the test
 * shim by -Dhostenc.shim. Usage: HostEncoderTest <group>. Every case runs even
 * after another failed; the last line reads "N passed, N failed" and the exit
 * status is 1 when anything failed.
 */
public final class HostEncoderTest {
    private static final String X264_LAYER = "libx264enc_layer.so";

    private final FFEncoderNative natives = new FFEncoderNative();
    private final Path dir;
    private final String library;

    private HostEncoderTest(Path dir, String library) {
        this.dir = dir;
        this.library = library;
    }

    public static void main(String[] args) throws Exception {
        String group = args.length > 0 ? args[0] : "";
        Path dir = Files.createTempDirectory("hostenc-test");
        int failed;
        try {
            String library = System.getProperty("hostenc.library");
            if (group.equals("without_x264")) library = copyWithoutX264(Path.of(library), dir);
            System.load(library);
            System.load(System.getProperty("hostenc.shim"));
            failed = new HostEncoderTest(dir, library).runGroup(group);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        System.exit(failed == 0 ? 0 : 1);
    }

    /** Copies the library and every sibling shared library but the x264 layer into dir. */
    private static String copyWithoutX264(Path library, Path dir) throws IOException {
        Path libs = Files.createDirectory(dir.resolve("lib"));
        try (Stream<Path> siblings = Files.list(library.getParent())) {
            for (Path p : (Iterable<Path>) siblings::iterator) {
                String name = p.getFileName().toString();
                // Versioned names too: libframepool.so.1 is what the bridges record.
                boolean shared = name.matches(".*\\.so(\\.[0-9]+)*");
                if (shared && !name.equals(X264_LAYER)) Files.copy(p, libs.resolve(name));
            }
        }
        return libs.resolve(library.getFileName()).toString();
    }

    private int runGroup(String group) {
        Map<String, Case> cases = new LinkedHashMap<>();
        switch (group) {
            case "frameworks":
                cases.put("back-end lists pick the encoder, x264 beside the library",
                        () -> backEndListsPickTheEncoder(true));
                break;
            case "without_x264":
                cases.put("the copy has no x264 layer beside it",
                        () -> check(!Files.exists(Path.of(library).resolveSibling(X264_LAYER)), "layer absent"));
                cases.put("back-end lists pick the encoder, no x264 layer",
                        () -> backEndListsPickTheEncoder(false));
                break;
            case "streams":
                cases.put("x264 stream decodes with the ffmpeg tool", () -> streamDecodes("", 1));
                cases.put("OpenH264 stream decodes with the ffmpeg tool", () -> streamDecodes("OPENH264", 2));
                break;
            case "results":
                cases.put("fragment arrays have exactly the fragments' sizes", this::fragmentArraysHaveExactSizes);
                cases.put("a broken fragment table gives an empty result", this::brokenFragmentTableGivesEmptyResult);
                cases.put("a null frame gives an empty result", this::nullFrameGivesEmptyResult);
                cases.put("a heap buffer frame is refused", this::heapBufferIsRefused);
                break;
            case "javalock":
                cases.put("set_resolution_with_java_lock calls setVideoResolutions", this::setResolutionWithJavaLock);
                break;
            case "safety":
                cases.put("failed opens return 0 with one line", this::failedOpensReturnZero);
                cases.put("unknown handles are refused", this::unknownHandlesAreRefused);
                break;
            case "longrun":
                cases.put("3000 encodes keep RSS flat", this::longRunKeepsRssFlat);
                break;
            case "races":
                for (String[] family : RACE_FAMILIES) {
                    String name = family[0] + " with \"" + family[1] + "\"";
                    cases.put(name + ": close during calls", () -> closeDuringCalls(family));
                    cases.put(name + ": one handle on two threads", () -> oneHandleTwoThreads(family));
                }
                break;
            case "keyframes":
                cases.put("x264: key-frame requests give IDR pictures there", () -> keyFrameRequests("", 1));
                cases.put("OpenH264: key-frame requests give IDR pictures there", () -> keyFrameRequests("OPENH264", 2));
                break;
            default:
                System.out.println("FAIL unknown group " + group);
                return 1;
        }
        return TestCases.runAll(cases);
    }

    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;

    /** Opens an encoder at 30 fps with the given size and average bit rate; the rest at 0. */
    private long open(String codec, String frameworks, int width, int height, int bitRate) {
        return natives.open(codec, 0, 0, 1, 30, height, width, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                bitRate, 0, 0, frameworks, "host text", 0, 0);
    }

    private long open(String codec, String frameworks) {
        return open(codec, frameworks, WIDTH, HEIGHT, 1_000_000);
    }

    /** A smooth moving test picture, planar YUV 4:2:0, in a direct buffer. */
    static ByteBuffer picture(int width, int height, int index) {
        int cw = (width + 1) / 2;
        int ch = (height + 1) / 2;
        ByteBuffer b = ByteBuffer.allocateDirect(width * height + 2 * cw * ch);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                double v = 128 + 50 * Math.sin((x + 2.0 * index) / 19.0) * Math.cos((y - index) / 23.0);
                b.put((byte) (int) v);
            }
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (int y = 0; y < ch; ++y) {
                for (int x = 0; x < cw; ++x) {
                    double v = 128 + 30 * Math.sin((x + y + index + 40.0 * plane) / 17.0);
                    b.put((byte) (int) v);
                }
            }
        }
        b.clear();
        return b;
    }

    // ---- encoder choice --------------------------------------------------------------

    private void backEndListsPickTheEncoder(boolean x264) throws Exception {
        int plain = x264 ? 1 : 2;
        Object[][] table = {
            {"H264", "", plain},
            {"H264", ",,", plain},
            {"H264", "FFMPEG", plain},
            {"H264", "OPENH264", 2},
            {"H264", ",,OPENH264", 2},
            {"H264", "CUDA,OPENH264", 2},
            {"H264", "CUDA", plain},
            {"VP8", "", 1},
            {"VP8", "OPENH264", 1},
            {"VP8", "CUDA,OPENH264", 1},
            {"VP8", "CUDA", 1},
        };
        ByteBuffer frame = picture(WIDTH, HEIGHT, 0);
        for (Object[] row : table) {
            String what = row[0] + " with \"" + row[1] + "\"";
            natives.framework = -1;
            long handle = open((String) row[0], (String) row[1]);
            check(handle != 0, what + " opens");
            try {
                checkEquals(row[2], natives.framework, what + ": framework");
                TranscoderResult r = natives.encode(handle, frame, 3000, WIDTH, HEIGHT, 1, 0);
                check(r != null && r.data.length > 0, what + ": the first picture gives output");
            } finally {
                natives.close(handle);
            }
        }
    }

    // ---- streams ----------------------------------------------------------------------

    private static double psnr(byte[] a, int offset, ByteBuffer b, int size) {
        double sum = 0;
        for (int i = 0; i < size; ++i) {
            int d = (a[offset + i] & 0xff) - (b.get(i) & 0xff);
            sum += d * d;
        }
        if (sum == 0) return 99;
        return 10 * Math.log10(255.0 * 255.0 * size / sum);
    }

    private void streamDecodes(String frameworks, int family) throws Exception {
        final int pictures = 30;
        long handle = open("H264", frameworks, WIDTH, HEIGHT, 2_000_000);
        check(handle != 0, "opens");
        checkEquals(family, natives.framework, "framework");
        ByteArrayOutputStream stream = new ByteArrayOutputStream();
        List<ByteBuffer> inputs = new ArrayList<>();
        try {
            for (int i = 0; i < pictures; ++i) {
                ByteBuffer frame = picture(WIDTH, HEIGHT, i);
                inputs.add(frame);
                TranscoderResult r = natives.encode(handle, frame, 3000L * i, WIDTH, HEIGHT, i == 0 ? 1 : 0, 0);
                check(r.data.length > 0, "picture " + i + " gives output at once");
                for (byte[] nal : r.data) {
                    check(nal.length > 1 && !(nal[0] == 0 && nal[1] == 0), "a NAL unit without start code");
                    stream.write(new byte[] {0, 0, 0, 1});
                    stream.write(nal);
                }
            }
        } finally {
            natives.close(handle);
        }
        Path h264 = dir.resolve("s.h264");
        Path yuv = dir.resolve("s.yuv");
        Files.write(h264, stream.toByteArray());
        Process p = new ProcessBuilder("ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                "-f", "h264", "-i", h264.toString(), "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv.toString())
                .redirectErrorStream(true).start();
        String complaint = new String(p.getInputStream().readAllBytes());
        checkEquals(0, p.waitFor(), "ffmpeg exit status (" + complaint.trim() + ")");
        byte[] decoded = Files.readAllBytes(yuv);
        int size = inputs.get(0).capacity();
        checkEquals((long) pictures * size, (long) decoded.length, "decoded bytes: pictures x picture size");
        for (int i = 0; i < pictures; ++i) {
            double db = psnr(decoded, i * size, inputs.get(i), size);
            check(db >= 35, "picture " + i + " PSNR " + db + " dB");
        }
    }

    // ---- results ----------------------------------------------------------------------

    private void fragmentArraysHaveExactSizes() throws Exception {
        int[][] table = {{10, 0, 5}, {}, {0}, {1, 1500, 0, 0, 7}};
        for (int[] sizes : table) {
            int releases = HostEncShim.releases();
            TranscoderResult r = HostEncShim.craftedResult(sizes, 4242);
            check(r != null, "a result");
            checkEquals(sizes.length, r.data.length, "fragments");
            for (int i = 0; i < sizes.length; ++i) {
                checkEquals(sizes[i], r.data[i].length, "fragment " + i + " length");
                for (byte b : r.data[i]) checkEquals((byte) (i + 1), b, "fragment " + i + " bytes");
            }
            checkEquals(4242L, r.timestamp, "timestamp");
            checkEquals(releases + 1, HostEncShim.releases(), "released once");
        }
    }

    private void brokenFragmentTableGivesEmptyResult() throws Exception {
        int[][] table = {{10, -1, 5}, {3, -1000}};
        for (int[] sizes : table) {
            TranscoderResult[] r = new TranscoderResult[1];
            String err = HostEncShim.stderrOf(() -> r[0] = HostEncShim.craftedResult(sizes, 7));
            check(r[0] != null && r[0].data.length == 0, "empty data");
            checkEquals(7L, r[0].timestamp, "timestamp kept");
            check(err.contains("inconsistent fragment table"), "reported: " + err);
        }
    }

    private void nullFrameGivesEmptyResult() throws Exception {
        for (String frameworks : new String[] {"", "OPENH264"}) {
            long handle = open("H264", frameworks);
            try {
                TranscoderResult r = natives.encode(handle, null, 77, WIDTH, HEIGHT, 0, 0);
                check(r != null && r.data != null && r.data.length == 0, frameworks + ": empty data");
                TranscoderResult next = natives.encode(handle, picture(WIDTH, HEIGHT, 1), 78, WIDTH, HEIGHT, 1, 0);
                check(next.data.length > 0, frameworks + ": the encoder goes on");
            } finally {
                natives.close(handle);
            }
        }
    }

    private void heapBufferIsRefused() throws Exception {
        long handle = open("H264", "");
        try {
            ByteBuffer heap = ByteBuffer.allocate(WIDTH * HEIGHT * 3 / 2);
            TranscoderResult[] r = new TranscoderResult[1];
            String err = HostEncShim.stderrOf(() -> r[0] = natives.encode(handle, heap, 1, WIDTH, HEIGHT, 1, 0));
            check(r[0] != null && r[0].data.length == 0, "empty data");
            check(err.contains("not a direct buffer"), "reported: " + err);
        } finally {
            natives.close(handle);
        }
    }

    // ---- set_resolution_with_java_lock -------------------------------------------------

    public static final class Resizable {
        int width;
        int height;

        public void setVideoResolutions(int width, int height) {
            this.width = width;
            this.height = height;
        }
    }

    public static final class Throwing {
        public void setVideoResolutions(int width, int height) {
            throw new IllegalStateException("no");
        }
    }

    private void setResolutionWithJavaLock() throws Exception {
        Resizable target = new Resizable();
        boolean[] found = new boolean[1];
        String err = HostEncShim.stderrOf(
                () -> found[0] = HostEncShim.callSetResolutionWithJavaLock(library, target, 640, 360));
        check(found[0], "exported under its C++ name");
        checkEquals("setVideoResolutionWithJavaLock; width - 640; height - 360\n", err, "stderr");
        checkEquals(640, target.width, "width");
        checkEquals(360, target.height, "height");

        err = HostEncShim.stderrOf(
                () -> HostEncShim.callSetResolutionWithJavaLock(library, new Object(), 320, 240));
        checkEquals("setVideoResolutionWithJavaLock; width - 320; height - 240\n"
                + "setVideoResolutionWithJavaLock; failed to get method ref\n", err, "stderr without the method");

        err = HostEncShim.stderrOf(
                () -> HostEncShim.callSetResolutionWithJavaLock(library, new Throwing(), 2, 2));
        check(err.contains("setVideoResolutions threw"), "a Java exception is reported: " + err);
    }

    // ---- safety -------------------------------------------------------------------------

    private void failedOpensReturnZero() throws Exception {
        Object[][] table = {
            {"NO_SUCH_CODEC", "", WIDTH},
            {"NO_SUCH_CODEC", "CUDA,OPENH264", WIDTH},
            {"H264", "", 0},
            {"H264", "OPENH264", 0},
            {"H264", "CUDA,OPENH264", 0},
            {null, "", WIDTH},
        };
        for (Object[] row : table) {
            String what = row[0] + " with \"" + row[1] + "\" at width " + row[2];
            natives.framework = -1;
            long[] handle = new long[1];
            String err = HostEncShim.stderrOf(
                    () -> handle[0] = open((String) row[0], (String) row[1], (Integer) row[2], HEIGHT, 1_000_000));
            checkEquals(0L, handle[0], what);
            checkEquals(-1, natives.framework, what + ": framework untouched");
            long openLines = err.lines().filter(l -> l.startsWith("open: ")).count();
            checkEquals(1L, openLines, what + ": one line from open in [" + err + "]");
        }
        long handle = open("H264", "");
        check(handle != 0, "the JVM goes on opening encoders");
        check(natives.encode(handle, picture(WIDTH, HEIGHT, 0), 0, WIDTH, HEIGHT, 1, 0).data.length > 0, "and encoding");
        natives.close(handle);
    }

    private void unknownHandlesAreRefused() throws Exception {
        long closed = open("H264", "");
        natives.close(closed);
        ByteBuffer frame = picture(WIDTH, HEIGHT, 0);
        long[] bad = {closed, 0x12345678L, -1L, 1L, 0L};
        for (long handle : bad) {
            TranscoderResult r = natives.encode(handle, frame, 5, WIDTH, HEIGHT, 1, 0);
            check(r != null && r.data.length == 0, "encode " + handle + " gives an empty result");
            natives.setVideoResolutions(handle, 640, 480);
            natives.close(handle);
        }
        natives.initialize();
        natives.destroy();
        long live = open("H264", "");
        check(natives.encode(live, frame, 5, WIDTH, HEIGHT, 1, 0).data.length > 0, "a live handle still encodes");
        natives.setVideoResolutions(live, 160, 120);
        ByteBuffer small = picture(160, 120, 1);
        check(natives.encode(live, small, 6, 160, 120, 1, 0).data.length > 0, "and after a new resolution");
        natives.close(live);
    }

    // ---- long run -------------------------------------------------------------------------

    private static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmRSS line");
    }

    private int encodeLoop(long handle, ByteBuffer[] frames, int encodes) {
        int fragments = 0;
        for (int i = 0; i < encodes; ++i) {
            fragments += natives.encode(handle, frames[i % frames.length], i, WIDTH, HEIGHT, i % 100 == 0 ? 1 : 0, 0).data.length;
        }
        return fragments;
    }

    private void longRunKeepsRssFlat() throws Exception {
        ByteBuffer[] frames = new ByteBuffer[8];
        for (int i = 0; i < frames.length; ++i) frames[i] = picture(WIDTH, HEIGHT, i);
        for (String frameworks : new String[] {"", "OPENH264"}) {
            long handle = open("H264", frameworks);
            try {
                encodeLoop(handle, frames, 300);
                System.gc();
                long before = rssKiB();
                int fragments = encodeLoop(handle, frames, 3000);
                System.gc();
                long after = rssKiB();
                System.out.println("\"" + frameworks + "\": 3000 encodes, " + fragments + " fragments, RSS "
                        + before + " KiB -> " + after + " KiB");
                check(fragments >= 3000, "fragments: " + fragments);
                // A leaked picture-sized block per encode would be over 300 MB here.
                check(after - before < 48 * 1024, "RSS grew by " + (after - before) + " KiB");
            } finally {
                natives.close(handle);
            }
        }
    }

    // ---- careless callers -----------------------------------------------------------------

    /** Codec and back-end list of each encoder family the races run over. */
    private static final String[][] RACE_FAMILIES = {
        {"H264", ""},          // X264Encoder
        {"H264", "OPENH264"},  // OpenH264Encoder
        {"VP8", ""},           // FFmpegEncoder over libvpx
        {"MPEG1", ""},         // FFmpegEncoder over mpeg1video
    };

    private HandleRaces.Call encodeCall(ByteBuffer[] frames) {
        return (handle, index, refused) -> {
            TranscoderResult r = natives.encode(handle, frames[index % frames.length], index, WIDTH, HEIGHT,
                    index % 10 == 0 ? 1 : 0, 0);
            check(r != null, "a result");
            check(!refused || r.data.length == 0, "a call on a closed handle gave output");
        };
    }

    private static ByteBuffer[] frames() {
        ByteBuffer[] frames = new ByteBuffer[4];
        for (int i = 0; i < frames.length; ++i) frames[i] = picture(WIDTH, HEIGHT, i);
        return frames;
    }

    private void closeDuringCalls(String[] family) throws Exception {
        int rounds = HandleRaces.closeDuringCalls(() -> open(family[0], family[1]), encodeCall(frames()),
                natives::close, 1000);
        System.out.println(family[0] + " with \"" + family[1] + "\": " + rounds + " rounds");
    }

    private void oneHandleTwoThreads(String[] family) throws Exception {
        long handle = open(family[0], family[1]);
        check(handle != 0, "open");
        try {
            int[] calls = HandleRaces.twoThreadsOneHandle(handle, encodeCall(frames()), 1000);
            System.out.println(family[0] + " with \"" + family[1] + "\": " + calls[0] + " + " + calls[1] + " encodes");
        } finally {
            natives.close(handle);
        }
    }

    // ---- key frames -------------------------------------------------------------------------

    /** Pictures a receiver asks to be key frames (picture loss), and how many are encoded. */
    static final Set<Integer> KEY_FRAME_REQUESTS = Set.of(0, 5, 33);
    static final int KEY_FRAME_PICTURES = 40;

    /** NAL unit type 5 (IDR slice) among a picture's fragments. */
    private static boolean isIdr(byte[][] nals) {
        for (byte[] nal : nals) {
            if (nal.length > 0 && (nal[0] & 0x1f) == 5) return true;
        }
        return false;
    }

    private void keyFrameRequests(String frameworks, int family) throws Exception {
        // The encoder's own key-frame interval (60) lies beyond the pictures encoded.
        long handle = open("H264", frameworks);
        check(handle != 0, "open");
        checkEquals(family, natives.framework, "framework");
        Set<Integer> idr = new TreeSet<>();
        try {
            for (int i = 0; i < KEY_FRAME_PICTURES; ++i) {
                int picType = KEY_FRAME_REQUESTS.contains(i) ? 1 : 0;
                TranscoderResult r = natives.encode(handle, picture(WIDTH, HEIGHT, i), 3000L * i, WIDTH, HEIGHT, picType, 0);
                check(r.data.length > 0, "picture " + i + " gives output");
                if (isIdr(r.data)) idr.add(i);
            }
        } finally {
            natives.close(handle);
        }
        checkEquals(new TreeSet<>(KEY_FRAME_REQUESTS), idr, "IDR pictures");
    }
}
