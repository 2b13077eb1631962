import java.util.ArrayList;
import java.util.List;

/**
 * One native method, NativeCalls.allocate, called by four Java methods that each ask for a
 * size of their own, so that every block's size says which method's call made it: outer's
 * call allocates, calls back into Java (inner, which calls the same native method again)
 * and allocates once more when inner has returned; left and right call it one after the
 * other from the same place of the stack. On four threads, often enough for the JIT to
 * compile all of them.
 *
 * <p>Usage: NativeCalls LIBRARY ROUNDS: LIBRARY is the path of the JNI library; each thread
 * calls outer, left and right ROUNDS times.
 */
public class NativeCalls {
  static final int THREADS = 4;
  static final int OUTER_BYTES = 1111;
  static final int INNER_BYTES = 2222;
  static final int LEFT_BYTES = 3333;
  static final int RIGHT_BYTES = 4444;
  // Blocks in each burst of a call: a call allocates two bursts.
  static final int BURST = 3;

  static native void allocate(int size, int count, boolean callBack);

  static void outer() {
    allocate(OUTER_BYTES, BURST, true);
  }

  static void inner() {
    allocate(INNER_BYTES, BURST, false);
  }

  static void left() {
    allocate(LEFT_BYTES, BURST, false);
  }

  static void right() {
    allocate(RIGHT_BYTES, BURST, false);
  }

  static void work(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      outer();
      left();
      right();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    int rounds = Integer.parseInt(args[1]);
    // The agent names Java frames from a moment after start-up on (its catch-up thread).
    Thread.sleep(300);
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < THREADS; ++i) {
      Thread thread = new Thread(() -> work(rounds), "worker-" + i);
      thread.start();
      threads.add(thread);
    }
    for (Thread thread : threads) thread.join();
    System.out.println("done");
  }
}
