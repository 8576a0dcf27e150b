#pragma once
// The codec entry points and the readers and writers of plain values.
//
// A record or enum declares its codec with KOVIRA_CODEC(T) in its header, in the
// namespace of T (for a std::variant enum: the namespace of its alternatives), and
// defines it once in a source file with KOVIRA_RECORD or KOVIRA_ENUM
// (kovira/codec/describe.hpp). Everything else reaches it through
// read_json, read_held, to_json, write and debug.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kovira/json/result.hpp"
#include "kovira/json/source.hpp"
#include "kovira/json/value.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/uuid.hpp"

#define KOVIRA_CODEC(T)                                                      \
  ::kovira::json::Result<void> kovira_read(::kovira::json::TextSource&, T&); \
  ::kovira::json::Result<void> kovira_read(::kovira::json::HeldSource&, T&); \
  void kovira_write(::kovira::json::Writer&, const T&);                      \
  void kovira_write_fields(::kovira::json::Writer&, const T&);               \
  void kovira_diag(std::string&, const T&);

// An alternative of a std::variant enum that carries nothing.
#define KOVIRA_UNIT_VARIANT(Name)                 \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

// An alternative of a std::variant enum that carries one value.
#define KOVIRA_NEWTYPE_VARIANT(Name, Type)        \
  struct Name {                                   \
    Type value{};                                 \
    static constexpr bool newtype = true;         \
    bool operator==(const Name&) const = default; \
  }

// A std::variant enum of many alternatives, declared as a class that is the
// std::variant for everything but copying, moving and destroying: std::variant
// compiles those as one function per alternative and depth of its storage (some
// thousand functions for forty alternatives) in every unit that copies or moves
// one; this class compiles them once, where KOVIRA_LARGE_VARIANT_MEMBERS(Name)
// stands (the enum's source file). The alternatives are those of `variant_type`.
#define KOVIRA_LARGE_VARIANT(Name, ...)              \
  struct Name : std::variant<__VA_ARGS__> {          \
    using variant_type = std::variant<__VA_ARGS__>;  \
    using variant_type::variant_type;                \
    using variant_type::operator=;                   \
    Name() = default;                                \
    Name(const Name&);                               \
    Name(Name&&) noexcept;                           \
    Name& operator=(const Name&);                    \
    Name& operator=(Name&&) noexcept;                \
    ~Name();                                         \
  }

#define KOVIRA_LARGE_VARIANT_MEMBERS(Name)               \
  Name::Name(const Name&) = default;                     \
  Name::Name(Name&&) noexcept = default;                 \
  Name& Name::operator=(const Name&) = default;          \
  Name& Name::operator=(Name&&) noexcept = default;      \
  Name::~Name() = default;

// For the lists declared as one macro (an X-macro: each entry a call of the macro's
// argument): a list of names written ", A, B" is made "A, B" by KOVIRA_DETAIL_TAIL(~, A, B)
// (`~` stands for the first element, which is dropped), and KOVIRA_DETAIL_CALL(M, ...)
// calls the macro M with its arguments expanded first, so that M sees the names
// themselves and not the list's macro (KOVIRA_ENUM counts and writes them).
#define KOVIRA_DETAIL_TAIL(...) KOVIRA_DETAIL_TAIL_(__VA_ARGS__)
#define KOVIRA_DETAIL_TAIL_(first, ...) __VA_ARGS__
#define KOVIRA_DETAIL_CALL(M, ...) M(__VA_ARGS__)

namespace kovira::codec {

using json::ErrorKind;
using json::HeldSource;
using json::Kind;
using json::ReadError;
using json::Result;
using json::TextSource;
using json::Value;
using json::Writer;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V, class C, class A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

// The std::variant that a variant enum is or derives from (KOVIRA_LARGE_VARIANT).
template <class... Ts>
std::variant<Ts...> as_std_variant(const std::variant<Ts...>&);
template <class E>
using std_variant_t = decltype(as_std_variant(std::declval<const E&>()));

template <class S, class T>
concept has_codec = requires(S& s, T& v) {
  kovira_read(s, v);
};

// Integer types that members may have.
template <class T>
concept integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "integer";
}

// "string \"abc\"", "integer `5`", "map": what a reader found in place of what it
// expected. Consumes the value.
template <class S>
std::string describe_found(S& src);

// An error of the wrong type at the value the source stands on, which it consumes.
template <class S>
ReadError invalid_type(S& src, std::string_view expected) {
  std::string found = describe_found(src);
  return src.error(ErrorKind::WrongType,
                   "invalid type: " + found + ", expected " + std::string(expected));
}

