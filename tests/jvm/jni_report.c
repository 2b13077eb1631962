/* JNI library of the JniReport test program. It allocates blocks itself and reports them
 * through the agent's jni_alloc_occurred and jni_free_occurred, looked up in the process
 * (the agent is preloaded). Each native method returns how many reports it made. */
#include <dlfcn.h>
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*alloc_report)(void* pointer, uint64_t size);
typedef void (*free_report)(void* pointer);

static void* blocks[16];
static int block_count;
static int freed_count;

/* The virtual machine's own reporting functions would stand here: the agent drops the frame
 * of the function that calls it, so the native methods below are the stacks' first frames. */
__attribute__((noinline)) static void vm_report_alloc(alloc_report on_alloc, void* block,
                                                      uint64_t size) {
  on_alloc(block, size);
}

__attribute__((noinline)) static void vm_report_free(free_report on_free, void* block) {
  on_free(block);
}

static int find_reports(alloc_report* on_alloc, free_report* on_free) {
  *on_alloc = (alloc_report)dlsym(RTLD_DEFAULT, "jni_alloc_occurred");
  *on_free = (free_report)dlsym(RTLD_DEFAULT, "jni_free_occurred");
  return *on_alloc != NULL && *on_free != NULL;
}

JNIEXPORT jint JNICALL Java_JniReport_reportAlloc(JNIEnv* env, jclass type, jlong size,
                                                  jint count) {
  alloc_report on_alloc;
  free_report on_free;
  (void)env;
  (void)type;
  if (!find_reports(&on_alloc, &on_free)) return -1;
  int reported = 0;
  for (int i = 0; i < count && block_count < 16; ++i) {
    void* block = malloc((size_t)size);
    blocks[block_count++] = block;
    vm_report_alloc(on_alloc, block, (uint64_t)size);
    ++reported;
  }
  return reported;
}

JNIEXPORT jint JNICALL Java_JniReport_reportFree(JNIEnv* env, jclass type, jint count) {
  alloc_report on_alloc;
  free_report on_free;
  (void)env;
  (void)type;
  if (!find_reports(&on_alloc, &on_free)) return -1;
  int reported = 0;
  for (int i = 0; i < count && freed_count < block_count; ++i) {
    void* block = blocks[freed_count++];
    vm_report_free(on_free, block);
    free(block);
    ++reported;
  }
  return reported;
}

/* Frees of blocks that were never reported as JNI allocations. */
JNIEXPORT jint JNICALL Java_JniReport_reportUnknownFree(JNIEnv* env, jclass type, jint count) {
  alloc_report on_alloc;
  free_report on_free;
  (void)env;
  (void)type;
  if (!find_reports(&on_alloc, &on_free)) return -1;
  for (int i = 0; i < count; ++i) {
    void* block = malloc(64);
    vm_report_free(on_free, block);
    free(block);
  }
  return count;
}
