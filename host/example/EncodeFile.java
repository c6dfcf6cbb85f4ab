import com.quorvant.media.transcoder.TranscoderResult;
import com.quorvant.media.transcoder.ffmpeg.FFEncoderNative;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Encodes a raw planar YUV 4:2:0 file of WIDTH x HEIGHT pictures through
 * libhostenc into an H.264 Annex B file.
 * Usage: java -cp hostdec_java.jar:hostdec_example.jar EncodeFile LIBHOSTENC IN.yuv WIDTH HEIGHT OUT.h264
 */
public final class EncodeFile {
    public static void main(String[] args) throws Exception {
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        int width = Integer.parseInt(args[2]);
        int height = Integer.parseInt(args[3]);

        FFEncoderNative encoder = new FFEncoderNative();
        // codec, crf, debug, denominator, nominator, height, width, gopSize, level, mpi,
        // profile, qMin, qMax, resample, resampleFmtOnly, sliceSize, sliceCount, bitRate,
        // trellis, threshold, framework, hostText, hostParam1, hostParam2
        long handle = encoder.open("H264", 0, 0, 1, 30, height, width, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                1_000_000, 0, 0, "", null, 0, 0);
        if (handle == 0) throw new IllegalStateException("no encoder");

        // The natives read the picture straight from a direct buffer's memory.
        ByteBuffer frame = ByteBuffer.allocateDirect(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
        byte[] picture = new byte[frame.capacity()];
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int pictures = 0;
        try (InputStream in = Files.newInputStream(Path.of(args[1]))) {
            while (in.readNBytes(picture, 0, picture.length) == picture.length) {
                frame.clear();
                frame.put(picture);
                TranscoderResult r = encoder.encode(handle, frame, 3000L * pictures, width, height,
                        pictures == 0 ? 1 : 0, 0);
                for (byte[] nal : r.data) {  // NAL units without start codes, owned by Java
                    out.write(new byte[] {0, 0, 0, 1});
                    out.write(nal);
                }
                ++pictures;
            }
        } finally {
            encoder.close(handle);
        }
        Files.write(Path.of(args[4]), out.toByteArray());
        System.out.println(pictures + " pictures encoded by family " + encoder.framework);
    }
}
