import com.github.luben.zstd.ZstdOutputStream;
import com.sun.jna.Memory;
import io.netty.buffer.ByteBuf;
import io.netty.buffer.PoolArenaMetric;
import io.netty.buffer.PoolChunkListMetric;
import io.netty.buffer.PoolChunkMetric;
import io.netty.buffer.PooledByteBufAllocator;
import io.netty.buffer.Unpooled;
import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * NativeLeaks' table for libraries of Debian's (zstd-jni, JNA, netty): a zstd stream never
 * closed, JNA Memory never freed, netty's unpooled direct buffers never released, and its
 * pooled ones (the default allocator's, which takes its memory from the JDK 16 MiB at a
 * time). One leak from one method of its own while three threads churn the same API and end
 * what they make, hot (a compiled loop that keeps one in every 50) or cold. The pooled leak
 * is paced over some eight seconds, so that the pool grows in steps across snapshots.
 *
 * <p>Usage: LibraryLeaks KIND hot|cold; prints "kept N" once the churners have stopped, and
 * for the pool "kept N pooled BYTES arenas A": the bytes its chunks gained during the leak
 * and how many direct arenas it has (threads share one when there are fewer than threads).
 */
public class LibraryLeaks {
  static final int MEMORY_BYTES = 5003;
  static final int NETTY_BYTES = 7001;
  static final int HOT_ROUNDS = 10000;
  static final int HOT_EVERY = 50;
  static final int COLD_KEPT = 40;
  // 64 KiB buffers (too large for a thread's cache) from 16 MiB chunks: 256 to a chunk.
  static final int POOLED_BYTES = 65536;
  static final int POOLED_KEPT = 1224;
  static final int POOLED_PAUSE_EVERY = 10;  // kept buffers between pauses
  static final int POOLED_PAUSE_MS = 60;
  static final List<Object> kept = new ArrayList<>();
  static volatile boolean churning = true;
  static final CountDownLatch churnersStarted = new CountDownLatch(3);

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
      case "pooled": return PooledByteBufAllocator.DEFAULT.directBuffer(POOLED_BYTES);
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
      end(churnOne(kind));
      churnersStarted.countDown();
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

  static void hotPooled() throws InterruptedException {
    for (int i = 0; i < POOLED_KEPT * HOT_EVERY; ++i) {
      ByteBuf buffer = PooledByteBufAllocator.DEFAULT.directBuffer(POOLED_BYTES);
      if (i % HOT_EVERY != 0) {
        buffer.release();
        continue;
      }
      kept.add(buffer);
      if (kept.size() % POOLED_PAUSE_EVERY == 0) Thread.sleep(POOLED_PAUSE_MS);
    }
  }

  static void coldPooled() throws InterruptedException {
    for (int i = 0; i < POOLED_KEPT; ++i) {
      kept.add(PooledByteBufAllocator.DEFAULT.directBuffer(POOLED_BYTES));
      if (kept.size() % POOLED_PAUSE_EVERY == 0) Thread.sleep(POOLED_PAUSE_MS);
    }
  }

  // What the pool's direct chunks hold, over every arena.
  static long pooledChunkBytes() {
    long bytes = 0;
    for (PoolArenaMetric arena : PooledByteBufAllocator.DEFAULT.metric().directArenas()) {
      for (PoolChunkListMetric list : arena.chunkLists()) {
        for (PoolChunkMetric chunk : list) bytes += chunk.chunkSize();
      }
    }
    return bytes;
  }

  static void leak(String kind, boolean hot) throws Exception {
    switch (kind + (hot ? "/hot" : "/cold")) {
      case "zstd/hot" -> hotZstd();
      case "zstd/cold" -> coldZstd();
      case "jna/hot" -> hotJna();
      case "jna/cold" -> coldJna();
      case "netty/hot" -> hotNetty();
      case "netty/cold" -> coldNetty();
      case "pooled/hot" -> hotPooled();
      case "pooled/cold" -> coldPooled();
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
    // The pool's chunks before the leak: the churners' arenas have theirs by now.
    final boolean pooled = kind.equals("pooled");
    if (pooled) churnersStarted.await();
    final long chunksBefore = pooled ? pooledChunkBytes() : 0;
    leak(kind, hot);
    churning = false;
    for (Thread thread : churners) thread.join();
    if (!pooled) {
      System.out.println("kept " + kept.size());
      return;
    }
    System.out.println("kept " + kept.size() + " pooled " + (pooledChunkBytes() - chunksBefore)
        + " arenas " + PooledByteBufAllocator.DEFAULT.metric().numDirectArenas());
  }
}
