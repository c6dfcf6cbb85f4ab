import com.quorvant.media.transcoder.DecoderResult;
import com.quorvant.media.transcoder.ffmpeg.FFDecoderNative;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Decodes an H.264 Annex B file whose access units begin with access-unit
 * delimiters, through libhostdec, and frees every picture.
 * Usage: java -cp hostdec_java.jar:hostdec_example.jar DecodeFile LIBHOSTDEC FILE
 */
public final class DecodeFile {
    public static void main(String[] args) throws Exception {
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        byte[] stream = Files.readAllBytes(Path.of(args[1]));

        FFDecoderNative decoder = new FFDecoderNative();
        decoder.configure(true);  // pictures in pool blocks
        long handle = decoder.open("H264", 0, 1, 25, 0, 0, false, "OPENH264,FFMPEG", 0, 0);
        if (handle == 0) throw new IllegalStateException("no decoder");

        int pictures = 0;
        int start = 0;
        for (int i = 4; i <= stream.length; ++i) {
            // A new access unit starts at every delimiter: 00 00 00 01 09.
            boolean end = i == stream.length || (i + 4 < stream.length && stream[i] == 0
                    && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1
                    && (stream[i + 4] & 0x1f) == 9);
            if (!end) continue;
            byte[] unit = java.util.Arrays.copyOfRange(stream, start, i);
            DecoderResult picture = decoder.decode(handle, unit, pictures, 0, 0, 0);
            if (picture != null) {
                ++pictures;
                // picture.data: width * height * 3 / 2 bytes of planar YUV 4:2:0
                decoder.freeResult(picture.data, picture.hwFormat, picture.poolBufferReference);
            }
            start = i;
        }
        decoder.close(handle);
        System.out.println(pictures + " pictures decoded by family " + decoder.framework
                + "; pool: " + decoder.getBufferStats().stats[0]);
    }
}
