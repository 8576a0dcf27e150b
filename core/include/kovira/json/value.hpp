#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovira::json {

// A JSON value held in memory: members in text order, repeated keys kept, numbers
// kept as the kind they were written in, and the position each value started at.
struct Value {
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static Value null() { return {}; }
  static Value from_bool(bool b);
  static Value from_uint(std::uint64_t u);
  static Value from_int(std::int64_t i);
  static Value from_double(double d);
  static Value from_string(std::string s);
  static Value make_array(std::vector<Value> items = {});
  static Value make_object(std::vector<Member> members = {});

  bool is_null() const { return type == Type::Null; }
  // The first member of that key, or null when there is none (objects only).
  const Value* find(std::string_view key) const;

  // Compares content, not positions.
  bool operator==(const Value& other) const;
};

// Compact JSON text of a held value.
std::string to_text(const Value& v);

}  // namespace kovira::json
