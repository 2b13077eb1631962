// The JSON writer; see json.h.
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorbel::report {

namespace {

// Length of a well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8_length(std::string_view text) {
  // `text` must hold at least one byte, since text[0] is read before any length test. The cast
  // keeps bytes from 0x80 up positive where char is signed.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (lead >= 0xf5 || length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  // The mask keeps the payload bits of the lead byte: for length 3 it is 0x7f >> 3 = 0x0f. The
  // bytes e2 82 ac give 0x2, then 0x82, then 0x20ac.
  uint32_t code = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) code = code << 6 | (byte(i) & 0x3f);
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

void write_json_string(std::ostream& out, std::string_view text) {
  out.put('"');
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = utf8_length(text.substr(i));
      if (length) {
        out.write(text.data() + i, static_cast<std::streamsize>(length));
        i += length;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '"':
        out << "\\\"";
        continue;
      case '\\':
        out << "\\\\";
        continue;
      case '\n':
        out << "\\n";
        continue;
      case '\t':
        out << "\\t";
        continue;
      case '\r':
        out << "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out << escape;
    } else {
      out.put(static_cast<char>(c));
    }
  }
  out.put('"');
}

void Json::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ holds one flag for each open container and one for the top level. The begin methods
  // call this before pushing their own flag, so the comma is decided by the parent's flag.
  if (!first_.back()) out_.put(',');
  first_.back() = false;
}

Json& Json::begin_object() {
  separate();
  out_.put('{');
  first_.push_back(true);
  return *this;
}

Json& Json::end_object() {
  // Each end must pair with its begin: the pop brings back the parent's flag, which the begin
  // already cleared, so the next sibling gets its comma.
  first_.pop_back();
  out_.put('}');
  return *this;
}

Json& Json::begin_array() {
  separate();
  out_.put('[');
  first_.push_back(true);
  return *this;
}

Json& Json::end_array() {
  first_.pop_back();
  out_.put(']');
  return *this;
}

Json& Json::key(std::string_view name) {
  separate();
  write_json_string(out_, name);
  out_.put(':');
  after_key_ = true;
  return *this;
}

Json& Json::value(std::string_view text) {
  separate();
  write_json_string(out_, text);
  return *this;
}

Json& Json::value(int64_t number) {
  separate();
  out_ << number;
  return *this;
}

Json& Json::value(uint64_t number) {
  separate();
  out_ << number;
  return *this;
}

Json& Json::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    out_ << "null";
    return *this;
  }
  // to_chars writes the shortest text that reads back as the same double, whatever the locale;
  // that is at most 24 characters.
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, number);
  out_.write(text, result.ptr - text);
  return *this;
}

Json& Json::value(bool flag) {
  separate();
  out_ << (flag ? "true" : "false");
  return *this;
}

Json& Json::null() {
  separate();
  out_ << "null";
  return *this;
}

Json& Json::hex(uint64_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
  return value(std::string_view(text));
}

}  // namespace quorbel::report
