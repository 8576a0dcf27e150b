#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::json {

// How the characters above U+007F of a text are written: as their UTF-8 bytes, or as
// \u escapes (a surrogate pair above U+FFFF), which leaves the whole text ASCII. A
// JSON reader reads the same values from either.
enum class NonAscii : std::uint8_t { utf8, escaped };

// Compact JSON writer appending to a string. Keys and values go in as they come;
// the writer only places commas and colons. Writing cannot fail: text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence.
class Writer {
 public:
  explicit Writer(std::string& out, NonAscii non_ascii = NonAscii::utf8)
      : out_(out), non_ascii_(non_ascii) {}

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
  // The text to which the caller appends one value in JSON form itself (a large one
  // written in place); the separator before it is written.
  std::string& raw_in_place();

  std::string& out() { return out_; }
  NonAscii non_ascii() const { return non_ascii_; }

 private:
  void before_value();
  std::string& out_;
  NonAscii non_ascii_;
  std::vector<bool> first_;  // one entry per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string: quotes, escapes and U+FFFD for invalid UTF-8.
void append_escaped(std::string& out, std::string_view s, NonAscii non_ascii = NonAscii::utf8);

// True when `s` goes between the quotes of a JSON string as it is: ASCII with no
// control character, quote or backslash. Such a text is also valid UTF-8.
bool writes_as_is(std::string_view s);

}  // namespace kovira::json
