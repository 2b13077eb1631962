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

// Set before start-up in a process whose start must print nothing: the processes of a
// launched tree other than the command, whose standard error their parents may read. The
// informational start-up lines (the banner, the unwinder, the depth, the trigger file) and
// the warnings about options, which the command prints too, check it; errors never do.
inline bool quiet_start_up = false;

#endif  // QUORBEL_DIAGNOSTICS_H
