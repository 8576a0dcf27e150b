#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::json {

// Compact JSON writer appending to a string. Keys and values go in as they come;
// the writer only places commas and colons. Writing cannot fail: text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void uint(std::uint64_t u);
  void sint(std::int64_t i);
  // Non-finite numbers have no JSON form and are written as null.
  void real(double d);
  void string(std::string_view s);
  // A value already in JSON form.
  void raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> first_;  // one entry per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string: quotes, escapes and U+FFFD for invalid UTF-8.
void append_escaped(std::string& out, std::string_view s);

// True when `s` goes between the quotes of a JSON string as it is: ASCII with no
// control character, quote or backslash. Such a text is also valid UTF-8.
bool writes_as_is(std::string_view s);

}  // namespace kovira::json
