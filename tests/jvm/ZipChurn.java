import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.util.zip.Deflater;
import java.util.zip.GZIPInputStream;
import java.util.zip.GZIPOutputStream;
import java.util.zip.Inflater;

/**
 * THREADS threads compress and decompress for MILLIS milliseconds, through Deflater and
 * Inflater directly and through the GZIP streams, ending everything they make: native
 * allocations from many threads, from interpreted and compiled Java code at once.
 *
 * <p>Usage: ZipChurn THREADS MILLIS [ROUNDS]. With ROUNDS, each thread runs that many rounds
 * instead, whatever the time (the benchmark's fixed workload).
 */
public class ZipChurn {
  static long churn(long deadline, long fixedRounds, int seed) throws Exception {
    byte[] input = new byte[16 * 1024 + seed];
    for (int i = 0; i < input.length; ++i) input[i] = (byte) ((i * seed) ^ (i >> 5));
    byte[] output = new byte[32 * 1024];
    long rounds = 0;
    while (fixedRounds > 0 ? rounds < fixedRounds : System.nanoTime() < deadline) {
      Deflater deflater = new Deflater(1 + (int) (rounds % 9));
      deflater.setInput(input);
      deflater.finish();
      int length = deflater.deflate(output);
      deflater.end();
      Inflater inflater = new Inflater();
      inflater.setInput(output, 0, length);
      byte[] back = new byte[input.length];
      inflater.inflate(back);
      inflater.end();
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      try (GZIPOutputStream gzip = new GZIPOutputStream(bytes)) {
        gzip.write(back);
      }
      try (GZIPInputStream gunzip =
          new GZIPInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
        while (gunzip.read(output) > 0) {}
      }
      ++rounds;
    }
    return rounds;
  }

  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    long deadline = System.nanoTime() + Long.parseLong(args[1]) * 1_000_000L;
    long fixedRounds = args.length > 2 ? Long.parseLong(args[2]) : 0;
    long[] rounds = new long[threads];
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; ++t) {
      final int index = t;
      workers[t] =
          new Thread(
              () -> {
                try {
                  rounds[index] = churn(deadline, fixedRounds, index + 3);
                } catch (Exception e) {
                  throw new RuntimeException(e);
                }
              });
      workers[t].start();
    }
    long total = 0;
    for (int t = 0; t < threads; ++t) {
      workers[t].join();
      total += rounds[t];
    }
    System.out.println("churned " + (total > 0 ? "yes" : "no"));
  }
}
