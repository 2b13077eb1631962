// Whether this test program runs under a sanitizer. The sanitizers put an interceptor in
// front of the C library's backtrace, whose frame then comes first in every capture, so
// exact addresses can only be checked through libunwind there.
#ifndef QUORBEL_TESTS_SANITIZED_BUILD_H
#define QUORBEL_TESTS_SANITIZED_BUILD_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORBEL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORBEL_SANITIZED_BUILD 1
#endif
#endif

#ifdef QUORBEL_SANITIZED_BUILD
inline constexpr bool kBacktraceIntercepted = true;
#else
inline constexpr bool kBacktraceIntercepted = false;
#endif

// The thread sanitizer ends a thread's own state before the C library runs the thread's
// exit handlers, and libunwind's handler then crashes inside the sanitizer's mutex hooks:
// threads that captured with libunwind cannot end there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

#endif  // QUORBEL_TESTS_SANITIZED_BUILD_H
