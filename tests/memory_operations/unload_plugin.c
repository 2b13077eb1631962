/* A plugin that allocates from many sites of its own, for a host that unloads it at once:
   every block it keeps must be named under its own functions in the report. */
#include <stdlib.h>

#define SITE(n)                                           \
  __attribute__((noinline)) void* plugin_site_##n(void) { \
    void* block = malloc(777);                            \
    __asm__ volatile("" ::: "memory");                    \
    return block;                                         \
  }
#define SITES8(n) \
  SITE(n##0) SITE(n##1) SITE(n##2) SITE(n##3) SITE(n##4) SITE(n##5) SITE(n##6) SITE(n##7)
SITES8(1)
SITES8(2)
SITES8(3)
SITES8(4)
SITES8(5)
SITES8(6)
SITES8(7)
SITES8(8)

#define CALL8(n)                    \
  kept[k++] = plugin_site_##n##0(); \
  kept[k++] = plugin_site_##n##1(); \
  kept[k++] = plugin_site_##n##2(); \
  kept[k++] = plugin_site_##n##3(); \
  kept[k++] = plugin_site_##n##4(); \
  kept[k++] = plugin_site_##n##5(); \
  kept[k++] = plugin_site_##n##6(); \
  kept[k++] = plugin_site_##n##7();

/* Allocates one block at each of the 64 sites into kept; the blocks stay live. */
int plugin_allocate(void** kept) {
  int k = 0;
  CALL8(1) CALL8(2) CALL8(3) CALL8(4) CALL8(5) CALL8(6) CALL8(7) CALL8(8) return k;
}
