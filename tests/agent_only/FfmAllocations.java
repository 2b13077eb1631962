import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;

/**
 * Calls malloc, strdup and free through Linker.nativeLinker().defaultLookup(), whose lookup
 * does not see a preloaded allocator. Blocks of 1999993 bytes from malloc and copies of a
 * 4093-character text from strdup (4094 bytes each) are freed through the same lookup's
 * free, except the last KEEP mallocs.
 *
 * <p>Usage: FfmAllocations ROUNDS KEEP WAIT_MILLIS
 */
public class FfmAllocations {
  public static void main(String[] args) throws Throwable {
    int rounds = Integer.parseInt(args[0]);
    int keep = Integer.parseInt(args[1]);
    long waitMillis = Long.parseLong(args[2]);
    Linker linker = Linker.nativeLinker();
    SymbolLookup lookup = linker.defaultLookup();
    MethodHandle malloc = linker.downcallHandle(lookup.find("malloc").orElseThrow(),
        FunctionDescriptor.of(ValueLayout.ADDRESS, ValueLayout.JAVA_LONG));
    MethodHandle strdup = linker.downcallHandle(lookup.find("strdup").orElseThrow(),
        FunctionDescriptor.of(ValueLayout.ADDRESS, ValueLayout.ADDRESS));
    MethodHandle free = linker.downcallHandle(lookup.find("free").orElseThrow(),
        FunctionDescriptor.ofVoid(ValueLayout.ADDRESS));
    MemorySegment[] kept = new MemorySegment[keep];
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment text = arena.allocateFrom("q".repeat(4093));
      for (int i = 0; i < rounds; ++i) {
        MemorySegment block = (MemorySegment) malloc.invokeExact(1999993L);
        MemorySegment copy = (MemorySegment) strdup.invokeExact(text);
        if (copy.reinterpret(4094).getString(0).length() != 4093) throw new AssertionError();
        free.invokeExact(copy);
        if (i >= rounds - keep) {
          kept[i - (rounds - keep)] = block;
        } else {
          free.invokeExact(block);
        }
      }
    }
    Thread.sleep(waitMillis);
    System.out.println("ffm: " + rounds + " rounds, kept " + kept.length);
  }
}
