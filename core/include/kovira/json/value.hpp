#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovira/json/writer.hpp"

namespace kovira::json {

// A JSON value held in memory: members in text order, repeated keys kept, numbers
// kept as the kind they were written in, and the position each value started at.
//
// A value takes 24 bytes: numbers, booleans and strings of up to eight bytes are
// held inline; a longer string takes one allocation of its own length, an array or
// an object one vector.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() noexcept { p_.u = 0; }
  Value(const Value& other);
  Value(Value&& other) noexcept : type_(other.type_), size_(other.size_),
                                  line(other.line), column(other.column), p_(other.p_) {
    other.type_ = Type::Null;
    other.size_ = 0;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  static Value null() { return {}; }
  static Value from_bool(bool b);
  static Value from_uint(std::uint64_t u);
  // A value of zero or more is held as UInt.
  static Value from_int(std::int64_t i);
  static Value from_double(double d);
  static Value from_string(std::string_view s);
  static Value make_array(std::vector<Value> items = {});
  static Value make_object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }

  // The scalar of its type; false, zero or empty for a value of another type.
  bool as_bool() const { return type_ == Type::Bool && p_.b; }
  std::uint64_t as_uint() const { return type_ == Type::UInt ? p_.u : 0; }
  std::int64_t as_int() const { return type_ == Type::Int ? p_.i : 0; }
  double as_double() const { return type_ == Type::Float ? p_.d : 0; }
  std::string_view as_string() const;

  // The elements of an array (empty for any other value); the mutable form only
  // on an array.
  const std::vector<Value>& array() const;
  std::vector<Value>& array();
  // The members of an object (empty for any other value); the mutable form only
  // on an object.
  const std::vector<Member>& object() const;
  std::vector<Member>& object();

  // The first member of that key, or null when there is none (objects only).
  const Value* find(std::string_view key) const;

  // Compares content, not positions.
  bool operator==(const Value& other) const;

 private:
  static constexpr std::size_t kInline = 8;
  void release() noexcept;

  Type type_ = Type::Null;
  std::uint32_t size_ = 0;  // a string's length

 public:
  std::uint32_t line = 0;
  std::uint32_t column = 0;

 private:
  union Payload {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    char small[kInline];
    char* text;
    std::vector<Value>* items;
    std::vector<Member>* members;
  } p_;
};

// Compact JSON text of a held value.
std::string to_text(const Value& v, NonAscii non_ascii = NonAscii::utf8);

}  // namespace kovira::json
