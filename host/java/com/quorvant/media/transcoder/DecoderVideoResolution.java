package com.quorvant.media.transcoder;

/** Picture size a decoder reports; filled by the decoder natives. */
public class DecoderVideoResolution {
    public int width;
    public int height;

    public DecoderVideoResolution() {}

    @Override
    public String toString() {
        return width + "x" + height;
    }
}
