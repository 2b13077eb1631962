// Helpers for the quorbel-report tests: running the tool in process, golden files, temporary
// files, and a small JSON reader (independent of the tool's writer) to parse its output back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace report_test {

// Runs the tool through its library entry point with string streams in place of the standard ones,
// so a test gets the exit status and both outputs as values. Those go either to a golden file
// comparison or through a small recursive-descent JSON reader into a tree that tests index by key
// and position. Parse errors and missing members are thrown as exceptions, which end the test that
// caused them. The fixture folder is a macro that must be defined when the tests are built.
inline std::string fixture_dir() {
  return QUORBEL_REPORT_FIXTURES;
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Earlier content is replaced, and the stream closes on return, so the tool can read the file
// straight afterwards.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct ToolResult {
  int status;
  std::string out, err;
};

inline ToolResult run_tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = quorbel::report::run_report_tool(args, out, err);
  return {status, out.str(), err.str()};
}

// The whole result against fixtures/golden/<name>.txt; QUORBEL_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const ToolResult& result) {
  // Errors and status are part of the compared text: a clean run ends with "--- stderr ---" and
  // then "--- exit 0 ---".
  std::string text = result.out + "--- stderr ---\n" + result.err + "--- exit " +
                     std::to_string(result.status) + " ---\n";
  std::filesystem::path path = fixture_dir() + "/golden/" + name + ".txt";
  // Being set is enough, whatever the value. The comparison below still runs and reads back what
  // was just written.
  if (std::getenv("QUORBEL_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    write_text(path, text);
  }
  EXPECT_EQ(read_text(path), text) << "golden file " << path;
}

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorbel-report-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// JSON values as parsed; numbers keep their text for exact integer checks.
struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  std::string text;  // number text or string value
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Looks through the members in file order, so the first of two equal names wins. An absent name
  // throws instead of giving a null value, which keeps a misspelled key from passing as null.
  const Json& operator[](const std::string& key) const {
    for (const auto& [name, value] : members)
      if (name == key) return value;
    throw std::runtime_error("no member " + key);
  }
  const Json& operator[](size_t index) const { return items.at(index); }
  // Goes through the text, not a double, so large 64-bit counts stay exact.
  long long integer() const {
    if (kind != number) throw std::runtime_error("not a number");
    return std::stoll(text);
  }
  double real() const { return std::stod(text); }
};

// Reads with a single cursor, at_, that only moves forward. It holds a reference to the text,
// which must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
  Json parse() {
    Json value = parse_value();
    skip_blanks();
    // Only blanks may follow the top-level value, so output with a second document or stray text
    // is refused.
    if (at_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at " + std::to_string(at_));
  }
  void skip_blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  void expect(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) fail(std::string("expected ") + c);
    ++at_;
  }
  // Moves the cursor only on a full match, so a failed attempt leaves it in place for the next
  // alternative.
  bool take(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  // Four hex digits give at most 0xffff, so three bytes are enough. For example 0xe9 becomes 0xc3
  // 0xa9.
  static void put_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  std::string parse_string() {
    expect('"');
    std::string out;
    while (true) {
      if (at_ >= text_.size()) fail("unterminated string");
      char c = text_[at_++];
      if (c == '"') return out;
      // The cast keeps UTF-8 bytes from 0x80 up from turning negative and being taken for control
      // characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail("bad escape");
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u':
          // Checked first so that all four digits lie inside the text.
          if (at_ + 4 > text_.size()) fail("bad \\u escape");
          put_utf8(out, static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16)));
          at_ += 4;
          break;
        default:
          fail("bad escape");
      }
    }
  }
  Json parse_value() {
    skip_blanks();
    if (at_ >= text_.size()) fail("missing value");
    Json value;
    char c = text_[at_];
    if (c == '{') {
      value.kind = Json::object;
      ++at_;
      skip_blanks();
      // At the end of the text this reads the string's terminating null, so a lone "{" goes on to
      // parse_string and fails there.
      if (text_[at_] == '}') return ++at_, value;
      do {
        skip_blanks();
        std::string name = parse_string();
        expect(':');
        value.members.emplace_back(name, parse_value());
        skip_blanks();
      } while (at_ < text_.size() && text_[at_] == ',' && ++at_);
      expect('}');
    } else if (c == '[') {
      value.kind = Json::array;
      ++at_;
      skip_blanks();
      if (text_[at_] == ']') return ++at_, value;
      // The loop condition steps over the comma, so another value must follow: "[1,]" fails with
      // "unexpected character".
      do {
        value.items.push_back(parse_value());
        skip_blanks();
      } while (at_ < text_.size() && text_[at_] == ',' && ++at_);
      expect(']');
    } else if (c == '"') {
      value.kind = Json::string;
      value.text = parse_string();
    } else if (take("true") || take("false")) {
      value.kind = Json::boolean;
      // Tells the two words apart by their last letters: "true" ends in "ue", "false" in "se".
      value.flag = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
    } else if (take("null")) {
      value.kind = Json::null;
    } else {
      // Only collects the characters a number may contain; turning them into a value is left to
      // integer() and real().
      size_t start = at_;
      while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_])) ++at_;
      if (start == at_) fail("unexpected character");
      value.kind = Json::number;
      value.text = text_.substr(start, at_ - start);
    }
    return value;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// The returned tree owns its strings, so it may outlive the text.
inline Json parse_json(const std::string& text) {
  return JsonReader(text).parse();
}

// Runs the tests of a fixture from inside the fixture folder, so that outputs name files
// by their short names.
class InFixtureDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current folder belongs to the whole process, so it is saved here for TearDown to
    // restore; otherwise later tests would resolve relative paths in the fixture folder.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(fixture_dir());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

}  // namespace report_test
