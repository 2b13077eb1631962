// Whether this process was started with privileges its caller lacks: set-user-ID or
// set-group-ID, or with file capabilities (the kernel's AT_SECURE, which also makes the
// loader ignore LD_PRELOAD's paths and glibc's secure_getenv answer null). Such a process
// is never traced: its environment and options come from a less privileged user, who must
// not choose where it writes. The agent reads its environment variables with
// secure_getenv for the same reason.
#ifndef QUORBEL_SECURE_H
#define QUORBEL_SECURE_H

bool process_is_secure();

// Test seam: 1 or 0 stands in for the kernel's answer; -1 restores it.
void set_process_secure_for_testing(int secure);

#endif  // QUORBEL_SECURE_H
