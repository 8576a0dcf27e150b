/*
 * Holds a JSON document as a tree of tagged values and turns it back into text. The tag type_ says
 * which member of p_ is live, and size_ tells short text kept in place from long text on the heap.
 * A value owns its text, items or members outright, so copies are deep and moves steal the
 * pointer. to_text walks the tree recursively and drives a Writer, which places the commas.
 */
#include "kovira/json/value.hpp"

#include <cstring>
#include <stdexcept>

#include "kovira/json/writer.hpp"

namespace kovira::json {

static_assert(sizeof(Value) == 24, "a held value is meant to stay small");

// Frees what the tag says is owned, then leaves a Null, so a second call frees nothing. The tag
// and size must still be the old ones when the switch runs.
void Value::release() noexcept {
  switch (type_) {
    case Type::String:
      if (size_ > kInline) delete[] p_.text;
      break;
    case Type::Array:
      delete p_.items;
      break;
    case Type::Object:
      delete p_.members;
      break;
    default:
      break;
  }
  type_ = Type::Null;
  size_ = 0;
}

Value::Value(const Value& o) : type_(o.type_), size_(o.size_), line(o.line), column(o.column) {
  switch (type_) {
    case Type::String:
      if (size_ > kInline) {
        p_.text = new char[size_];
        std::memcpy(p_.text, o.p_.text, size_);
      } else {
        p_ = o.p_;
      }
      break;
    case Type::Array:
      p_.items = new std::vector<Value>(*o.p_.items);
      break;
    case Type::Object:
      p_.members = new std::vector<Member>(*o.p_.members);
      break;
    default:
      p_ = o.p_;
      break;
  }
}

Value& Value::operator=(const Value& o) {
  // The copy is finished before the old content is released, so a failed allocation leaves this
  // value as it was, and a value may be copied from one of its own elements.
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  release();
  // Resetting the source's tag hands over ownership: after p_ is copied both values hold the same
  // pointer, and only this one may free it.
  type_ = std::exchange(o.type_, Type::Null);
  size_ = std::exchange(o.size_, 0);
  line = o.line;
  column = o.column;
  p_ = o.p_;
  return *this;
}

Value Value::from_bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.p_.b = b;
  return v;
}
Value Value::from_uint(std::uint64_t u) {
  Value v;
  v.type_ = Type::UInt;
  v.p_.u = u;
  return v;
}
Value Value::from_int(std::int64_t i) {
  // A non-negative number takes the UInt form, so 5 from here equals 5 from from_uint; operator==
  // compares the types first.
  if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
  Value v;
  v.type_ = Type::Int;
  v.p_.i = i;
  return v;
}
Value Value::from_double(double d) {
  Value v;
  v.type_ = Type::Float;
  v.p_.d = d;
  return v;
}
Value Value::from_string(std::string_view s) {
  if (s.size() > UINT32_MAX) throw std::length_error("JSON string too long");
  Value v;
  char* to = v.p_.small;
  if (s.size() > kInline) to = v.p_.text = new char[s.size()];
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(to, s.data(), s.size());
  v.type_ = Type::String;
  v.size_ = static_cast<std::uint32_t>(s.size());
  return v;
}
Value Value::make_array(std::vector<Value> items) {
  Value v;
  v.p_.items = new std::vector<Value>(std::move(items));
  v.type_ = Type::Array;
  return v;
}
Value Value::make_object(std::vector<Member> members) {
  Value v;
  v.p_.members = new std::vector<Member>(std::move(members));
  v.type_ = Type::Object;
  return v;
}

std::string_view Value::as_string() const {
  if (type_ != Type::String) return {};
  // The view points into this value, for short text into the object itself, so moving or changing
  // the value ends it.
  return {size_ > kInline ? p_.text : p_.small, size_};
}

namespace {
const std::vector<Value>& no_items() {
  static const std::vector<Value> none;
  return none;
}
const std::vector<Value::Member>& no_members() {
  static const std::vector<Value::Member> none;
  return none;
}
}  // namespace

const std::vector<Value>& Value::array() const {
  return type_ == Type::Array ? *p_.items : no_items();
}
std::vector<Value>& Value::array() {
  if (type_ != Type::Array) throw std::logic_error("JSON value is not an array");
  return *p_.items;
}
const std::vector<Value::Member>& Value::object() const {
  return type_ == Type::Object ? *p_.members : no_members();
}
std::vector<Value::Member>& Value::object() {
  if (type_ != Type::Object) throw std::logic_error("JSON value is not an object");
  return *p_.members;
}

// Linear search in stored order: with a repeated key the first member wins, and a value that is
// not an object has no members to find.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : object())
    if (m.first == key) return &m.second;
  return nullptr;
}

// Objects compare member by member in stored order, so the same keys in another order are unequal.
// The line and column take no part.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return p_.b == o.p_.b;
    case Type::UInt:
      return p_.u == o.p_.u;
    case Type::Int:
      return p_.i == o.p_.i;
    case Type::Float:
      return p_.d == o.p_.d;
    case Type::String:
      return as_string() == o.as_string();
    case Type::Array:
      return *p_.items == *o.p_.items;
    case Type::Object:
      return *p_.members == *o.p_.members;
  }
  return false;
}

namespace {
void write_value(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      w.null();
      break;
    case Value::Type::Bool:
      w.boolean(v.as_bool());
      break;
    case Value::Type::UInt:
      w.uint(v.as_uint());
      break;
    case Value::Type::Int:
      w.sint(v.as_int());
      break;
    case Value::Type::Float:
      w.real(v.as_double());
      break;
    case Value::Type::String:
      w.string(v.as_string());
      break;
    case Value::Type::Array:
      w.begin_array();
      for (const auto& e : v.array()) write_value(w, e);
      w.end_array();
      break;
    case Value::Type::Object:
      w.begin_object();
      for (const auto& [k, e] : v.object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
  }
}
}  // namespace

std::string to_text(const Value& v, NonAscii non_ascii) {
  std::string out;
  Writer w(out, non_ascii);
  write_value(w, v);
  return out;
}

}  // namespace kovira::json
