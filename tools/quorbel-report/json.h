// A small streaming JSON writer for the --json outputs and the HTML report's data. It
// places commas itself; strings are escaped so that any bytes give valid UTF-8 JSON (bytes
// that are not UTF-8 become \u00XX), and '<', '>' and '&' are escaped so that the text can
// sit inside an HTML script element.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace quorbel::report {

class Json {
 public:
  explicit Json(std::ostream& out) : out_(out) {}
  Json& begin_object();
  Json& end_object();
  Json& begin_array();
  Json& end_array();
  Json& key(std::string_view name);
  Json& value(std::string_view text);
  Json& value(const char* text) { return value(std::string_view(text)); }
  Json& value(int64_t number);
  Json& value(uint64_t number);
  Json& value(int number) { return value(static_cast<int64_t>(number)); }
  Json& value(unsigned number) { return value(static_cast<uint64_t>(number)); }
  Json& value(double number);  // NaN and infinities become null
  Json& value(bool flag);
  Json& null();
  template <typename T>
  Json& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  // "0x..." text for an address, which JSON numbers cannot hold exactly.
  Json& hex(uint64_t number);

 private:
  void separate();
  std::ostream& out_;
  std::vector<bool> first_{true};
  bool after_key_ = false;
};

void write_json_string(std::ostream& out, std::string_view text);

}  // namespace quorbel::report
