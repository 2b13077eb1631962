// The option parser: turns the option text into an ordered list of config_option records
// (name, value, next), takes options out of the list by name and releases them.
//
// Grammar: items are cut at commas; a name runs to its first '=' or comma; a value runs to
// the next comma outside a braced section ('{' opens one, the next '}' closes it, no
// nesting). A comma as the last character ends the last item and starts none.
//
// Used on the start-up thread only, before any thread of the agent exists: no locks. All
// memory comes from the private heap.
#include "base/config.h"

#include <cstdio>
#include <cstring>

#include "base/diagnostics.h"

const char config_no_value[1] = "";

static void* (*_allocate)(size_t) = dlmalloc;
static void (*_release)(void*) = dlfree;

void set_config_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*)) {
  _allocate = allocate != nullptr ? allocate : dlmalloc;
  _release = release != nullptr ? release : dlfree;
}

// ---- Records ---------------------------------------------------------------------------

static config_option* _create_config_option() {
  static constexpr int kCreateLine = 345;
  auto* option = static_cast<config_option*>(_allocate(sizeof(config_option)));
  if (option == nullptr) {
    report_fixed_error("Failed malloc trying to create config_option.", kConfigFile, kCreateLine);
    return nullptr;
  }
  option->name = nullptr;
  option->value = nullptr;
  option->next = nullptr;
  return option;
}

void free_config_option(config_option** option) {
  if (option == nullptr || *option == nullptr) return;
  config_option* record = *option;
  if (record->name != nullptr) _release(record->name);
  if (record->value != nullptr && record->value != config_no_value) _release(record->value);
  _release(record);
  *option = nullptr;
}

static void _free_config_list(config_option** list) {
  config_option* record = *list;
  while (record != nullptr) {
    config_option* next = record->next;
    free_config_option(&record);
    record = next;
  }
  *list = nullptr;
}

// A NUL-terminated copy of text[0, length), or null when memory runs out.
static char* _copy_span(const char* text, size_t length) {
  auto* copy = static_cast<char*>(_allocate(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// ---- Parsing ---------------------------------------------------------------------------

// Length of the name that starts at text: up to the first '=', comma or end.
static size_t _scan_name(const char* text) {
  size_t length = 0;
  while (text[length] != '\0' && text[length] != '=' && text[length] != ',') ++length;
  return length;
}

// Length of the value that starts at text: up to the first comma outside a braced section,
// or the end. Sets *unclosed when the text ends inside a section.
static size_t _scan_value(const char* text, bool* unclosed) {
  size_t length = 0;
  bool in_section = false;
  for (; text[length] != '\0'; ++length) {
    char c = text[length];
    if (in_section) {
      if (c == '}') in_section = false;
    } else if (c == '{') {
      in_section = true;
    } else if (c == ',') {
      break;
    }
  }
  *unclosed = in_section;
  return length;
}

// Reports a failed copy of an option's name or value. Nothing else in the system names
// this failure; the text keeps the fixed form of the record-creation messages.
static void _report_copy_failure(bool name) {
  static constexpr int kNameCopyLine = 196;
  static constexpr int kValueCopyLine = 214;
  if (name) {
    report_fixed_error("Failed malloc trying to copy config_option name.", kConfigFile,
                       kNameCopyLine);
  } else {
    report_fixed_error("Failed malloc trying to copy config_option value.", kConfigFile,
                       kValueCopyLine);
  }
}

// Releases the record under construction and the list built so far; the failure result.
static int _abandon_parse(config_option* pending, config_option** list) {
  free_config_option(&pending);
  _free_config_list(list);
  return 1;
}

int parse_config_string(const char* text, config_option** list) {
  static constexpr int kFirstRecordLine = 89;
  static constexpr int kAfterBareItemLine = 148;
  static constexpr int kAfterValueItemLine = 184;
  static constexpr int kUnclosedBraceLine = 230;

  configure_internal_memory_debugging();
  if (list == nullptr) return 1;
  *list = nullptr;
  if (text == nullptr || *text == '\0') return 0;

  config_option* pending = _create_config_option();
  if (pending == nullptr) {
    report_fixed_error("config_option allocate failed.", kConfigFile, kFirstRecordLine);
    return 1;
  }
  config_option* tail = nullptr;
  const char* cursor = text;
  for (;;) {
    size_t name_length = _scan_name(cursor);
    pending->name = _copy_span(cursor, name_length);
    if (pending->name == nullptr) {
      _report_copy_failure(true);
      return _abandon_parse(pending, list);
    }
    cursor += name_length;

    bool has_value = *cursor == '=';
    if (has_value) {
      ++cursor;
      bool unclosed = false;
      size_t value_length = _scan_value(cursor, &unclosed);
      if (unclosed) {
        std::fprintf(stderr,
                     "QUORBEL ERROR: Parse error, did not close curly brace for option %s "
                     "File: %s, Line %d\n",
                     pending->name, kConfigFile, kUnclosedBraceLine);
        return _abandon_parse(pending, list);
      }
      pending->value = _copy_span(cursor, value_length);
      if (pending->value == nullptr) {
        _report_copy_failure(false);
        return _abandon_parse(pending, list);
      }
      cursor += value_length;
    } else {
      pending->value = const_cast<char*>(config_no_value);
    }

    if (tail == nullptr) {
      *list = pending;
    } else {
      tail->next = pending;
    }
    tail = pending;

    // The item ended at a comma or at the end; a trailing comma starts no further item.
    if (*cursor == '\0' || cursor[1] == '\0') return 0;
    ++cursor;
    pending = _create_config_option();
    if (pending == nullptr) {
      report_fixed_error("config_option allocate failed.", kConfigFile,
                         has_value ? kAfterValueItemLine : kAfterBareItemLine);
      _free_config_list(list);
      return 1;
    }
  }
}

// ---- Lookup ----------------------------------------------------------------------------

config_option* find_option(config_option** list, const char* name) {
  static constexpr int kCompareLine = 364;
  if (list == nullptr) return nullptr;
  config_option* match = nullptr;
  config_option** link = list;
  while (*link != nullptr) {
    config_option* record = *link;
    int32_t order = 0;
    int status = strcmp_ci(name, record->name, &order);
    if (status != 0) {
      std::fprintf(stderr,
                   "QUORBEL ERROR: Error comparing %s and %s, err code = %d File: %s, Line %d\n",
                   name != nullptr ? name : "", record->name, status, kConfigFile, kCompareLine);
      break;
    }
    if (order == 0) {
      free_config_option(&match);  // a later duplicate wins
      *link = record->next;
      record->next = nullptr;
      match = record;
    } else {
      link = &record->next;
    }
  }
  return match;
}

// ---- Options nobody took ---------------------------------------------------------------

const char* const config_known_options[] = {
    "buffers",     "java_frames", "max_report_files",     "max_report_mb", "output",
    "stack_depth", "unwinder",    "write_period_seconds", nullptr};

void warn_unknown_options(config_option** list) {
  if (list == nullptr) return;
  while (*list != nullptr) {
    config_option* record = *list;
    *list = record->next;
    record->next = nullptr;
    if (!quiet_start_up && (record->name[0] != '\0' || record->value[0] != '\0')) {
      std::fprintf(stderr,
                   "QUORBEL WARNING: Unknown option '%s' ignored; known options:", record->name);
      for (const char* const* known = config_known_options; *known != nullptr; ++known) {
        std::fprintf(stderr, "%s %s", known == config_known_options ? "" : ",", *known);
      }
      std::fputc('\n', stderr);
    }
    free_config_option(&record);
  }
}
