// Diagnostics on standard error, in the agent's two message forms. Header-only: every
// module reports through these, and none of them allocates (stderr is unbuffered).
#ifndef QUORBEL_DIAGNOSTICS_H
#define QUORBEL_DIAGNOSTICS_H

#include <cstdio>

// "QUORBEL ERROR: <text>, File: <file>, Line: <line>" around a fixed text.
inline void report_fixed_error(const char* text, const char* file, int line) {
  std::fprintf(stderr, "QUORBEL ERROR: %s, File: %s, Line: %d\n", text, file, line);
}

// The formatted form is each site's own fprintf: "QUORBEL ERROR: ... File: %s, Line %d\n".

#endif  // QUORBEL_DIAGNOSTICS_H
