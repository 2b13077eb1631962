/**
 * Reports JNI allocations to the agent through a JNI library built by the tests, which finds
 * jni_alloc_occurred and jni_free_occurred in the process and calls them.
 *
 * <p>Usage: JniReport LIBRARY SLEEP_MILLIS [EXIT_STATUS]: with EXIT_STATUS, ends through
 * System.exit instead of returning from main.
 */
public class JniReport {
  static native int reportAlloc(long size, int count);

  static native int reportFree(int count);

  static native int reportUnknownFree(int count);

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    if (reportAlloc(1999993, 3) != 3) throw new IllegalStateException("reportAlloc");
    if (reportFree(1) != 1) throw new IllegalStateException("reportFree");
    if (reportUnknownFree(2) != 2) throw new IllegalStateException("reportUnknownFree");
    System.out.println("reported");
    System.out.flush();
    Thread.sleep(Long.parseLong(args[1]));
    if (args.length > 2) System.exit(Integer.parseInt(args[2]));
  }
}
