package com.quorvant.media.transcoder.hosttest;

import static com.quorvant.media.transcoder.hosttest.TestCases.check;
import static com.quorvant.media.transcoder.hosttest.TestCases.checkEquals;

import com.quorvant.media.transcoder.hosttest.TestCases.Case;
import com.quorvant.media.transcoder.DecoderResult;
import com.quorvant.media.transcoder.DecoderVideoResolution;
import com.quorvant.media.transcoder.buffer.BufferProviderStats;
import com.quorvant.media.transcoder.buffer.YUVPoolStats;
import com.quorvant.media.transcoder.ffmpeg.FFDecoderNative;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

/**
 * libhostdec in a real JVM: the library named by -Dhostdec.library is loaded
 * with System.load, the test shim by -Dhostdec.shim, and clips are made at run
 * time by -Dhostdec.clipTool. Usage: HostDecoderTest <group>. Every case runs
 * even after another failed; the last line reads "N passed, N failed" and the
 * exit status is 1 when anything failed.
 */
public final class HostDecoderTest {
    private final FFDecoderNative natives = new FFDecoderNative();
    private final Path clipDir;
    private final Map<String, Clip> clips = new HashMap<>();

    private HostDecoderTest(Path clipDir) {
        this.clipDir = clipDir;
    }

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("hostdec.library"));
        System.load(System.getProperty("hostdec.shim"));
        Path dir = Files.createTempDirectory("hostdec-test");
        int failed;
        try {
            failed = new HostDecoderTest(dir).runGroup(args.length > 0 ? args[0] : "");
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        System.exit(failed == 0 ? 0 : 1);
    }

    private int runGroup(String group) {
        Map<String, Case> cases = new LinkedHashMap<>();
        switch (group) {
            case "decoding":
                cases.put("FFmpeg decodes H.264 High with B-frames bit-exactly", () -> decodesBitExactly("high", "FFMPEG", 1));
                cases.put("OpenH264 decodes constrained baseline bit-exactly", () -> decodesBitExactly("baseline", "OPENH264", 2));
                cases.put("odd-sized pictures are whole, pool off", () -> oddSizedPictures(false));
                cases.put("odd-sized pictures are whole, pool on", () -> oddSizedPictures(true));
                cases.put("resolution of an open decoder", this::resolutionOfOpenDecoder);
                break;
            case "frameworks":
                cases.put("back-end lists pick the decoder family", this::backEndListsPickTheFamily);
                break;
            case "pool":
                cases.put("pool on and off", this::poolOnAndOff);
                cases.put("configure switches mid-stream", this::configureSwitchesMidStream);
                break;
            case "clone":
                cases.put("clone of a heap result outlives its source", () -> cloneOutlivesSource(false));
                cases.put("clone of a pool result outlives its source", () -> cloneOutlivesSource(true));
                cases.put("clone with the pool on of a heap result is a heap copy", this::cloneOfHeapResultWithPoolOn);
                break;
            case "safety":
                cases.put("open that fails returns 0", this::openThatFailsReturnsZero);
                cases.put("unknown and closed handles are refused", this::unknownHandlesAreRefused);
                cases.put("empty and damaged input give null", this::emptyInputGivesNull);
                cases.put("null results are ignored", this::nullResultsAreIgnored);
                cases.put("forged and repeated frees are refused, pool counters unchanged", this::forgedAndRepeatedFrees);
                break;
            case "races":
                for (String[] family : RACE_FAMILIES) {
                    String name = family[0] + " over " + family[1];
                    cases.put(name + ": close during calls", () -> closeDuringCalls(family));
                    cases.put(name + ": one handle on two threads", () -> oneHandleTwoThreads(family));
                }
                break;
            case "gpu":
                cases.put("GPU decoder without a GPU device: pictures stay on the device", this::gpuDecoderPictures);
                cases.put("GPU picture: clone, transfer and free", this::gpuPictureCloneTransferFree);
                break;
            case "sockaddr":
                cases.put("socket addresses to and from native", this::socketAddresses);
                break;
            case "longrun":
                cases.put("3000 decodes keep RSS flat, pool off", () -> longRunKeepsRssFlat(false));
                cases.put("3000 decodes keep RSS flat, pool on", () -> longRunKeepsRssFlat(true));
                break;
            default:
                System.err.println("unknown group \"" + group + "\"");
                return 1;
        }
        return TestCases.runAll(cases);
    }

    // ---- helpers -----------------------------------------------------------

    private Clip clip(String name) throws Exception {
        Clip clip = clips.get(name);
        if (clip == null) {
            clip = Clip.make(name, clipDir);
            clips.put(name, clip);
        }
        return clip;
    }

    /** Opens a decoder for the clip, handing it the clip's configuration bytes. */
    private long open(String codec, String frameworks, Clip clip) {
        long handle = natives.open(codec, 0, 1, 25, clip.height, clip.width, false, frameworks, 0, 0);
        if (handle != 0 && clip.extra.length > 0) natives.setExtraData(handle, clip.extra);
        return handle;
    }

    private static byte[] bytesOf(ByteBuffer buffer) {
        ByteBuffer view = buffer.duplicate();
        view.clear();
        byte[] bytes = new byte[view.remaining()];
        view.get(bytes);
        return bytes;
    }

    static String md5(ByteBuffer buffer) throws Exception {
        byte[] digest = MessageDigest.getInstance("MD5").digest(bytesOf(buffer));
        StringBuilder hex = new StringBuilder();
        for (byte b : digest) hex.append(String.format("%02x", b));
        return hex.toString();
    }

    private static long planar420Size(int width, int height) {
        return (long) width * height + 2L * ((width + 1) / 2) * ((height + 1) / 2);
    }

    /** Pool counters of one shape, or null when the pool does not exist. */
    private YUVPoolStats poolOf(int width, int height) {
        BufferProviderStats stats = natives.getBufferStats();
        return stats == null ? null : stats.find(width, height, 0);
    }

    /**
     * Decodes every unit; each picture's MD5 must be the oracle's next one
     * (presentation order), with at most {@code maxDelay} units before the
     * first picture and none missing after it. Results are checked by
     * {@code each} and freed.
     */
    private int decodeAll(long handle, Clip clip, int maxDelay, ResultCheck each) throws Exception {
        int pictures = 0;
        for (int i = 0; i < clip.units.size(); ++i) {
            long timecode = 1000L * i + 7;
            DecoderResult r = natives.decode(handle, clip.units.get(i), timecode, 0, 0, 0);
            if (r == null) {
                check(pictures == 0 && i < maxDelay, "no picture for unit " + i);
                continue;
            }
            try {
                check(pictures < clip.oracle.size(), "more pictures than the oracle has");
                checkEquals(clip.oracle.get(pictures), md5(r.data), "MD5 of picture " + pictures);
                checkEquals(timecode, r.timecode, "timecode of picture " + pictures);
                each.check(r);
            } finally {
                natives.free(r);
            }
            ++pictures;
        }
        check(pictures > 0, "no picture at all");
        return pictures;
    }

    interface ResultCheck {
        void check(DecoderResult r) throws Exception;
    }

    // ---- decoding ----------------------------------------------------------

    private void decodesBitExactly(String name, String frameworks, int family) throws Exception {
        Clip clip = clip(name);
        natives.configure(false);
        long handle = open(clip.codec, frameworks, clip);
        check(handle != 0, "open");
        checkEquals(family, natives.framework, "framework");
        try {
            int pictures = decodeAll(handle, clip, 4, r -> {
                check(r.data.isDirect(), "direct buffer");
                checkEquals((long) clip.width * clip.height * 3 / 2, (long) r.data.capacity(), "capacity");
                checkEquals(clip.width, r.width, "width");
                checkEquals(clip.height, r.height, "height");
                checkEquals(0L, r.hwFormat, "hwFormat");
                checkEquals(0L, r.poolBufferReference, "poolBufferReference with the pool off");
            });
            check(pictures >= clip.units.size() - 4, "pictures " + pictures + " of " + clip.units.size());
        } finally {
            natives.close(handle);
        }
    }

    private void oddSizedPictures(boolean pool) throws Exception {
        Clip clip = clip("odd");
        check(clip.width % 2 == 1 && clip.height % 2 == 1, "odd clip");
        natives.configure(pool);
        long handle = open(clip.codec, "FFMPEG", clip);
        check(handle != 0, "open");
        try {
            decodeAll(handle, clip, 2, r -> {
                checkEquals(planar420Size(clip.width, clip.height), (long) r.data.capacity(), "capacity");
                check((r.poolBufferReference != 0) == pool, "poolBufferReference exactly when the pool is on");
            });
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    private void resolutionOfOpenDecoder() throws Exception {
        Clip clip = clip("baseline");
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            DecoderResult r = natives.decode(handle, clip.units.get(0), 0, 0, 0, 0);
            if (r != null) natives.free(r);
            DecoderVideoResolution size = natives.getVideoResolution(handle);
            checkEquals(clip.width + "x" + clip.height, size.toString(), "resolution");
            natives.setVideoResolution(handle, 160, 120);
            r = natives.decode(handle, clip.units.get(1), 0, 0, 0, 0);
            check(r != null, "picture after a resolution change");
            checkEquals(160 * 120 * 3 / 2, r.data.capacity(), "scaled capacity");
            checkEquals(160, r.width, "scaled width");
            natives.free(r);
        } finally {
            natives.close(handle);
        }
    }

    // ---- back-end lists --------------------------------------------------------

    private void backEndListsPickTheFamily() throws Exception {
        Clip h264 = clip("baseline");
        Object[][] table = {
            // codec, back-end list, family left in `framework`
            {"H264", ",,OPENH264", 2},
            {"H264", "OPENH264,CUDA", 2},
            {"H264", "CUDA,OPENH264", 2},  // no GPU here: the second entry
            {"H264", "CUDA", 1},
            {"H264", "CUDA,,FFMPEG", 1},
            {"VP8", "CUDA", 1},
            {"h264", "OPENH264", 1},      // names are case-sensitive: the default back end
            {"H264", "openh264", 1},
            {"H264", "", 1},
            {"H264", null, 1},
        };
        for (Object[] row : table) {
            String what = row[0] + " with \"" + row[1] + "\"";
            natives.framework = -1;
            long handle = open((String) row[0], (String) row[1], h264);
            check(handle != 0, what + ": open");
            try {
                checkEquals(row[2], natives.framework, what + ": framework");
                if (((String) row[0]).equalsIgnoreCase("H264")) {
                    DecoderResult r = natives.decode(handle, h264.units.get(0), 1, 0, 0, 0);
                    check(r != null, what + ": first picture");
                    checkEquals(h264.oracle.get(0), md5(r.data), what + ": first picture's MD5");
                    natives.free(r);
                }
            } finally {
                natives.close(handle);
            }
        }
    }

    // ---- pool ------------------------------------------------------------------

    private void poolOnAndOff() throws Exception {
        Clip clip = clip("high");
        check(natives.getBufferStats() == null, "no statistics before any pool exists");
        natives.configure(false);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            decodeAll(handle, clip, 4, r -> checkEquals(0L, r.poolBufferReference, "pool off"));
            natives.shrinkBufferPool();
            check(natives.getBufferStats() == null, "no pool after decoding with the pool off");

            natives.configure(true);
            List<DecoderResult> held = new ArrayList<>();
            for (int i = 0; i < 12; ++i) {
                DecoderResult r = natives.decode(handle, clip.units.get(i), i, 0, 0, 0);
                if (r != null) held.add(r);
            }
            check(held.size() >= 6, "pictures with the pool on");
            for (DecoderResult r : held) {
                check(r.poolBufferReference != 0, "pool on: poolBufferReference set");
            }
            YUVPoolStats before = poolOf(clip.width, clip.height);
            check(before != null, "statistics of the 320x240 pool");
            checkEquals(held.size(), before.leased, "leased while held");
            for (DecoderResult r : held) {
                int leased = poolOf(clip.width, clip.height).leased;
                natives.free(r);
                checkEquals(leased - 1, poolOf(clip.width, clip.height).leased, "one fewer leased after freeResult");
            }
            YUVPoolStats idle = poolOf(clip.width, clip.height);
            checkEquals(0, idle.leased, "nothing leased after every free");
            check(idle.allocated > 0, "idle blocks kept");

            natives.configure(false);
            natives.shrinkBufferPool();
            checkEquals(idle.allocated, poolOf(clip.width, clip.height).allocated, "no shrink while the pool is off");
            natives.configure(true);
            natives.shrinkBufferPool();
            checkEquals(0, poolOf(clip.width, clip.height).allocated, "shrink while the pool is on");
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    private void configureSwitchesMidStream() throws Exception {
        Clip clip = clip("high");
        natives.configure(true);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            int[] index = {0};
            decodeAll(handle, clip, 4, r -> {
                int picture = index[0]++;
                boolean on = (picture / 8) % 2 == 0;
                check((r.poolBufferReference != 0) == on, "picture " + picture + ": pool " + (on ? "on" : "off"));
                if (picture % 8 == 7) natives.configure(!on);
            });
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    // ---- clone -------------------------------------------------------------------

    private void cloneOutlivesSource(boolean pool) throws Exception {
        Clip clip = clip("high");
        natives.configure(pool);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            DecoderResult source = null;
            int unit = 0;
            while (source == null) source = natives.decode(handle, clip.units.get(unit++), 42, 0, 0, 0);
            source.syncTime = 99;
            DecoderResult copy = natives.cloneResult(source);
            check(copy != null, "copy");
            check(copy.data != source.data, "own buffer");
            checkEquals(source.data.capacity(), copy.data.capacity(), "capacity");
            checkEquals(pool, copy.poolBufferReference != 0, "copy in a pool block exactly when the pool is on");
            check(copy.poolBufferReference == 0 || copy.poolBufferReference != source.poolBufferReference, "own block");
            checkEquals(42L, copy.timecode, "timecode");
            checkEquals(99L, copy.syncTime, "syncTime");
            checkEquals(source.width, copy.width, "width");
            checkEquals(source.pic_type, copy.pic_type, "pic_type");
            String expected = md5(source.data);
            natives.free(source);
            // The next pictures reuse the freed block (pool) or heap; the copy stays.
            for (int i = 0; i < 6; ++i) {
                DecoderResult r = natives.decode(handle, clip.units.get(unit++), 0, 0, 0, 0);
                if (r != null) natives.free(r);
            }
            checkEquals(expected, md5(copy.data), "copy unchanged after its source was freed");
            natives.free(copy);
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    private void cloneOfHeapResultWithPoolOn() throws Exception {
        Clip clip = clip("baseline");
        natives.configure(false);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            DecoderResult heap = natives.decode(handle, clip.units.get(0), 0, 0, 0, 0);
            check(heap != null && heap.poolBufferReference == 0, "heap result");
            natives.configure(true);
            DecoderResult copy = natives.cloneResult(heap);
            checkEquals(0L, copy.poolBufferReference, "heap copy without a pool record");
            checkEquals(md5(heap.data), md5(copy.data), "same bytes");
            natives.free(heap);
            natives.free(copy);
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    private static byte[] nv12ToPlanar(byte[] nv12, int width, int height) {
        int n = width * height;
        byte[] planar = Arrays.copyOf(nv12, nv12.length);
        for (int i = 0; i < n / 2; ++i) {
            if (i % 2 == 0) planar[n + i / 2] = nv12[n + i];
            else planar[n + n / 4 + i / 2] = nv12[n + i];
        }
        return planar;
    }

    private void gpuPictureCloneTransferFree() throws Exception {
        int width = 64;
        int height = 48;
        byte[] nv12 = fakeGpuNv12(5);
        int releases = HostShim.hwFrameReleases();
        int clones = HostShim.hwFrameClones();

        natives.configure(true);
        long handle = natives.open("H264", 0, 1, 25, height, width, false, "CUDA", 0, 0);
        check(handle != 0, "open");
        try {
            DecoderResult source = natives.decode(handle, new byte[] {5, 1, 2}, 5, 0, 0, 0);
            check(source != null && source.hwFormat != 0 && source.data == null, "a picture on the device");

            DecoderResult copy = natives.cloneResult(source);
            check(copy.data == null, "copy of a GPU-only picture has no host data");
            check(copy.hwFormat != 0 && copy.hwFormat != source.hwFormat, "copy has its own record");
            checkEquals(clones + 1, HostShim.hwFrameClones(), "clone called once");
            checkEquals(5L, copy.timecode, "timecode");

            natives.free(source);
            checkEquals(releases + 1, HostShim.hwFrameReleases(), "source released");

            natives.transferResultFromDeviceToHost(copy);
            check(copy.data != null && copy.data.isDirect(), "host data after transfer");
            checkEquals(width * height * 3 / 2, copy.data.capacity(), "capacity");
            check(Arrays.equals(nv12ToPlanar(nv12, width, height), bytesOf(copy.data)), "planar 4:2:0 bytes");
            ByteBuffer first = copy.data;
            natives.transferResultFromDeviceToHost(copy);
            check(copy.data == first, "a second transfer changes nothing");

            // With the pool on, host data without a pool record is copied to the heap.
            DecoderResult second = natives.cloneResult(copy);
            checkEquals(0L, second.poolBufferReference, "heap copy of transferred bytes");
            check(second.hwFormat != 0 && second.hwFormat != copy.hwFormat, "own record");
            check(Arrays.equals(bytesOf(copy.data), bytesOf(second.data)), "same bytes");

            natives.free(copy);
            checkEquals(releases + 2, HostShim.hwFrameReleases(), "copy released");
            natives.free(second);
            checkEquals(releases + 3, HostShim.hwFrameReleases(), "second copy released");

            // A record the bridge never handed out is not Java's to free, clone or transfer.
            DecoderResult forged = new DecoderResult();
            forged.hwFormat = HostShim.makeHwFrame(width, height, nv12);
            forged.width = width;
            forged.height = height;
            check(natives.cloneResult(forged) == null, "clone of a forged record refused");
            natives.transferResultFromDeviceToHost(forged);
            check(forged.data == null, "transfer of a forged record refused");
            natives.free(forged);
            natives.free(copy);
            checkEquals(releases + 3, HostShim.hwFrameReleases(), "forged and repeated frees release nothing");
            checkEquals(clones + 2, HostShim.hwFrameClones(), "nothing cloned");
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    /** The preloaded shim's GPU back end: a 64x48 picture per unit, NV12 bytes from the first byte. */
    private static byte[] fakeGpuNv12(int seed) {
        byte[] nv12 = new byte[64 * 48 * 3 / 2];
        for (int i = 0; i < nv12.length; ++i) nv12[i] = (byte) (seed + i * 7 + (i >> 9));
        return nv12;
    }

    private void gpuDecoderPictures() throws Exception {
        for (boolean pool : new boolean[] {false, true}) {
            natives.configure(pool);
            int releases = HostShim.hwFrameReleases();
            long handle = natives.open("H264", 0, 1, 25, 48, 64, false, "CUDA,OPENH264", 0, 0);
            check(handle != 0, "open");
            try {
                checkEquals(3, natives.framework, "CUDA decoder");
                check(natives.decode(handle, new byte[] {0, 1, 2}, 1, 0, 0, 0) == null, "no picture");
                checkEquals(releases, HostShim.hwFrameReleases(), "nothing made, nothing released");

                DecoderResult r = natives.decode(handle, new byte[] {5, 1, 2}, 77, 0, 0, 0);
                check(r != null, "picture");
                check(r.data == null, "no host data");
                check(r.hwFormat != 0, "hwFormat");
                checkEquals(0L, r.poolBufferReference, "no pool block");
                checkEquals(77L, r.timecode, "timecode");
                checkEquals(64, r.width, "width");
                checkEquals(48, r.height, "height");
                checkEquals(1, r.pic_type, "pic_type");

                DecoderResult copy = natives.cloneResult(r);
                natives.transferResultFromDeviceToHost(r);
                check(Arrays.equals(nv12ToPlanar(fakeGpuNv12(5), 64, 48), bytesOf(r.data)), "downloaded picture");
                DecoderResult hostCopy = natives.cloneResult(r);
                checkEquals(0L, hostCopy.poolBufferReference, "host bytes without a pool record go to the heap");
                natives.free(r);
                natives.transferResultFromDeviceToHost(copy);
                check(Arrays.equals(bytesOf(hostCopy.data), bytesOf(copy.data)), "copies agree");
                natives.free(copy);
                natives.free(hostCopy);
                checkEquals(releases + 3, HostShim.hwFrameReleases(), "every record released once");
            } finally {
                natives.close(handle);
            }
        }
        natives.configure(false);
    }

    // ---- safety ------------------------------------------------------------------

    private void openThatFailsReturnsZero() throws Exception {
        Clip clip = clip("baseline");
        String[][] table = {
            {"NO_SUCH_CODEC", "FFMPEG"},
            {"NO_SUCH_CODEC", "CUDA,OPENH264"},
            {"NO_SUCH_CODEC", "OPENH264"},
        };
        for (String[] row : table) {
            natives.framework = -1;
            checkEquals(0L, open(row[0], row[1], clip), row[0] + " with " + row[1]);
            checkEquals(-1, natives.framework, "framework untouched after a failed open");
        }
        checkEquals(0L, natives.open(null, 0, 1, 25, 0, 0, false, "FFMPEG", 0, 0), "null codec name");
        long handle = open(clip.codec, "OPENH264", clip);
        check(handle != 0, "the JVM goes on opening decoders");
        DecoderResult r = natives.decode(handle, clip.units.get(0), 0, 0, 0, 0);
        check(r != null, "and decoding");
        natives.free(r);
        natives.close(handle);
    }

    private void unknownHandlesAreRefused() throws Exception {
        Clip clip = clip("baseline");
        long closed = open(clip.codec, "FFMPEG", clip);
        natives.close(closed);
        long[] bad = {closed, 0x12345678L, -1L, 1L};
        for (long handle : bad) {
            check(natives.decode(handle, clip.units.get(0), 0, 0, 0, 0) == null, "decode " + handle);
            check(natives.getVideoResolution(handle) == null, "getVideoResolution " + handle);
            natives.setExtraData(handle, new byte[] {0, 0, 0, 1, 0x67});
            natives.setVideoResolution(handle, 320, 240);
            natives.close(handle);
        }
        natives.close(0);
        long live = open(clip.codec, "FFMPEG", clip);
        DecoderResult r = natives.decode(live, clip.units.get(0), 0, 0, 0, 0);
        check(r != null, "a live handle still decodes");
        natives.free(r);
        natives.close(live);
    }

    private void emptyInputGivesNull() throws Exception {
        Clip clip = clip("baseline");
        for (boolean pool : new boolean[] {false, true}) {
            natives.configure(pool);
            long handle = open(clip.codec, "FFMPEG", clip);
            try {
                check(natives.decode(handle, new byte[0], 0, 0, 0, 0) == null, "empty array");
                check(natives.decode(handle, null, 0, 0, 0, 0) == null, "null array");
                check(natives.decode(handle, new byte[] {1, 2, 3, 4, 5}, 0, 0, 0, 0) == null, "garbage");
                DecoderResult r = natives.decode(handle, clip.units.get(0), 0, 0, 0, 0);
                check(r != null, "the decoder still decodes");
                checkEquals(clip.oracle.get(0), md5(r.data), "first picture");
                natives.free(r);
                if (pool) checkEquals(0, poolOf(clip.width, clip.height).leased, "nothing leased");
            } finally {
                natives.close(handle);
            }
        }
        natives.configure(false);
    }

    private void nullResultsAreIgnored() throws Exception {
        check(natives.cloneResult(null) == null, "clone of null");
        natives.transferResultFromDeviceToHost(null);
        natives.freeResult(null, 0, 0);
        DecoderResult empty = new DecoderResult();
        DecoderResult copy = natives.cloneResult(empty);
        check(copy != null && copy.data == null && copy.hwFormat == 0, "clone of an empty result");
        natives.transferResultFromDeviceToHost(empty);
        check(empty.data == null, "nothing to transfer");
        natives.initialize();
        natives.destroy();
    }

    // ---- socket addresses ------------------------------------------------------------

    private void socketAddresses() throws Exception {
        byte[] v4 = HostShim.socketAddressToNative(new InetSocketAddress("127.0.0.1", 8080), true);
        check(v4 != null, "IPv4 block");
        checkEquals(16, v4.length, "IPv4 block size");
        checkEquals(2, (v4[0] & 0xff) | (v4[1] & 0xff) << 8, "AF_INET");
        checkEquals(8080, (v4[2] & 0xff) << 8 | (v4[3] & 0xff), "port in network order");
        check(Arrays.equals(new byte[] {127, 0, 0, 1}, Arrays.copyOfRange(v4, 4, 8)), "address");

        byte[] v6 = HostShim.socketAddressToNative(new InetSocketAddress("2001:db8::7", 443), true);
        check(v6 != null, "IPv6 block");
        checkEquals(28, v6.length, "IPv6 block size");
        checkEquals(10, (v6[0] & 0xff) | (v6[1] & 0xff) << 8, "AF_INET6");

        check(HostShim.socketAddressToNative(InetSocketAddress.createUnresolved("localhost", 80), true) == null,
                "a host name is refused");
        check(HostShim.socketAddressToNative(null, true) == null, "null address");
        check(HostShim.socketAddressToNative(new InetSocketAddress("127.0.0.1", 1), false) == null,
                "null length pointer");

        for (boolean passClass : new boolean[] {true, false}) {
            InetSocketAddress a = HostShim.socketAddressFromNative(v4, passClass);
            checkEquals("127.0.0.1", a.getHostString(), "IPv4 host");
            checkEquals(8080, a.getPort(), "IPv4 port");
            InetSocketAddress b = HostShim.socketAddressFromNative(v6, passClass);
            checkEquals(InetAddress.getByName("2001:db8::7"), b.getAddress(), "IPv6 host");
            checkEquals(443, b.getPort(), "IPv6 port");
            check(HostShim.socketAddressFromNative(null, passClass) == null, "null socket address");
        }
    }

    // ---- long run ----------------------------------------------------------------------

    private static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmRSS line");
    }

    private int decodeLoop(long handle, Clip clip, int decodes) {
        int pictures = 0;
        for (int i = 0; i < decodes; ++i) {
            DecoderResult r = natives.decode(handle, clip.units.get(i % clip.units.size()), i, 0, 0, 0);
            if (r != null) {
                ++pictures;
                natives.free(r);
            }
        }
        return pictures;
    }

    private void longRunKeepsRssFlat(boolean pool) throws Exception {
        Clip clip = clip("high");
        natives.configure(pool);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            decodeLoop(handle, clip, 500);
            System.gc();
            long before = rssKiB();
            int pictures = decodeLoop(handle, clip, 3000);
            System.gc();
            long after = rssKiB();
            System.out.println("pool " + (pool ? "on" : "off") + ": " + pictures + " pictures, RSS "
                    + before + " KiB -> " + after + " KiB");
            check(pictures > 2900, "pictures decoded: " + pictures);
            // One leaked picture per decode would be over 300 MB here.
            check(after - before < 48 * 1024, "RSS grew by " + (after - before) + " KiB");
            if (pool) checkEquals(0, poolOf(clip.width, clip.height).leased, "every block back");
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }

    // ---- careless callers ----------------------------------------------------------------

    /** Codec, back-end list and clip of each decoder family the races run over. */
    private static final String[][] RACE_FAMILIES = {
        {"H264", "FFMPEG", "high"},
        {"H264", "OPENH264", "baseline"},
        {"VP8", "FFMPEG", "vp8"},
    };

    /** One decode of unit {@code index}, its picture freed; a refused call gives null. */
    private HandleRaces.Call decodeCall(Clip clip) {
        return (handle, index, refused) -> {
            DecoderResult r = natives.decode(handle, clip.units.get(index % clip.units.size()), index, 0, 0, 0);
            if (r != null) natives.free(r);
            check(!refused || r == null, "a call on a closed handle gave a picture");
        };
    }

    private void closeDuringCalls(String[] family) throws Exception {
        Clip clip = clip(family[2]);
        for (boolean pool : new boolean[] {false, true}) {
            natives.configure(pool);
            try {
                int rounds = HandleRaces.closeDuringCalls(() -> open(family[0], family[1], clip),
                        decodeCall(clip), natives::close, 500);
                System.out.println(family[0] + " over " + family[1] + ", pool " + pool + ": " + rounds + " rounds");
                if (pool) checkEquals(0, poolOf(clip.width, clip.height).leased, "every block back");
            } finally {
                natives.configure(false);
            }
        }
    }

    private void oneHandleTwoThreads(String[] family) throws Exception {
        Clip clip = clip(family[2]);
        natives.configure(true);
        long handle = open(family[0], family[1], clip);
        check(handle != 0, "open");
        try {
            int[] calls = HandleRaces.twoThreadsOneHandle(handle, decodeCall(clip), 1000);
            System.out.println(family[0] + " over " + family[1] + ": " + calls[0] + " + " + calls[1] + " decodes");
            checkEquals(0, poolOf(clip.width, clip.height).leased, "every block back");
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
        // The decoder is closed exactly once: a second close is an unknown handle.
        natives.close(handle);
    }

    private void forgedAndRepeatedFrees() throws Exception {
        Clip clip = clip("baseline");
        natives.configure(false);
        long handle = open(clip.codec, "FFMPEG", clip);
        try {
            DecoderResult heap = natives.decode(handle, clip.units.get(0), 0, 0, 0, 0);
            check(heap != null && heap.poolBufferReference == 0, "a heap picture");
            natives.configure(true);
            DecoderResult pooled = natives.decode(handle, clip.units.get(1), 1, 0, 0, 0);
            DecoderResult other = natives.decode(handle, clip.units.get(2), 2, 0, 0, 0);
            check(pooled != null && pooled.poolBufferReference != 0 && other != null, "pool pictures");
            String heapMd5 = md5(heap.data);
            String pooledMd5 = md5(pooled.data);
            DecoderResult freed = natives.decode(handle, clip.units.get(3), 3, 0, 0, 0);
            check(freed != null, "a picture to free");
            natives.free(freed);
            YUVPoolStats start = poolOf(clip.width, clip.height);
            checkEquals(2, start.leased, "two blocks leased");

            ByteBuffer javaOwn = ByteBuffer.allocateDirect(heap.data.capacity());
            Object[][] refused = {
                // what, data, hwFormat, poolBufferReference
                {"a pool picture freed again", freed.data, 0L, freed.poolBufferReference},
                {"a forged pool reference", pooled.data, 0L, pooled.poolBufferReference + 64},
                {"another picture's pool reference", pooled.data, 0L, other.poolBufferReference},
                {"a pool picture as a heap picture", pooled.data, 0L, 0L},
                {"a heap picture with a pool reference", heap.data, 0L, pooled.poolBufferReference},
                {"Java's own direct buffer", javaOwn, 0L, 0L},
                {"a forged hwFormat", null, 0x12345678L, 0L},
                {"a live picture with a forged hwFormat", pooled.data, 0x12345678L, pooled.poolBufferReference},
                {"a picture's address as hwFormat", null, pooled.poolBufferReference, 0L},
            };
            for (Object[] row : refused) {
                natives.freeResult((ByteBuffer) row[1], (Long) row[2], (Long) row[3]);
                YUVPoolStats now = poolOf(clip.width, clip.height);
                checkEquals(start.leased, now.leased, row[0] + ": leased");
                checkEquals(start.allocated, now.allocated, row[0] + ": allocated");
            }

            // Reading a result that is not Java's is refused too.
            check(natives.cloneResult(freed) == null, "clone of a freed picture");
            DecoderResult forged = new DecoderResult();
            forged.data = pooled.data;
            forged.poolBufferReference = pooled.poolBufferReference + 64;
            check(natives.cloneResult(forged) == null, "clone with a forged pool reference");
            forged.data = null;
            forged.poolBufferReference = 0;
            forged.hwFormat = 0x12345678L;
            check(natives.cloneResult(forged) == null, "clone with a forged hwFormat");
            natives.transferResultFromDeviceToHost(forged);
            check(forged.data == null, "transfer with a forged hwFormat");
            checkEquals(start.leased, poolOf(clip.width, clip.height).leased, "leased after the refused reads");

            // The real owners are untouched and free once.
            checkEquals(heapMd5, md5(heap.data), "heap picture intact");
            checkEquals(pooledMd5, md5(pooled.data), "pool picture intact");
            natives.free(heap);
            natives.free(heap);
            natives.free(pooled);
            natives.free(other);
            checkEquals(0, poolOf(clip.width, clip.height).leased, "every block back once");
            natives.free(pooled);
            checkEquals(0, poolOf(clip.width, clip.height).leased, "a second free changes nothing");
        } finally {
            natives.close(handle);
            natives.configure(false);
        }
    }
}
