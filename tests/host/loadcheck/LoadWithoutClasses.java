/**
 * Loads a bridge library (path in args[0]) into a JVM that lacks the Java classes
 * its natives need. The library must refuse to load with an
 * UnsatisfiedLinkError and leave the JVM running; exit status 0 when it does.
 */
public final class LoadWithoutClasses {
    public static void main(String[] args) {
        try {
            System.load(args[0]);
            System.out.println("FAIL the library loaded without its Java classes");
            System.exit(1);
        } catch (UnsatisfiedLinkError expected) {
            System.out.println("refused as expected: " + expected.getMessage());
        }
        StringBuilder alive = new StringBuilder();
        for (int i = 0; i < 3; ++i) alive.append(i);
        System.out.println("JVM still running (" + alive + ")");
        System.out.println("1 passed, 0 failed");
    }
}
