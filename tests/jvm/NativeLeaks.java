import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.Deflater;
import java.util.zip.GZIPInputStream;
import java.util.zip.GZIPOutputStream;
import java.util.zip.Inflater;
import sun.misc.Unsafe;

/**
 * One native leak from one method of its own, while three other threads churn the same API
 * and end what they make: an Inflater kept after one inflate (its window allocated inside
 * inflate), a GZIPInputStream kept in a cache after its first read, a Deflater kept,
 * Unsafe.allocateMemory never freed, direct buffers kept in a list. The leak runs hot (a
 * loop that keeps one object in every 50 and ends the others, long enough to be compiled,
 * on-stack replaced included) or cold (a short loop that stays interpreted).
 *
 * <p>Usage: NativeLeaks KIND hot|cold. It prints "kept N" once the churners have stopped
 * and ended everything of theirs; the leaking method's name is KIND's own (hotInflater,
 * coldInflater, ...).
 */
public class NativeLeaks {
  static final int UNSAFE_BYTES = 4099;
  static final int DIRECT_BYTES = 3011;
  static final int HOT_ROUNDS = 10000;
  static final int HOT_EVERY = 50;
  static final int COLD_KEPT = 40;
  static final List<Object> kept = new ArrayList<>();
  static final Map<Integer, GZIPInputStream> cache = new HashMap<>();
  static volatile boolean churning = true;
  static byte[] deflated;
  static byte[] gzipped;
  static Unsafe unsafe;

  // ---- One object of each kind, made and ended (or dropped) -------------------------

  static Inflater inflated() throws Exception {
    Inflater inflater = new Inflater();
    inflater.setInput(deflated);
    inflater.inflate(new byte[64]);
    return inflater;
  }

  static GZIPInputStream gzipRead() throws Exception {
    GZIPInputStream in = new GZIPInputStream(new ByteArrayInputStream(gzipped));
    in.read();
    return in;
  }

  static void end(String kind, Object made) throws Exception {
    switch (kind) {
      case "inflater" -> ((Inflater) made).end();
      case "gzip" -> ((GZIPInputStream) made).close();
      case "deflater" -> ((Deflater) made).end();
      case "unsafe" -> unsafe.freeMemory((Long) made);
      default -> unsafe.invokeCleaner((ByteBuffer) made);
    }
  }

  static Object churnOne(String kind) throws Exception {
    switch (kind) {
      case "inflater": return inflated();
      case "gzip": return gzipRead();
      case "deflater": return new Deflater();
      case "unsafe": return unsafe.allocateMemory(UNSAFE_BYTES);
      default: return ByteBuffer.allocateDirect(DIRECT_BYTES);
    }
  }

  static void churn(String kind) {
    try {
      while (churning) end(kind, churnOne(kind));
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }

  // ---- The leaks: each kind's own methods --------------------------------------------

  static void hotInflater() throws Exception {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      Inflater inflater = new Inflater();
      inflater.setInput(deflated);
      inflater.inflate(new byte[64]);
      if (i % HOT_EVERY == 0) kept.add(inflater); else inflater.end();
    }
  }

  static void coldInflater() throws Exception {
    for (int i = 0; i < COLD_KEPT; ++i) {
      Inflater inflater = new Inflater();
      inflater.setInput(deflated);
      inflater.inflate(new byte[64]);
      kept.add(inflater);
    }
  }

  static void hotGzip() throws Exception {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      GZIPInputStream in = new GZIPInputStream(new ByteArrayInputStream(gzipped));
      in.read();
      if (i % HOT_EVERY == 0) cache.put(i, in); else in.close();
    }
  }

  static void coldGzip() throws Exception {
    for (int i = 0; i < COLD_KEPT; ++i) {
      GZIPInputStream in = new GZIPInputStream(new ByteArrayInputStream(gzipped));
      in.read();
      cache.put(i, in);
    }
  }

  static void hotDeflater() {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      Deflater deflater = new Deflater();
      if (i % HOT_EVERY == 0) kept.add(deflater); else deflater.end();
    }
  }

  static void coldDeflater() {
    for (int i = 0; i < COLD_KEPT; ++i) kept.add(new Deflater());
  }

  static void hotUnsafe() {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      long block = unsafe.allocateMemory(UNSAFE_BYTES);
      if (i % HOT_EVERY == 0) kept.add(block); else unsafe.freeMemory(block);
    }
  }

  static void coldUnsafe() {
    for (int i = 0; i < COLD_KEPT; ++i) kept.add(unsafe.allocateMemory(UNSAFE_BYTES));
  }

  static void hotDirect() {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      ByteBuffer buffer = ByteBuffer.allocateDirect(DIRECT_BYTES);
      if (i % HOT_EVERY == 0) kept.add(buffer); else unsafe.invokeCleaner(buffer);
    }
  }

  static void coldDirect() {
    for (int i = 0; i < COLD_KEPT; ++i) kept.add(ByteBuffer.allocateDirect(DIRECT_BYTES));
  }

  static void leak(String kind, boolean hot) throws Exception {
    switch (kind + (hot ? "/hot" : "/cold")) {
      case "inflater/hot" -> hotInflater();
      case "inflater/cold" -> coldInflater();
      case "gzip/hot" -> hotGzip();
      case "gzip/cold" -> coldGzip();
      case "deflater/hot" -> hotDeflater();
      case "deflater/cold" -> coldDeflater();
      case "unsafe/hot" -> hotUnsafe();
      case "unsafe/cold" -> coldUnsafe();
      case "direct/hot" -> hotDirect();
      case "direct/cold" -> coldDirect();
      default -> throw new IllegalArgumentException(kind);
    }
  }

  static byte[] sample() {
    byte[] text = new byte[4096];
    for (int i = 0; i < text.length; ++i) text[i] = (byte) ('a' + i % 23);
    return text;
  }

  public static void main(String[] args) throws Exception {
    String kind = args[0];
    boolean hot = args[1].equals("hot");
    Field field = Unsafe.class.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    unsafe = (Unsafe) field.get(null);
    Deflater deflater = new Deflater();
    deflater.setInput(sample());
    deflater.finish();
    byte[] buffer = new byte[8192];
    deflated = java.util.Arrays.copyOf(buffer, deflater.deflate(buffer));
    deflater.end();
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    try (GZIPOutputStream out = new GZIPOutputStream(bytes)) {
      out.write(sample());
    }
    gzipped = bytes.toByteArray();
    // What the JDK keeps for good from the first use of each kind (its classes' set-up) is
    // made here, not by the leak or the churners.
    end(kind, churnOne(kind));
    // The agent names Java frames from a moment after start-up on (its catch-up thread,
    // later on a busy machine).
    Thread.sleep(300);

    List<Thread> churners = new ArrayList<>();
    for (int i = 0; i < 3; ++i) {
      Thread thread = new Thread(() -> churn(kind), "churner-" + i);
      thread.start();
      churners.add(thread);
    }
    leak(kind, hot);
    churning = false;
    for (Thread thread : churners) thread.join();
    System.out.println("kept " + (kept.size() + cache.size()));
  }
}
