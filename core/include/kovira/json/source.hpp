#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovira/json/result.hpp"
#include "kovira/json/value.hpp"

namespace kovira::json {

// What the next value is, before it is read.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type : std::uint8_t { UInt, Int, Float };
  Type type = Type::UInt;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
};

// Arrays and objects nest at most this deep; one level more fails.
inline constexpr int max_depth = 127;

// A strict pull reader over JSON text (RFC 8259). It builds no tree: each call
// consumes the next token. Everything it skips is still checked.
//
// Use: peek() tells the kind of the next value; then exactly one read_*,
// begin_object/next_key, begin_array/next_element, skip() or capture() consumes it.
class TextSource {
 public:
  static constexpr bool buffered = false;

  explicit TextSource(std::string_view text) : text_(text) {}

  Result<Kind> peek();
  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  // The view is valid until the next call.
  Result<std::string_view> read_string();

  Result<void> begin_object();
  // Reads the next key and its colon; false at the closing brace.
  Result<bool> next_key(std::string_view& key);
  Result<void> begin_array();
  // Positions at the next element; false at the closing bracket.
  Result<bool> next_element();

  Result<void> skip();
  Result<Value> capture();
  // Only white space may follow the top-level value.
  Result<void> finish();

  ReadError error(ErrorKind kind, std::string message) const;
  // Number of elements of the innermost open array (buffered sources only).
  std::size_t array_size() const { return 0; }

  std::size_t offset() const { return pos_; }
  // Line and column of the next value (after peek()).
  std::pair<std::uint32_t, std::uint32_t> position() const { return {line_, column_at(pos_)}; }

 private:
  void skip_ws();
  ReadError syntax(std::string message) const;
  Result<void> enter();
  Result<std::string_view> scan_string(bool as_key);
  Result<void> skip_string();
  Result<Number> scan_number();
  Result<void> expect_literal(std::string_view lit);
  Result<void> capture_into(Value& v);
  std::uint32_t column_at(std::size_t pos) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  // Per open container: whether an element or member was read already.
  std::vector<bool> started_;
  std::string scratch_;
};

// The same pull interface over a held value.
class HeldSource {
 public:
  static constexpr bool buffered = true;

  explicit HeldSource(const Value& root) : cur_(&root), last_(&root) {}

  Result<Kind> peek();
  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string_view> read_string();

  Result<void> begin_object();
  Result<bool> next_key(std::string_view& key);
  Result<void> begin_array();
  Result<bool> next_element();

  Result<void> skip();
  Result<Value> capture();
  Result<void> finish() { return {}; }

  ReadError error(ErrorKind kind, std::string message) const;
  std::size_t array_size() const;
  std::pair<std::uint32_t, std::uint32_t> position() const {
    const Value* at = cur_ ? cur_ : last_;
    return at ? std::pair{at->line, at->column} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }

 private:
  const Value* take();
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  const Value* cur_;
  const Value* last_;
  std::vector<Frame> stack_;
};

// Parses a whole text into a held value (nothing but white space may follow).
Result<Value> parse(std::string_view text);

}  // namespace kovira::json
