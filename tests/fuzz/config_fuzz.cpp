// libFuzzer target for the option parser. Input: one control byte, then the option text.
// A control byte below 64 makes every heap request from that index on fail, for the
// parser and the string functions alike.
//
// Checks: never a crash or a read past the text (the text sits in an exactly sized
// buffer); the list matches an independent reference parse; a successful parse re-joins
// to the text; failure leaves a null head; lookups take out every match and return the
// last; and nothing leaks (every block is counted through the memory seams).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/string_util.h"
#include "test_heap.h"

namespace {

struct reference_item {
  std::string name;
  std::optional<std::string> value;  // none for an item written without '='
};

// A state machine over the whole text: cut items first, then split each at its first '='.
std::optional<std::vector<reference_item>> reference_parse(const std::string& text) {
  std::vector<std::string> raw;
  std::string current;
  bool in_name = true;
  bool in_section = false;
  bool pending = false;  // text since the last cut
  for (char c : text) {
    if (!in_name && in_section) {
      in_section = c != '}';
    } else if (c == ',') {
      raw.push_back(current);
      current.clear();
      in_name = true;
      pending = false;
      continue;
    } else if (in_name && c == '=') {
      in_name = false;
    } else if (!in_name && c == '{') {
      in_section = true;
    }
    current += c;
    pending = true;
  }
  if (in_section) return std::nullopt;
  if (pending) raw.push_back(current);
  std::vector<reference_item> items;
  for (const std::string& item : raw) {
    size_t equals = item.find('=');
    if (equals == std::string::npos) {
      items.push_back({item, std::nullopt});
    } else {
      items.push_back({item.substr(0, equals), item.substr(equals + 1)});
    }
  }
  return items;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool same(const config_option* list, const std::vector<reference_item>& items) {
  size_t i = 0;
  for (; list != nullptr; list = list->next, ++i) {
    if (i == items.size() || items[i].name != list->name) return false;
    if (!items[i].value.has_value()) {
      if (list->value != config_no_value) return false;
    } else if (list->value == config_no_value || *items[i].value != list->value) {
      return false;
    }
  }
  return i == items.size();
}

void free_list(config_option** list) {
  while (*list != nullptr) {
    config_option* record = *list;
    *list = record->next;
    free_config_option(&record);
  }
}

void check_rejoin(const std::string& text, const config_option* list) {
  std::string joined;
  for (const config_option* o = list; o != nullptr; o = o->next) {
    if (o != list) joined += ',';
    joined += o->name;
    if (o->value != config_no_value) joined += std::string("=") + o->value;
  }
  require(joined == text || joined + "," == text);
}

// Looks up the first item's name in upper case and checks the outcome against the
// reference: every case-insensitive match taken out, the last returned.
void check_lookup(config_option** list, std::vector<reference_item> items, bool may_fail) {
  if (*list == nullptr) return;
  std::string sought = (*list)->name;
  for (char& c : sought) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  config_option* found = find_option(list, sought.c_str());
  if (!may_fail) {
    std::optional<reference_item> last;
    std::vector<reference_item> rest;
    for (auto& item : items) {
      if (lower(item.name) == lower(sought)) {
        last = item;
      } else {
        rest.push_back(item);
      }
    }
    require(found != nullptr && last.has_value());
    std::vector<reference_item> expected_found = {*last};
    config_option* alone = found;
    require(alone->next == nullptr && same(alone, expected_found));
    require(same(*list, rest));
  }
  free_config_option(&found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  long fail_from = data[0] < 64 ? data[0] : -1;
  size_t length = size - 1;
  char* text = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(text, data + 1, length);
  text[length] = '\0';
  std::string as_string(text);  // the parser stops at the first NUL as well

  test_heap::reset(fail_from);
  set_config_memory_for_testing(test_heap::allocate, test_heap::release);
  set_string_util_memory_for_testing(test_heap::allocate, test_heap::release);

  config_option* list = reinterpret_cast<config_option*>(0x1);
  int result = parse_config_string(text, &list);
  std::optional<std::vector<reference_item>> expected = reference_parse(as_string);
  bool memory_failed = fail_from >= 0 && test_heap::requests() > fail_from;
  if (result != 0) {
    require(result == 1 && list == nullptr && test_heap::live() == 0);
    require(memory_failed || !expected.has_value());
  } else {
    require(expected.has_value() && same(list, *expected));
    check_rejoin(as_string, list);
    check_lookup(&list, *expected, fail_from >= 0);
  }
  free_list(&list);
  require(test_heap::live() == 0 && test_heap::bad_releases() == 0);

  set_config_memory_for_testing(nullptr, nullptr);
  set_string_util_memory_for_testing(nullptr, nullptr);
  std::free(text);
  return 0;
}
