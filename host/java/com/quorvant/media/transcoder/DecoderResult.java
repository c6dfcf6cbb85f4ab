package com.quorvant.media.transcoder;

import java.nio.ByteBuffer;

/**
 * One decoded picture. {@code data} is a direct buffer over native memory
 * (planar YUV 4:2:0: Y, then U, then V, no padding), or null while the
 * picture is only in GPU memory ({@code hwFormat} set). The memory belongs
 * to this result until its three fields are passed to
 * {@code FFDecoderNative.freeResult}; the buffer must not be used after that.
 */
public class DecoderResult {
    public ByteBuffer data;
    public long timecode;
    public long hwFormat;
    public long poolBufferReference;
    public long syncTime;
    public int pic_type;
    public int width;
    public int height;

    public DecoderResult() {}
}
