import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Threads churning java.util.zip with direct buffers: each round compresses a direct buffer
 * with a new Deflater, inflates the result with a new Inflater into another direct buffer,
 * checks that the bytes came back unchanged, and ends both. Every Deflater and Inflater
 * holds native zlib state, so each round allocates and frees native memory on its thread.
 *
 * <p>Usage: ZipChurn THREADS ROUNDS_PER_THREAD [INPUT_BYTES]. Prints the rounds checked; a
 * round whose bytes differ ends the program with status 1.
 */
public class ZipChurn {
  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    int rounds = Integer.parseInt(args[1]);
    int inputBytes = args.length > 2 ? Integer.parseInt(args[2]) : 16 * 1024;
    List<Thread> workers = new ArrayList<>();
    long[] checked = new long[threads];
    for (int t = 0; t < threads; ++t) {
      final int index = t;
      Thread worker = new Thread(() -> checked[index] = churn(index, rounds, inputBytes));
      workers.add(worker);
      worker.start();
    }
    long total = 0;
    for (int t = 0; t < threads; ++t) {
      workers.get(t).join();
      total += checked[t];
    }
    if (total != (long) threads * rounds) {
      System.out.println("checked " + total + " of " + (long) threads * rounds + " rounds");
      System.exit(1);
    }
    System.out.println("checked " + total + " rounds");
  }

  static long churn(int seed, int rounds, int inputBytes) {
    ByteBuffer input = ByteBuffer.allocateDirect(inputBytes);
    for (int i = 0; i < inputBytes; ++i) input.put(i, (byte) (((i * 31) ^ (i >> 5) ^ seed) & 0x3f));
    ByteBuffer compressed = ByteBuffer.allocateDirect(inputBytes + inputBytes / 8 + 64);
    ByteBuffer restored = ByteBuffer.allocateDirect(inputBytes);
    long checked = 0;
    for (int round = 0; round < rounds; ++round) {
      input.clear();
      compressed.clear();
      restored.clear();
      Deflater deflater = new Deflater(Deflater.DEFAULT_COMPRESSION);
      deflater.setInput(input);
      deflater.finish();
      while (!deflater.finished()) deflater.deflate(compressed);
      deflater.end();
      compressed.flip();
      Inflater inflater = new Inflater();
      inflater.setInput(compressed);
      try {
        while (!inflater.finished() && restored.hasRemaining()) inflater.inflate(restored);
      } catch (DataFormatException e) {
        throw new IllegalStateException(e);
      }
      inflater.end();
      restored.flip();
      input.rewind();
      if (restored.equals(input)) ++checked;
    }
    return checked;
  }
}
