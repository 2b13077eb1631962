import java.util.ArrayList;
import java.util.List;
import java.util.zip.Deflater;

/**
 * Churns java.util.zip.Deflater: each one compresses a buffer and is ended, except one in
 * every {@code keepEvery}, which is kept un-ended so that its native zlib state stays held
 * and grows with time.
 *
 * <p>Usage: DeflaterChurn SECONDS KEEP_EVERY [PAUSE_MILLIS [INPUT_BYTES]]. With SECONDS 0
 * it runs KEEP_EVERY deflaters and keeps none (the benchmark's fixed workload). Each
 * compresses INPUT_BYTES (default 64 KiB).
 */
public class DeflaterChurn {
  // Reachable until the JVM has ended: a local list is garbage once main returns, and a
  // collection during the JVM's shutdown would then have the cleaner end the kept
  // deflaters before the final snapshot.
  static final List<Deflater> kept = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    long seconds = Long.parseLong(args[0]);
    int keepEvery = Integer.parseInt(args[1]);
    long pauseMillis = args.length > 2 ? Long.parseLong(args[2]) : 0;
    int inputBytes = args.length > 3 ? Integer.parseInt(args[3]) : 64 * 1024;
    byte[] input = new byte[inputBytes];
    for (int i = 0; i < input.length; ++i) input[i] = (byte) ((i * 31) ^ (i >> 7));
    byte[] output = new byte[80 * 1024];
    long deadline = System.nanoTime() + seconds * 1_000_000_000L;
    long total = 0;
    for (long i = 0; seconds > 0 ? System.nanoTime() < deadline : i < keepEvery; ++i) {
      Deflater deflater = new Deflater(Deflater.DEFAULT_COMPRESSION);
      deflater.setInput(input);
      deflater.finish();
      while (!deflater.finished()) total += deflater.deflate(output);
      if (seconds > 0 && i % keepEvery == 0) {
        kept.add(deflater);
      } else {
        deflater.end();
      }
      if (pauseMillis > 0) Thread.sleep(pauseMillis);
    }
    System.out.println("deflated " + total + " bytes, kept " + kept.size() + " deflaters");
  }
}
