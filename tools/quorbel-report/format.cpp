// Parsing of single report lines. The frame line is the delicate one: object paths and
// symbol names are free text, so the fixed-shape fields are taken from the right where the
// line allows it (address, then offset) and the base from the first "(<pointer>):" after
// the index.
#include "format.h"

#include <cstring>

namespace quorbel::report {

namespace {

// Indexed by the CallerType code: caller_type_name casts the enum to a position and
// caller_type_from_name casts the position back, so the order here must stay that of the enum.
constexpr std::array<std::string_view, caller_type_count> type_names = {
    "ALLOCATOR",           "JNI_ALLOCATOR",       "UNMATCHED_FREER",
    "UNMATCHED_REALLOCER", "UNMATCHED_JNI_FREER", "UNMATCHED_JNI_REALLOCER",
};

const CounterKeys allocating_keys = {
    {"TOTAL_ALLOCATED:", "NUMBER_OF_ALLOCATIONS:", "TOTAL_FREED:", "NUMBER_OF_FREES:"}, 4};
// Serves both the plain and the JNI freer. The other three key slots stay empty views, so a reader
// must stop at count.
const CounterKeys unmatched_free_keys = {{"UNMATCHED_FREES:"}, 1};
// The agent spells the realloc counter with a double S.
const CounterKeys unmatched_realloc_keys = {{"UNMATCHED_REALLOCSS:"}, 1};

// Returns -1 for a character that is no hex digit. Callers test for it before the cast to
// uint64_t, where it would become all ones.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What glibc's printf writes for a null %p; a null pointer therefore never appears as "0x0" in
// such output.
constexpr std::string_view nil_text = "(nil)";

// At `at`, a "(<pointer>):" group: returns the length of the group or 0.
size_t base_group_at(std::string_view text, size_t at, uint64_t& base) {
  std::string_view rest = text.substr(at);
  if (rest.starts_with("((nil)):")) {
    base = 0;
    return 8;
  }
  if (!rest.starts_with("(0x")) return 0;
  size_t end = 3;
  uint64_t value = 0;
  while (end < rest.size() && hex_digit(rest[end]) >= 0) {
    // Sixteen digits fill the 64 bits; one more would shift the top digit out unnoticed.
    if (end - 3 >= 16) return 0;
    value = value << 4 | static_cast<uint64_t>(hex_digit(rest[end]));
    ++end;
  }
  // Needs at least one digit and both closing characters. The size test comes before the two reads
  // so that neither runs past the text.
  if (end == 3 || end + 1 >= rest.size() || rest[end] != ')' || rest[end + 1] != ':') return 0;
  base = value;
  return end + 2;
}

}  // namespace

std::string_view caller_type_name(CallerType type) {
  return type_names[static_cast<size_t>(type)];
}

std::optional<CallerType> caller_type_from_name(std::string_view name) {
  for (size_t i = 0; i < type_names.size(); ++i)
    if (type_names[i] == name) return static_cast<CallerType>(i);
  return std::nullopt;
}

const CounterKeys& counter_keys(CallerType type) {
  switch (type) {
    case CallerType::allocator:
    case CallerType::jni_allocator:
      return allocating_keys;
    case CallerType::unmatched_freer:
    case CallerType::unmatched_jni_freer:
      return unmatched_free_keys;
    // The two realloc types end up here, as would an enum value added later without its own case.
    default:
      return unmatched_realloc_keys;
  }
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  // UINT64_MAX has 20 digits, so longer text is refused outright, even if it is only padded with
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max and never wraps. With max 31, "32"
    // stops at its second digit: 3 > (31 - 2) / 10 = 2. The subtraction is unsigned, so max has to
    // be at least 9, as it is for the callers here.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // The negative side reaches one further than the positive, so INT64_MIN parses too. A lone "-"
  // leaves empty text, which parse_decimal refuses.
  auto magnitude = parse_decimal(text, negative ? uint64_t{1} << 63 : INT64_MAX);
  if (!magnitude) return std::nullopt;
  // Negates while still unsigned: for a magnitude of 2^63, negating the signed value would
  // overflow.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parse_pointer(std::string_view text) {
  if (text == nil_text) return 0;
  // From "0x" with one digit up to "0x" with sixteen, the most that fits in value.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  uint64_t value = 0;
  for (char c : text.substr(2)) {
    int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<HeaderFields> parse_header(std::string_view line) {
  constexpr std::string_view period_key = ", write period = ";
  constexpr std::string_view depth_key = " seconds, stack depth = ";
  if (!line.starts_with(header_prefix)) return std::nullopt;
  std::string_view rest = line.substr(header_prefix.size());
  // Searched from the right because the start time is free text; a comma or even the key itself
  // inside it does not shift the split.
  size_t period_at = rest.rfind(period_key);
  if (period_at == std::string_view::npos) return std::nullopt;
  std::string_view numbers = rest.substr(period_at + period_key.size());
  size_t depth_at = numbers.find(depth_key);
  if (depth_at == std::string_view::npos) return std::nullopt;
  auto period = parse_signed(numbers.substr(0, depth_at));
  auto depth = parse_signed(numbers.substr(depth_at + depth_key.size()));
  if (!period || !depth) return std::nullopt;
  return HeaderFields{rest.substr(0, period_at), *period, *depth};
}

bool parse_frame(std::string_view line, FrameFields& out) {
  constexpr std::string_view prefix = "STACK_";
  if (!line.starts_with(prefix)) return false;
  size_t colon = line.find(':', prefix.size());
  if (colon == std::string_view::npos) return false;
  auto index = parse_decimal(line.substr(prefix.size(), colon - prefix.size()), INT32_MAX);
  if (!index) return false;
  std::string_view rest = line.substr(colon + 1);

  // " (<address>)" at the end.
  if (rest.empty() || rest.back() != ')') return false;
  // A null address has two opening parentheses, and rfind would stop at the inner one. Seven
  // characters from the end is the outer one, so the text between the outer pair is "(nil)", which
  // parse_pointer knows.
  size_t open = rest.ends_with(" ((nil))") ? rest.size() - 7 : rest.rfind('(');
  if (open == std::string_view::npos || open == 0 || rest[open - 1] != ' ') return false;
  auto address = parse_pointer(rest.substr(open + 1, rest.size() - open - 2));
  if (!address) return false;
  rest = rest.substr(0, open - 1);

  // "+<offset>" before it; the offset has no '+', so the last one is the separator.
  size_t plus = rest.ends_with("+(nil)") ? rest.size() - 6 : rest.rfind('+');
  if (plus == std::string_view::npos) return false;
  auto offset = parse_pointer(rest.substr(plus + 1));
  if (!offset) return false;
  rest = rest.substr(0, plus);

  // "<object>(<base>):<symbol>": the first well-formed base group splits the two.
  for (size_t at = rest.find('('); at != std::string_view::npos; at = rest.find('(', at + 1)) {
    uint64_t base = 0;
    size_t length = base_group_at(rest, at, base);
    if (length == 0) continue;
    out.index = *index;
    out.object = rest.substr(0, at);
    out.base = base;
    out.symbol = rest.substr(at + length);
    out.offset = *offset;
    out.address = *address;
    return true;
  }
  return false;
}

std::optional<int64_t> parse_c_time(std::string_view text) {
  static constexpr std::string_view days = "SunMonTueWedThuFriSat";
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Www Mmm dd HH:MM:SS Y..." with dd padded by a space.
  if (text.size() < 21 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ')
    return std::nullopt;
  // The names are packed without separators, so a match counts only at a multiple of 3: "unM" is
  // found at 1 and refused. The weekday is checked as a name, not against the date.
  size_t day_at = days.find(text.substr(0, 3));
  size_t month_at = months.find(text.substr(4, 3));
  if (day_at == std::string_view::npos || day_at % 3 || month_at == std::string_view::npos ||
      month_at % 3)
    return std::nullopt;
  std::string_view day_text = text.substr(8, 2);
  if (day_text[0] == ' ') day_text.remove_prefix(1);
  auto day = parse_decimal(day_text, 31);
  auto hour = parse_decimal(text.substr(11, 2), 23);
  auto minute = parse_decimal(text.substr(14, 2), 59);
  // 60 admits a leap second.
  auto second = parse_decimal(text.substr(17, 2), 60);
  auto year = parse_decimal(text.substr(20), 999999);
  if (!day || *day == 0 || !hour || !minute || !second || !year) return std::nullopt;

  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  int64_t y = static_cast<int64_t>(*year);
  int64_t m = static_cast<int64_t>(month_at / 3) + 1;
  // Years are counted from March, which puts the leap day at the end of the year and lets one
  // formula give the day of the year for all months.
  y -= m <= 2;
  int64_t era = y / 400;
  int64_t year_of_era = y - era * 400;
  int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<int64_t>(*day) - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Traced for 1970-01-01: y is 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  int64_t epoch_days = era * 146097 + day_of_era - 719468;
  return epoch_days * 86400 + static_cast<int64_t>(*hour * 3600 + *minute * 60 + *second);
}

}  // namespace quorbel::report
