/* JNI library of the NativeCalls test program: one native method that allocates a burst
 * of blocks, may call back into Java in the middle, and allocates a second burst after. */
#include <jni.h>
#include <stdlib.h>

static void burst(jint size, jint count) {
  for (jint i = 0; i < count; ++i) {
    /* Volatile: a malloc whose block goes nowhere may be left out by the compiler. */
    void* volatile block = malloc((size_t)size);
    free(block);
  }
}

JNIEXPORT void JNICALL Java_NativeCalls_allocate(JNIEnv* env, jclass type, jint size, jint count,
                                                 jboolean call_back) {
  burst(size, count);
  if (call_back) {
    jmethodID inner = (*env)->GetStaticMethodID(env, type, "inner", "()V");
    if (inner == NULL) return;
    (*env)->CallStaticVoidMethod(env, type, inner);
    if ((*env)->ExceptionCheck(env)) return;
  }
  burst(size, count);
}
