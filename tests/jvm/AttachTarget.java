import java.io.FileWriter;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.URI;
import java.nio.ByteBuffer;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * A running service to attach to: THREADS threads compress and decompress (Deflater and
 * Inflater, each ended) until a file named "stop" appears in the working directory. When a
 * file named "leak" appears, leakHere is called LEAKS times over four seconds, each keeping a
 * direct buffer of LEAK_BYTES bytes for ever: its native memory is the leak a report must
 * find.
 *
 * <p>Usage: AttachTarget THREADS LEAKS [CLASSES [RATES [compute]]]. With CLASSES it first
 * loads that many classes of the JDK (without initialising them), as a large service has;
 * with RATES it appends the rounds that the threads finish in each tenth of a second, with
 * the time in milliseconds, the CPU time in nanoseconds that the threads have had so far and
 * that of the whole process (so that the rounds per CPU second of the threads, and the CPU
 * the process spends besides, show apart from the machine's other load), to the file RATES; with compute the threads do Java work that
 * allocates no native memory instead of the zip churn. Its standard output is "ready" once the threads run,
 * "leaked LEAKS" after the leak, and "churned yes" at the end.
 */
public class AttachTarget {
  static final int LEAK_BYTES = 3016;  // a whole number of words: Unsafe rounds up to them
  static final int LEAK_STEPS = 10;
  static final int LEAK_STEP_MILLIS = 400;
  static final List<ByteBuffer> kept = new ArrayList<>();
  static final AtomicLong rounds = new AtomicLong();
  static volatile boolean stopping = false;

  static void leakHere() {
    kept.add(ByteBuffer.allocateDirect(LEAK_BYTES));
  }

  static void churn(int seed) {
    byte[] input = new byte[4 * 1024 + seed];
    for (int i = 0; i < input.length; ++i) input[i] = (byte) ((i * seed) ^ (i >> 5));
    byte[] output = new byte[8 * 1024];
    byte[] back = new byte[input.length];
    long round = 0;
    while (!stopping) {
      Deflater deflater = new Deflater(1 + (int) (round % 9));
      deflater.setInput(input);
      deflater.finish();
      int length = deflater.deflate(output);
      deflater.end();
      Inflater inflater = new Inflater();
      inflater.setInput(output, 0, length);
      try {
        inflater.inflate(back);
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
      inflater.end();
      ++round;
      rounds.incrementAndGet();
    }
  }

  // Java work alone, which allocates no native memory: what tracing costs it is nothing, so
  // its throughput shows how long an attach holds the threads up.
  static void compute(int seed) {
    int[] values = new int[4096];
    for (int i = 0; i < values.length; ++i) values[i] = i * seed;
    long sum = 0;
    while (!stopping) {
      for (int i = 0; i < values.length; ++i) {
        values[i] = values[i] * 31 + (values[(i + 1) & (values.length - 1)] >>> 3);
        sum += values[i];
      }
      rounds.incrementAndGet();
    }
    if (sum == 42) System.out.print("");
  }

  static int loadClasses(int wanted) throws Exception {
    FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
    int loaded = 0;
    for (String module : new String[] {"java.base", "java.desktop", "java.xml", "java.sql"}) {
      List<Path> files;
      try (Stream<Path> walk = Files.walk(jrt.getPath("/modules/" + module))) {
        files = walk.filter(p -> p.toString().endsWith(".class")).toList();
      }
      for (Path file : files) {
        if (loaded >= wanted) return loaded;
        String name = file.toString().substring(("/modules/" + module + "/").length());
        name = name.substring(0, name.length() - ".class".length()).replace('/', '.');
        if (name.equals("module-info")) continue;
        try {
          Class.forName(name, false, ClassLoader.getSystemClassLoader());
          ++loaded;
        } catch (Throwable e) {
          // some classes cannot be loaded on their own; others can
        }
      }
    }
    return loaded;
  }

  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    int leaks = Integer.parseInt(args[1]);
    if (args.length > 2) loadClasses(Integer.parseInt(args[2]));
    PrintWriter rates = args.length > 3 ? new PrintWriter(new FileWriter(args[3], true)) : null;
    boolean computing = args.length > 4 && args[4].equals("compute");
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; ++t) {
      final int seed = t + 3;
      workers[t] = new Thread(() -> {
        if (computing) {
          compute(seed);
        } else {
          churn(seed);
        }
      });
      workers[t].start();
    }
    System.out.println("ready");
    System.out.flush();
    Path leak = Path.of("leak");
    Path stop = Path.of("stop");
    boolean leaked = false;
    long last = rounds.get();
    // Only when rates are asked for: the management classes bring native libraries of their
    // own, which the tests' JVMs need not have.
    ThreadMXBean cpu = rates != null ? ManagementFactory.getThreadMXBean() : null;
    com.sun.management.OperatingSystemMXBean system =
        rates != null
            ? (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean()
            : null;
    while (!Files.exists(stop)) {
      Thread.sleep(rates != null ? 100 : 20);
      if (rates != null) {
        long now = rounds.get();
        long workerNanos = 0;
        for (Thread worker : workers) workerNanos += Math.max(0, cpu.getThreadCpuTime(worker.getId()));
        rates.println(System.currentTimeMillis() + " " + (now - last) + " " + workerNanos + " "
            + system.getProcessCpuTime());
        rates.flush();
        last = now;
      }
      if (!leaked && Files.exists(leak)) {
        // In steps, so that the leak grows from snapshot to snapshot as a real one does.
        for (int step = 0; step < LEAK_STEPS; ++step) {
          for (int i = step * leaks / LEAK_STEPS; i < (step + 1) * leaks / LEAK_STEPS; ++i) {
            leakHere();
          }
          Thread.sleep(LEAK_STEP_MILLIS);
        }
        leaked = true;
        System.out.println("leaked " + leaks);
        System.out.flush();
      }
    }
    stopping = true;
    for (Thread worker : workers) worker.join();
    if (rates != null) rates.close();
    System.out.println("churned " + (rounds.get() > 0 ? "yes" : "no"));
  }
}
