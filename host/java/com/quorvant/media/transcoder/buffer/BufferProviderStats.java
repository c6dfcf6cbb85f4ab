package com.quorvant.media.transcoder.buffer;

/** A snapshot of every frame pool of the process. */
public class BufferProviderStats {
    public YUVPoolStats[] stats;

    public BufferProviderStats() {}

    /** The pool of exactly this shape, or null. */
    public YUVPoolStats find(int width, int height, int pixFmt) {
        if (stats == null) return null;
        for (YUVPoolStats s : stats) {
            if (s.width == width && s.height == height && s.pixFmt == pixFmt) return s;
        }
        return null;
    }
}
