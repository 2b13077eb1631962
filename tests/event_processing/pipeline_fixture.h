// Helpers shared by the pipeline tests: fresh tables, hand-made call stacks, lookups of
// caller records, and capture of standard error.
#ifndef QUORBEL_TESTS_PIPELINE_FIXTURE_H
#define QUORBEL_TESTS_PIPELINE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "event_processing/internal.h"

namespace pipeline_test {

// A call stack record in the private heap with an array of its own (null when empty);
// walk_stack keeps the array in the record's block, and free_stack releases either form.
inline call_stack* make_stack(std::initializer_list<uintptr_t> addresses) {
  auto* stack = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  stack->count = static_cast<uint32_t>(addresses.size());
  stack->addresses = nullptr;
  if (stack->count > 0) {
    stack->addresses = static_cast<void**>(dlmalloc(stack->count * sizeof(void*)));
    uint32_t i = 0;
    for (uintptr_t address : addresses) stack->addresses[i++] = reinterpret_cast<void*>(address);
  }
  return stack;
}

// Replaces every table with a new empty one (the old ones are left behind), so that each
// test starts from nothing.
inline void fresh_tables() {
  ASSERT_EQ(_build_tables(), 0);
}

// The caller record of that type for the stack, or null; the stack is only looked at.
inline caller_record* find_caller(uint32_t type, std::initializer_list<uintptr_t> addresses) {
  call_stack* key = make_stack(addresses);
  caller_record* found = caller_index_find(key, type);
  free_stack(key);
  return found;
}

// How many caller records of the type there are.
inline int callers_of_type(uint32_t type) {
  return static_cast<int>(caller_index_count(type));
}

// The first caller record of the type met in the table, or null.
inline caller_record* any_caller(uint32_t type) {
  uint64_t cursor = 0;
  caller_record* record;
  while ((record = caller_index_next(&cursor)) != nullptr) {
    if (record->type == type) return record;
  }
  return nullptr;
}

inline int table_size(aht_avl_tree* table) {
  int size = 0;
  aht_avl_node* cursor = nullptr;
  while (aht_avl_tree_iterate(table, &cursor) != nullptr) size++;
  return size;
}

inline int table_size(const block_table* table) {
  return static_cast<int>(table->count);
}

// The caller record that owns a live block of the table, or null when it is not there.
inline caller_record* owner_of(const block_table* table, const void* block) {
  uint64_t size;
  uint32_t owner;
  return block_table_find(table, block, &size, &owner) ? caller_of_owner(owner) : nullptr;
}

struct counters {
  uint64_t total_allocated, number_of_allocations, total_freed, number_of_frees;
  bool operator==(const counters&) const = default;
};
inline counters counters_of(const caller_record* record) {
  return {record->total_allocated, record->number_of_allocations, record->total_freed,
          record->number_of_frees};
}
inline void PrintTo(const counters& c, std::ostream* os) {
  *os << "{" << c.total_allocated << ", " << c.number_of_allocations << ", " << c.total_freed
      << ", " << c.number_of_frees << "}";
}

// Everything written to standard error between construction and text().
class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~stderr_capture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string result;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) result.append(buffer, n);
    return result;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

inline std::string read_stream(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) result.append(buffer, n);
  return result;
}

}  // namespace pipeline_test

#endif  // QUORBEL_TESTS_PIPELINE_FIXTURE_H
