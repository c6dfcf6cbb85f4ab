package com.quorvant.media.transcoder.hosttest;

import static com.quorvant.media.transcoder.hosttest.TestCases.check;

import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongConsumer;
import java.util.function.LongSupplier;

/**
 * Careless callers of a bridge's handles, as a media server can be: a session
 * torn down on one thread while its media thread is inside a call, and one
 * handle driven by two threads. Each loops for about the given time; a crash
 * takes the JVM down, so getting through is most of the check.
 */
public final class HandleRaces {
    /** One call on a handle; {@code refused} is true when it must be refused (the handle is closed). */
    public interface Call {
        void run(long handle, int index, boolean refused) throws Exception;
    }

    private HandleRaces() {}

    /**
     * Rounds of: open, a caller thread calling without pause, a close from this
     * thread after the caller's first few calls (so mostly in the middle of
     * one), and three more calls, which {@code call} must see refused.
     * Returns the number of rounds.
     */
    public static int closeDuringCalls(LongSupplier open, Call call, LongConsumer close, long millis)
            throws Exception {
        Random random = new Random(22);
        long deadline = System.nanoTime() + millis * 1_000_000L;
        int rounds = 0;
        while (System.nanoTime() < deadline || rounds < 3) {
            long handle = open.getAsLong();
            check(handle != 0, "open in round " + rounds);
            AtomicBoolean closed = new AtomicBoolean();
            AtomicBoolean stop = new AtomicBoolean();
            AtomicInteger calls = new AtomicInteger();
            AtomicReference<Throwable> failure = new AtomicReference<>();
            Thread caller = new Thread(() -> {
                try {
                    int refused = 0;
                    for (int i = 0; !stop.get() && refused < 3; ++i) {
                        // Read before the call: a call that starts after the close must be refused.
                        boolean afterClose = closed.get();
                        call.run(handle, i, afterClose);
                        calls.incrementAndGet();
                        if (afterClose) ++refused;
                    }
                } catch (Throwable t) {
                    failure.set(t);
                }
            });
            caller.start();
            int before = 1 + random.nextInt(4);
            while (calls.get() < before && caller.isAlive()) Thread.onSpinWait();
            close.accept(handle);
            closed.set(true);
            caller.join(10_000);
            stop.set(true);
            caller.join();
            if (failure.get() != null) throw new AssertionError("round " + rounds, failure.get());
            ++rounds;
        }
        return rounds;
    }

    /** Two threads call one open handle for about {@code millis}; returns the calls each made. */
    public static int[] twoThreadsOneHandle(long handle, Call call, long millis) throws Exception {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        int[] calls = new int[2];
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread[] threads = new Thread[2];
        for (int t = 0; t < 2; ++t) {
            final int id = t;
            threads[t] = new Thread(() -> {
                try {
                    for (int i = id; System.nanoTime() < deadline; i += 2) {
                        call.run(handle, i, false);
                        ++calls[id];
                    }
                } catch (Throwable e) {
                    failure.set(e);
                }
            });
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        if (failure.get() != null) throw new AssertionError("two threads on one handle", failure.get());
        check(calls[0] > 0 && calls[1] > 0, "both threads made calls");
        return calls;
    }
}
