// Call-stack capture from the unwinding tables (part of src/stack_walk): the libunwind
// captures' first try. The calling thread's return addresses are read by the rules of the
// objects' own tables (.eh_frame, found through .eh_frame_hdr), and the rule of each return
// address is kept in a table that every thread shares, so that an address costs its
// table's decoding once per process, not once per thread as libunwind's own cache does.
//
// It walks only what it fully understands: frames whose canonical frame address is the
// stack or frame pointer plus an offset, and (outside every object: a JVM's generated code)
// frame-pointer chains. Anything else (a signal frame, a rule by expression, a stack it
// cannot bound) makes it give up, and the capture goes to libunwind whole. Every word it
// reads lies between the stack pointer and the top of the calling thread's stack.
//
// Threads: every traced thread at once. The rule table is written and read with atomic
// operations only; no lock, no allocation, no system call.
#ifndef QUORBEL_STACK_WALK_TABLES_H
#define QUORBEL_STACK_WALK_TABLES_H

#include <cstdint>

// Looks up what the walk needs from the loader; once, before any thread is traced.
void prepare_stack_walk_from_tables();
// Has every page of the rule table mapped for writing, once the walk is in use: the first
// processing thread does it when the first events come, off the traced threads' way.
void map_stack_walk_rules();

// Starts the rule table afresh when objects have been unloaded since the last call (the
// loader's count of removals moved), so that an object loaded later at the same addresses
// never gets another's rules. Takes the loader's lock: never on a capture's way.
void stack_walk_forget_rules_if_unloaded();

// Fills buffer with up to n return addresses, as unw_backtrace does: the first is the
// return into the caller, then one per frame outwards; and, unless slots is null, slots
// with the stack slot each was read from. Returns the number given, or -1 when the walk is
// left to libunwind.
int stack_walk_from_tables(void** buffer, int n, uintptr_t* slots = nullptr);

#endif  // QUORBEL_STACK_WALK_TABLES_H
