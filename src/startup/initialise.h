// Start-up (src/initialise, src/ti_interface): what the two entry points share. Both run on
// the thread that calls them; the claim below is the only state, an atomic flag.
#ifndef QUORBEL_INITIALISE_H
#define QUORBEL_INITIALISE_H

inline constexpr const char* kInitialiseFile = "src/initialise";
inline constexpr const char* kTiInterfaceFile = "src/ti_interface";

inline constexpr const char* kAttachFile = "src/attach";

// The option text of this process's run, as its start-up was given it (a copy in the
// private heap; null for none or before a start-up), for an attach to compare with its own.
void note_run_options(const char* text);
const char* run_options();

// Whether the process's run was stopped (an attached JVM's stop), so that an attach may
// start another; set by the stop, cleared by the next run's start.
void set_run_stopped(bool stopped);
bool run_stopped();

// The banner both entries print after a successful start-up.
void print_start_up_banner();

// 1 for the process's first start-up; otherwise prints the refusal (with the caller's file
// and line) and returns 0. A failed start-up still counts: it undoes nothing, so a second
// one would find half a pipeline.
int claim_start_up(const char* file, int line);

// In a process started set-user-ID or set-group-ID (process_is_secure): prints that nothing
// is traced (with the caller's file and line) and returns true; the start-up then does
// nothing at all.
bool refuse_secure_process(const char* file, int line);
// 1 once a start-up of this process has claimed the agent (whether it succeeded or not).
int agent_start_claimed();

// Unless this library serves the process's allocator (preloaded), glibc's allocator serves
// the code the agent does not redirect and moves the program break: the private heap then
// stays off it (heap_avoid_break). Called by each start-up before the heap's first use.
void avoid_the_break_unless_preloaded();

// Whether this library's malloc is the one the process's objects call (preloaded, or an
// object that the program links ahead of the C library).
bool serves_the_process_allocator();

// When another copy of this library (another path) serves the process's allocator, the
// named entry point of that copy, which is the one to start; otherwise null.
void* allocator_owner_entry(const char* name);

// When another copy of this library (another path) was loaded before this one, the named
// entry point of that copy: it holds the process's agent, if any, and this one must not
// start a second. Otherwise null.
void* earlier_copy_entry(const char* name);

#endif  // QUORBEL_INITIALISE_H
