package com.quorvant.media.transcoder;

/**
 * One encoded picture from FFEncoderNative.encode: one byte array per output
 * fragment (NAL unit, VP8 piece, MPEG-1 packet or whole frame), in order,
 * each owned by Java; empty when the encoder produced nothing.
 */
public class TranscoderResult {
    public byte[][] data;
    public long timestamp;

    public TranscoderResult() {}
}
