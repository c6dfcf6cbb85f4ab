package com.quorvant.media.transcoder.hosttest;

import java.util.Map;

/**
 * What the JVM test programs share: named cases run in order, each even after
 * another failed, one "PASS"/"FAIL" line each and a closing "N passed, N
 * failed" line; and the two checks the cases make.
 */
public final class TestCases {
    /** One test case; anything it throws fails it. */
    public interface Case {
        void run() throws Exception;
    }

    private TestCases() {}

    /** Runs every case and returns the number that failed. */
    public static int runAll(Map<String, Case> cases) {
        int passed = 0;
        int failed = 0;
        for (Map.Entry<String, Case> c : cases.entrySet()) {
            try {
                c.getValue().run();
                System.out.println("PASS " + c.getKey());
                ++passed;
            } catch (Throwable t) {
                System.out.println("FAIL " + c.getKey() + ": " + t);
                t.printStackTrace(System.out);
                ++failed;
            }
        }
        System.out.println(passed + " passed, " + failed + " failed");
        return failed;
    }

    public static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    public static void checkEquals(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            throw new AssertionError(what + ": expected " + expected + ", got " + actual);
        }
    }
}
