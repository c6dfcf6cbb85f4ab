package com.quorvant.media.transcoder.buffer;

/** Counters of one frame pool, keyed by width, height and pixel format. */
public class YUVPoolStats {
    public int width;
    public int height;
    public int pixFmt;
    public int allocated;
    public int leased;

    public YUVPoolStats() {}

    @Override
    public String toString() {
        return width + "x" + height + " pix_fmt " + pixFmt + " allocated " + allocated
                + " leased " + leased;
    }
}
