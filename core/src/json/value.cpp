#include "kovira/json/value.hpp"

#include "kovira/json/writer.hpp"

namespace kovira::json {

Value Value::from_bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
Value Value::from_uint(std::uint64_t u) {
  Value v;
  v.type = Type::UInt;
  v.uint = u;
  return v;
}
Value Value::from_int(std::int64_t i) {
  if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
  Value v;
  v.type = Type::Int;
  v.sint = i;
  return v;
}
Value Value::from_double(double d) {
  Value v;
  v.type = Type::Float;
  v.real = d;
  return v;
}
Value Value::from_string(std::string s) {
  Value v;
  v.type = Type::String;
  v.string = std::move(s);
  return v;
}
Value Value::make_array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.array = std::move(items);
  return v;
}
Value Value::make_object(std::vector<Member> members) {
  Value v;
  v.type = Type::Object;
  v.object = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : object)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Null:
      return true;
    case Type::Bool:
      return boolean == o.boolean;
    case Type::UInt:
      return uint == o.uint;
    case Type::Int:
      return sint == o.sint;
    case Type::Float:
      return real == o.real;
    case Type::String:
      return string == o.string;
    case Type::Array:
      return array == o.array;
    case Type::Object:
      return object == o.object;
  }
  return false;
}

namespace {
void write_value(Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      w.null();
      break;
    case Value::Type::Bool:
      w.boolean(v.boolean);
      break;
    case Value::Type::UInt:
      w.uint(v.uint);
      break;
    case Value::Type::Int:
      w.sint(v.sint);
      break;
    case Value::Type::Float:
      w.real(v.real);
      break;
    case Value::Type::String:
      w.string(v.string);
      break;
    case Value::Type::Array:
      w.begin_array();
      for (const auto& e : v.array) write_value(w, e);
      w.end_array();
      break;
    case Value::Type::Object:
      w.begin_object();
      for (const auto& [k, e] : v.object) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
  }
}
}  // namespace

std::string to_text(const Value& v) {
  std::string out;
  Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace kovira::json
