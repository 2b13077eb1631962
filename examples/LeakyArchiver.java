import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.zip.Deflater;

/**
 * A sample program that leaks native memory: it archives batches of records with
 * java.util.zip.Deflater and ends each deflater when a batch succeeds, but a batch that it
 * rejects (one in ten) keeps its deflater un-ended in a retry list that is never drained.
 * Each such deflater holds a few hundred KiB of zlib state outside the Java heap, which no
 * heap dump shows. Run it under the agent and watch the zip library's stacks grow.
 *
 * <p>Usage: LeakyArchiver [SECONDS]
 */
public class LeakyArchiver {
  // Static, as a service's caches are: the deflaters stay reachable until the process ends,
  // so no cleaner ends them when the archiver goes out of use.
  private static final List<Deflater> retries = new ArrayList<>();

  private byte[] archive(byte[] batch, int number) {
    Deflater deflater = new Deflater(Deflater.BEST_COMPRESSION);
    deflater.setInput(batch);
    deflater.finish();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[8192];
    while (!deflater.finished()) out.write(buffer, 0, deflater.deflate(buffer));
    if (number % 10 == 0) {
      retries.add(deflater); // the leak: rejected batches keep their deflater
      return null;
    }
    deflater.end();
    return out.toByteArray();
  }

  public static void main(String[] args) throws Exception {
    long seconds = args.length > 0 ? Long.parseLong(args[0]) : 12;
    LeakyArchiver archiver = new LeakyArchiver();
    byte[] batch = new byte[32 * 1024];
    long deadline = System.nanoTime() + seconds * 1_000_000_000L;
    long archived = 0;
    for (int number = 0; System.nanoTime() < deadline; ++number) {
      for (int i = 0; i < batch.length; ++i) batch[i] = (byte) ((i * number) ^ (i >> 5));
      byte[] result = archiver.archive(batch, number);
      if (result != null) archived += result.length;
      Thread.sleep(20);
    }
    System.out.println("archived " + archived + " bytes; " + retries.size()
        + " deflaters left un-ended");
  }
}
