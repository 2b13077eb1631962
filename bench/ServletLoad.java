import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.catalina.Context;
import org.apache.catalina.startup.Tomcat;

/**
 * A servlet container under load, for the report's size per snapshot: Debian's embedded
 * Tomcat 10 serving one servlet (a page of some 2 KiB, gzip-compressed when the client asks,
 * as browsers do), and a client that keeps it busy from many threads.
 *
 * <p>Usage: ServletLoad server PORT (serves until a request for /stop); ServletLoad client
 * PORT THREADS SECONDS (then asks /stop and prints "requests N").
 */
public class ServletLoad {
  static final String PAGE;

  static {
    StringBuilder page = new StringBuilder("<html><body><ul>\n");
    for (int i = 0; i < 60; ++i) page.append("<li>item ").append(i).append(" of the list</li>\n");
    PAGE = page.append("</ul></body></html>\n").toString();
  }

  static class Page extends HttpServlet {
    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response)
        throws IOException {
      if (request.getRequestURI().equals("/stop")) {
        response.getWriter().write("stopping\n");
        new Thread(() -> System.exit(0)).start();
        return;
      }
      response.setContentType("text/html");
      response.getWriter().write(PAGE);
    }
  }

  static void serve(int port) throws Exception {
    Tomcat tomcat = new Tomcat();
    tomcat.setBaseDir(Files.createTempDirectory("servlet-load").toString());
    tomcat.setPort(port);
    tomcat.getConnector().setProperty("compression", "on");
    tomcat.getConnector().setProperty("compressionMinSize", "256");
    Context context = tomcat.addContext("", null);
    Tomcat.addServlet(context, "page", new Page());
    context.addServletMappingDecoded("/*", "page");
    tomcat.start();
    System.out.println("serving on " + port);
    tomcat.getServer().await();
  }

  static void load(int port, int threads, int seconds) throws Exception {
    HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
    long end = System.nanoTime() + seconds * 1_000_000_000L;
    AtomicLong requests = new AtomicLong();
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; ++t) {
      Thread worker = new Thread(() -> {
        HttpRequest request = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/page"))
            .header("Accept-Encoding", "gzip").build();
        try {
          while (System.nanoTime() < end) {
            client.send(request, HttpResponse.BodyHandlers.ofByteArray());
            requests.incrementAndGet();
          }
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      worker.start();
      workers.add(worker);
    }
    for (Thread worker : workers) worker.join();
    try {
      client.send(HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/stop")).build(),
          HttpResponse.BodyHandlers.discarding());
    } catch (IOException e) {
      // The server may close the connection as it exits.
    }
    System.out.println("requests " + requests.get());
  }

  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[1]);
    if (args[0].equals("server")) serve(port);
    else load(port, Integer.parseInt(args[2]), Integer.parseInt(args[3]));
  }
}
