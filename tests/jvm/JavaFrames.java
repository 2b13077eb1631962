import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.zip.Inflater;
import sun.misc.Unsafe;

/**
 * Leaks native memory from three named methods, each called often enough to run
 * interpreted first and compiled later: Inflaters never ended, Unsafe.allocateMemory never
 * freed, direct buffers kept. Each leak has a size of its own so that the report's bytes
 * can be checked exactly.
 *
 * <p>Usage: JavaFrames ROUNDS CALLS PAUSE_MILLIS: ROUNDS rounds of CALLS calls of each
 * method, PAUSE_MILLIS apart (and before the first and after the last), so that the snapshots see the leaks
 * grow. With a fourth argument, it prints the wall-clock time in milliseconds as its last
 * act (the benchmark measures how long the JVM then takes to exit).
 */
public class JavaFrames {
  static final int UNSAFE_BYTES = 4099;
  static final int DIRECT_BYTES = 3011;
  static final List<Object> kept = new ArrayList<>();
  static Unsafe unsafe;

  static void leakInflater() {
    kept.add(new Inflater());
  }

  static void leakUnsafe() {
    kept.add(unsafe.allocateMemory(UNSAFE_BYTES));
  }

  static void leakDirect() {
    kept.add(ByteBuffer.allocateDirect(DIRECT_BYTES));
  }

  public static void main(String[] args) throws Exception {
    int rounds = Integer.parseInt(args[0]);
    int calls = Integer.parseInt(args[1]);
    long pause = Long.parseLong(args[2]);
    Field field = Unsafe.class.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    unsafe = (Unsafe) field.get(null);
    // The agent names Java frames from a moment after start-up on (its catch-up thread),
    // later on a busy machine: the leaks begin a pause after.
    Thread.sleep(pause);
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < calls; ++i) {
        leakInflater();
        leakUnsafe();
        leakDirect();
      }
      Thread.sleep(pause);
    }
    System.out.println("leaked " + kept.size());
    if (args.length > 3) System.out.println(System.currentTimeMillis());
  }
}
