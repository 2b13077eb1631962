import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Starts subprocesses from a traced JVM: shell commands and a second JVM. Each must run to
 * exit 0 and print what it should; a child's output is echoed with its exit status.
 */
public class Subprocesses {
  static String run(List<String> command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    StringBuilder text = new StringBuilder();
    try (BufferedReader reader =
        new BufferedReader(new InputStreamReader(process.getInputStream()))) {
      for (String line; (line = reader.readLine()) != null; ) text.append(line).append('\n');
    }
    int status = process.waitFor();
    if (status != 0) throw new IllegalStateException(command + " exited " + status + ": " + text);
    return text.toString();
  }

  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 5; ++i) {
      String line = run(List.of("sh", "-c", "echo child " + i + " preload=[$LD_PRELOAD]")).trim();
      System.out.println(line);
    }
    String java = ProcessHandle.current().info().command().orElseThrow();
    List<String> version = new ArrayList<>(List.of(java, "-version"));
    String text = run(version);
    System.out.println("second JVM " + (text.contains("version") ? "ran" : "failed"));
    Thread.sleep(Long.parseLong(args.length > 0 ? args[0] : "0"));
  }
}
