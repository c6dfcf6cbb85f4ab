package com.quorvant.media.transcoder.hosttest;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A clip made by the host_clips tool (the ffmpeg tool behind it) in a
 * temporary directory: access units in decode order and the tool's own MD5
 * of every picture in presentation order.
 */
public final class Clip {
    public final String codec;
    public final int width;
    public final int height;
    public final List<byte[]> units = new ArrayList<>();
    public final List<String> oracle;
    /** Configuration bytes to hand over with setExtraData; empty when none. */
    public final byte[] extra;
    public final Path stream;

    private Clip(Path dir, String name) throws IOException {
        String[] info = Files.readString(dir.resolve(name + ".info")).trim().split(" ");
        codec = info[0];
        width = Integer.parseInt(info[1]);
        height = Integer.parseInt(info[2]);
        oracle = Files.readAllLines(dir.resolve(name + ".oracle"));
        stream = dir.resolve(name + ".stream");
        extra = Files.readAllBytes(dir.resolve(name + ".extra"));
        try (DataInputStream in = new DataInputStream(Files.newInputStream(dir.resolve(name + ".units")))) {
            while (true) {
                int length;
                try {
                    length = in.readInt();
                } catch (EOFException end) {
                    break;
                }
                byte[] unit = new byte[length];
                in.readFully(unit);
                units.add(unit);
            }
        }
    }

    /** Makes clip {@code name} with the tool named by the system property hostdec.clipTool. */
    public static Clip make(String name, Path dir) throws IOException, InterruptedException {
        Process tool = new ProcessBuilder(System.getProperty("hostdec.clipTool"), name, dir.toString())
                .inheritIO().start();
        if (tool.waitFor() != 0) throw new IOException("host_clips could not make clip " + name);
        return new Clip(dir, name);
    }
}
