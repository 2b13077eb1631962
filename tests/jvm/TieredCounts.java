import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import sun.misc.Unsafe;

/**
 * A handful of methods that allocate known amounts, on 8 threads at once, each called often
 * enough to run interpreted, then compiled by C1 and by C2; osrLoop allocates in one long
 * loop, which is compiled on the stack. Every block is given back.
 *
 * <p>Usage: TieredCounts CALLS: each thread calls each method CALLS times (osrLoop once,
 * for CALLS rounds).
 */
public class TieredCounts {
  static final int THREADS = 8;
  static final int SMALL_BYTES = 4099;
  static final int DIRECT_BYTES = 3011;
  static final int FIRST_BYTES = 1001;
  static final int RESIZED_BYTES = 5003;
  static final int LOOP_BYTES = 777;
  static Unsafe unsafe;

  static void small() {
    unsafe.freeMemory(unsafe.allocateMemory(SMALL_BYTES));
  }

  static void direct() {
    unsafe.invokeCleaner(ByteBuffer.allocateDirect(DIRECT_BYTES));
  }

  static void resized() {
    long block = unsafe.allocateMemory(FIRST_BYTES);
    unsafe.freeMemory(unsafe.reallocateMemory(block, RESIZED_BYTES));
  }

  static void osrLoop(int rounds) {
    for (int i = 0; i < rounds; ++i) unsafe.freeMemory(unsafe.allocateMemory(LOOP_BYTES));
  }

  static void work(int calls) {
    for (int i = 0; i < calls; ++i) {
      small();
      direct();
      resized();
    }
    osrLoop(calls);
  }

  public static void main(String[] args) throws Exception {
    int calls = Integer.parseInt(args[0]);
    Field field = Unsafe.class.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    unsafe = (Unsafe) field.get(null);
    // The agent names Java frames from a moment after start-up on (its catch-up thread).
    Thread.sleep(300);
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < THREADS; ++i) {
      Thread thread = new Thread(() -> work(calls), "worker-" + i);
      thread.start();
      threads.add(thread);
    }
    for (Thread thread : threads) thread.join();
    System.out.println("done");
  }
}
