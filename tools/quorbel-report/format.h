// The report file's line grammar: the run header, the status lines, frame lines, type
// lines and counter lines, each parsed from one line of text without its newline. Pure
// functions, no state; the streaming reader (reader.h) decides which line may come next.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorbel::report {

// The six caller types, in the order the agent writes them (codes 0 to 5).
enum class CallerType : uint8_t {
  allocator,
  jni_allocator,
  unmatched_freer,
  unmatched_reallocer,
  unmatched_jni_freer,
  unmatched_jni_reallocer,
};
inline constexpr int caller_type_count = 6;

// "ALLOCATOR", "JNI_ALLOCATOR", ... as written on the type line after "TYPE:".
std::string_view caller_type_name(CallerType type);
std::optional<CallerType> caller_type_from_name(std::string_view name);  // exact match
// True for ALLOCATOR and JNI_ALLOCATOR, whose blocks carry four counters.
inline bool is_allocating(CallerType type) {
  return type == CallerType::allocator || type == CallerType::jni_allocator;
}
inline bool is_jni(CallerType type) {
  return type == CallerType::jni_allocator || type == CallerType::unmatched_jni_freer ||
         type == CallerType::unmatched_jni_reallocer;
}

// Counter keys of a block, in the order they follow the type line.
struct CounterKeys {
  std::array<std::string_view, 4> keys;
  int count;
};
const CounterKeys& counter_keys(CallerType type);

// A block's counters. For the unmatched types only `allocated` is used: it holds the
// number of unmatched frees or reallocs.
struct Counters {
  uint64_t allocated = 0;
  uint64_t allocations = 0;
  uint64_t freed = 0;
  uint64_t frees = 0;
  bool operator==(const Counters&) const = default;
};

struct HeaderFields {
  std::string_view start_text;
  int64_t write_period = 0;
  int64_t stack_depth = 0;
};

// One frame line, "STACK_%d:%s(%p):%s+%p (%p)". The views point into the parsed line.
struct FrameFields {
  uint64_t index = 0;
  std::string_view object;
  uint64_t base = 0;
  std::string_view symbol;
  uint64_t offset = 0;
  uint64_t address = 0;
};

inline constexpr std::string_view header_prefix = "Started log at ";

// "Started log at %s, write period = %d seconds, stack depth = %d".
std::optional<HeaderFields> parse_header(std::string_view line);
// A whole frame line; see format.cpp for how the free-text fields are split.
bool parse_frame(std::string_view line, FrameFields& out);
// A %p field: "0x" and hexadecimal digits, or "(nil)" for a null pointer.
std::optional<uint64_t> parse_pointer(std::string_view text);
// Unsigned decimal digits only, no sign or blanks; nullopt on overflow past `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max = UINT64_MAX);
// A signed %d field.
std::optional<int64_t> parse_signed(std::string_view text);
// strftime "%c" in the C locale, taken as UTC: "Mon Jan  6 09:01:00 2025". Seconds since
// the epoch, or nullopt when the text has another shape (another locale, say).
std::optional<int64_t> parse_c_time(std::string_view text);

}  // namespace quorbel::report
