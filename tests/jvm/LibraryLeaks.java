import com.github.luben.zstd.ZstdOutputStream;
import com.sun.jna.Memory;
import io.netty.buffer.ByteBuf;
import io.netty.buffer.Unpooled;
import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;

/**
 * NativeLeaks' table for libraries of Debian's (zstd-jni, JNA, netty): a zstd stream never
 * closed, JNA Memory never freed, netty's unpooled direct buffers never released. One leak
 * from one method of its own while three threads churn the same API and end what they
 * make, hot (a compiled loop that keeps one in every 50) or cold.
 *
 * <p>Usage: LibraryLeaks KIND hot|cold; prints "kept N" once the churners have stopped.
 */
public class LibraryLeaks {
  static final int MEMORY_BYTES = 5003;
  static final int NETTY_BYTES = 7001;
  static final int HOT_ROUNDS = 10000;
  static final int HOT_EVERY = 50;
  static final int COLD_KEPT = 40;
  static final List<Object> kept = new ArrayList<>();
  static volatile boolean churning = true;

  static ZstdOutputStream zstdWritten() throws Exception {
    ZstdOutputStream out = new ZstdOutputStream(new ByteArrayOutputStream());
    out.write(new byte[100]);
    out.flush();
    return out;
  }

  static Object churnOne(String kind) throws Exception {
    switch (kind) {
      case "zstd": return zstdWritten();
      case "jna": return new Memory(MEMORY_BYTES);
      default: return Unpooled.directBuffer(NETTY_BYTES);
    }
  }

  static void end(Object made) throws Exception {
    if (made instanceof ZstdOutputStream out) out.close();
    else if (made instanceof Memory memory) memory.close();
    else ((ByteBuf) made).release();
  }

  static void churn(String kind) {
    try {
      while (churning) end(churnOne(kind));
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }

  static void hotZstd() throws Exception {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      ZstdOutputStream out = new ZstdOutputStream(new ByteArrayOutputStream());
      out.write(new byte[100]);
      out.flush();
      if (i % HOT_EVERY == 0) kept.add(out); else out.close();
    }
  }

  static void coldZstd() throws Exception {
    for (int i = 0; i < COLD_KEPT; ++i) {
      ZstdOutputStream out = new ZstdOutputStream(new ByteArrayOutputStream());
      out.write(new byte[100]);
      out.flush();
      kept.add(out);
    }
  }

  static void hotJna() {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      Memory memory = new Memory(MEMORY_BYTES);
      if (i % HOT_EVERY == 0) kept.add(memory); else memory.close();
    }
  }

  static void coldJna() {
    for (int i = 0; i < COLD_KEPT; ++i) kept.add(new Memory(MEMORY_BYTES));
  }

  static void hotNetty() {
    for (int i = 0; i < HOT_ROUNDS; ++i) {
      ByteBuf buffer = Unpooled.directBuffer(NETTY_BYTES);
      if (i % HOT_EVERY == 0) kept.add(buffer); else buffer.release();
    }
  }

  static void coldNetty() {
    for (int i = 0; i < COLD_KEPT; ++i) kept.add(Unpooled.directBuffer(NETTY_BYTES));
  }

  static void leak(String kind, boolean hot) throws Exception {
    switch (kind + (hot ? "/hot" : "/cold")) {
      case "zstd/hot" -> hotZstd();
      case "zstd/cold" -> coldZstd();
      case "jna/hot" -> hotJna();
      case "jna/cold" -> coldJna();
      case "netty/hot" -> hotNetty();
      case "netty/cold" -> coldNetty();
      default -> throw new IllegalArgumentException(kind);
    }
  }

  public static void main(String[] args) throws Exception {
    String kind = args[0];
    boolean hot = args[1].equals("hot");
    // What the library keeps for good from its first use (loading its native code, its
    // classes' set-up) is made here, not by the leak or the churners.
    end(churnOne(kind));
    // The agent names Java frames from a moment after start-up on (its catch-up thread).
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
    System.out.println("kept " + kept.size());
  }
}