template <class S>
std::string describe_found(S& src) {
  auto k = src.peek();
  if (!k) return "nothing";
  switch (*k) {
    case Kind::Null:
      (void)src.skip();
      return "null";
    case Kind::Bool: {
      auto b = src.read_bool();
      return b ? std::string("boolean `") + (*b ? "true" : "false") + "`" : "boolean";
    }
    case Kind::Number: {
      auto n = src.read_number();
      if (!n) return "number";
      switch (n->type) {
        case json::Number::Type::UInt:
          return "integer `" + std::to_string(n->uint) + "`";
        case json::Number::Type::Int:
          return "integer `" + std::to_string(n->sint) + "`";
        case json::Number::Type::Float: {
          std::string out;
          Writer w(out);
          w.real(n->real);
          return "floating point `" + out + "`";
        }
      }
      return "number";
    }
    case Kind::String: {
      auto s = src.read_string();
      if (!s) return "string";
      std::string out = "string ";
      json::append_escaped(out, *s);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Reading

template <class S, class T>
Result<void> read(S& src, T& out);

template <class S, integer T>
Result<void> read_integer(S& src, T& out) {
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  if (k != Kind::Number) return invalid_type(src, integer_name<T>());
  KOVIRA_TRY_ASSIGN(json::Number n, src.read_number());
  auto out_of_range = [&](std::string found) {
    return src.error(ErrorKind::OutOfRange,
                     "invalid value: integer `" + found + "`, expected " + integer_name<T>());
  };
  switch (n.type) {
    case json::Number::Type::UInt:
      if (n.uint > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return out_of_range(std::to_string(n.uint));
      out = static_cast<T>(n.uint);
      return {};
    case json::Number::Type::Int:
      if constexpr (std::is_unsigned_v<T>) {
        if (n.sint < 0) return out_of_range(std::to_string(n.sint));
        out = static_cast<T>(n.sint);
      } else {
        if (n.sint < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n.sint > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return out_of_range(std::to_string(n.sint));
        out = static_cast<T>(n.sint);
      }
      return {};
    case json::Number::Type::Float: {
      std::string text;
      Writer w(text);
      w.real(n.real);
      return src.error(ErrorKind::WrongType, "invalid type: floating point `" + text +
                                                 "`, expected " + integer_name<T>());
    }
  }
  return {};
}

template <class S>
Result<void> read_uuid(S& src, Uuid& out) {
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  if (k != Kind::String) return invalid_type(src, "a UUID string");
  KOVIRA_TRY_ASSIGN(std::string_view s, src.read_string());
  UuidError err;
  if (!parse_uuid(s, out, err))
    return src.error(ErrorKind::BadUuid, "UUID parsing failed: " + err.reason);
  return {};
}

template <class S, class T>
Result<void> read(S& src, T& out) {
  if constexpr (has_codec<S, T>) {
    return kovira_read(src, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::Bool) return invalid_type(src, "a boolean");
    KOVIRA_TRY_ASSIGN(out, src.read_bool());
    return {};
  } else if constexpr (integer<T>) {
    return read_integer(src, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::Number) return invalid_type(src, "f64");
    KOVIRA_TRY_ASSIGN(json::Number n, src.read_number());
    out = n.type == json::Number::Type::UInt  ? static_cast<T>(n.uint)
          : n.type == json::Number::Type::Int ? static_cast<T>(n.sint)
                                              : static_cast<T>(n.real);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::String) return invalid_type(src, "a string");
    KOVIRA_TRY_ASSIGN(std::string_view s, src.read_string());
    out.assign(s);
    return {};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(src, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    KOVIRA_TRY_ASSIGN(out, src.capture());
    return {};
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::Null) return invalid_type(src, "unit");
    return src.read_null();
  } else if constexpr (is_optional<T>::value) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k == Kind::Null) {
      out.reset();
      return src.read_null();
    }
    typename T::value_type v{};
    KOVIRA_TRY(read(src, v));
    out = std::move(v);
    return {};
  } else if constexpr (is_vector<T>::value) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::Array) return invalid_type(src, "a sequence");
    KOVIRA_TRY(src.begin_array());
    T items;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_element());
      if (!more) break;
      items.emplace_back();
      KOVIRA_TRY(read(src, items.back()));
    }
    out = std::move(items);
    return {};
  } else if constexpr (is_map<T>::value) {
    KOVIRA_TRY_ASSIGN(Kind k, src.peek());
    if (k != Kind::Object) return invalid_type(src, "a map");
    KOVIRA_TRY(src.begin_object());
    T items;
    std::string_view key;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      typename T::mapped_type v{};
      std::string k2(key);
      KOVIRA_TRY(read(src, v));
      items.insert_or_assign(std::move(k2), std::move(v));
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: declare it with KOVIRA_CODEC");
  }
}

// Reads a whole text: one value and nothing but white space after it.
template <class T>
Result<T> read_json(std::string_view text) {
  TextSource src(text);
  T value{};
  KOVIRA_TRY(read(src, value));
  KOVIRA_TRY(src.finish());
  return value;
}

// Reads a value that an enclosing reader has already parsed.
template <class T>
Result<T> read_held(const Value& held) {
  HeldSource src(held);
  T value{};
  KOVIRA_TRY(read(src, value));
  return value;
}

// ---------------------------------------------------------------------------
// Writing

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (requires { kovira_write(w, v); }) {
    kovira_write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (integer<T> && std::is_unsigned_v<T>) {
    w.uint(v);
  } else if constexpr (integer<T>) {
    w.sint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.real(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.string(v.to_string());
  } else if constexpr (std::is_same_v<T, Value>) {
    w.raw(json::to_text(v, w.non_ascii()));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    w.null();
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: declare it with KOVIRA_CODEC");
  }
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

// ---------------------------------------------------------------------------
// Diagnostic form, for log lines

void diag_string(std::string& out, std::string_view s);
void diag_real(std::string& out, double d);

template <class T>
void diag(std::string& out, const T& v) {
  if constexpr (requires { kovira_diag(out, v); }) {
    kovira_diag(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (integer<T>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    diag_real(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    diag_string(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out.append(v.to_string());
  } else if constexpr (std::is_same_v<T, Value>) {
    out.append(json::to_text(v));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    out.append("()");
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      out.append("Some(");
      diag(out, *v);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ");
      first = false;
      diag(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.append(", ");
      first = false;
      diag_string(out, k);
      out.append(": ");
      diag(out, e);
    }
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: declare it with KOVIRA_CODEC");
  }
}

template <class T>
std::string debug(const T& v) {
  std::string out;
  diag(out, v);
  return out;
}

}  // namespace kovira::codec
