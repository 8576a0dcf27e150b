/*
 * Joins a description made at compile time with a spec object built at run time. The macros emit
 * plain kovira_read, kovira_write and kovira_diag functions that forward to the templates in
 * `detail`, and these fetch the type's spec, which is built from the macro's options on first use
 * and then shared. The position of a member or variant in its description is the link between
 * everything: specs, dispatch tables and variant indexes are all indexed by it, so their orders
 * must agree. Readers look at the kind of the next value to choose a form, and change the caller's
 * object only once the whole value has been read.
 */
#pragma once
// Describing a record or an enum once, from which its readers (text and held),
// writer, diagnostic form and array form all come. Include this only in the one
// source file that defines a type's codec:
//
//   KOVIRA_RECORD(RequestedSong, camel_case(), song, guest, note, requested_at_s, status)
//   KOVIRA_RECORD(PlayerOptions, camel_case().defaulted(&PlayerOptions::show_marquee), ...)
//   KOVIRA_UNIT_ENUM(PlayState, unit(TagCase::lower), Playing, Paused, ...)
//   KOVIRA_ENUM(MediaType, external(TagCase::camel), Cdg, Mp3, ..., Ext)
//
// A std::variant enum has one struct per variant: an empty struct for a variant
// without data, a struct with one member `value` and `static constexpr bool
// newtype = true` for a variant holding one value, or a described record for a
// variant with members (its struct name is the variant's name).
#include <array>
#include <bitset>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/tuple_size.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"

namespace kovira::codec {

enum class KeyCase : std::uint8_t { camel, snake };
// How a variant name becomes its wire tag: as it is, camelCase (first letter
// lowered), SCREAMING_SNAKE_CASE, snake_case, or all lower case.
enum class TagCase : std::uint8_t { as_is, camel, screaming_snake, snake, lower };
// Where a tag may be given by its position instead of its text.
enum class IntTags : std::uint8_t { never, held, held_array };
// How a value with variants looks on the wire. Unit and external share one path: a bare tag for a
// variant without data, otherwise {tag: data}. Adjacent is {tag_key: tag, payload_key: data}.
// Internal is {tag_key: tag, ...} with the data's own members beside the tag.
enum class EnumForm : std::uint8_t { unit, external, adjacent, internal };

// What the options say about one member, kept by position and not by member pointer. That leaves
// RecordOptions free of the record's type, so make_record_spec can be an ordinary function.
struct MemberOverride {
  std::size_t member = 0;  // position in the description
  std::string key;
  bool defaulted = false;
  bool secret = false;
  bool omit_if_none = false;
  bool key_in_errors = false;
};

namespace detail {
// The position of a member in its record's description.
template <class C, class M>
std::size_t member_position(M C::*pointer);
}  // namespace detail

// Declared ahead because RecordOptions returns it from its member templates, while it in turn
// derives from RecordOptions.
template <class C>
class RecordOptionsOf;

// A record's key case and forms, before any member is named.
class RecordOptions {
 public:
  explicit RecordOptions(KeyCase c) : key_case(c) {}
  // Another key than the one the key case gives.
  template <class C, class M>
  RecordOptionsOf<C> key(M C::*member, std::string_view key) const;
  // Absent, the member keeps the value it has in a default-made record.
  template <class C, class M>
  RecordOptionsOf<C> defaulted(M C::*member) const;
  // A token or password: the diagnostic form prints a placeholder.
  template <class C, class M>
  RecordOptionsOf<C> secret(M C::*member) const;
  // An optional member whose key is left out when it holds nothing.
  template <class C, class M>
  RecordOptionsOf<C> omit_if_none(M C::*member) const;
  // A read error inside the member's value names the member's key.
  template <class C, class M>
  RecordOptionsOf<C> key_in_errors(M C::*member) const;
  // No array form.
  RecordOptions& object_only() {
    // With this set, read_record answers an array with an invalid type error instead of reading
    // the members by position.
    object_only_ = true;
    return *this;
  }

  KeyCase key_case;
  bool object_only_ = false;
  std::vector<MemberOverride> overrides;

 protected:
  // The setters in RecordOptionsOf write through the reference this returns, so it must refer to
  // an entry kept in this object.
  MemberOverride& at(std::size_t member);
};

// The options once a member of C is named: only members of C can follow, so a
// misspelt member or one of another record does not compile.
template <class C>
class RecordOptionsOf : public RecordOptions {
 public:
  // Copies what was set before any member was named, so an object_only() early in the chain is
  // carried over.
  explicit RecordOptionsOf(const RecordOptions& base) : RecordOptions(base) {}
  template <class M>
  RecordOptionsOf& key(M C::*member, std::string_view k) {
    // The pointer is turned into a position at once. This throws std::logic_error when the member
    // is not in the record's description.
    at(detail::member_position(member)).key = std::string(k);
    return *this;
  }
  template <class M>
  RecordOptionsOf& defaulted(M C::*member) {
    at(detail::member_position(member)).defaulted = true;
    return *this;
  }
  template <class M>
  RecordOptionsOf& secret(M C::*member) {
    at(detail::member_position(member)).secret = true;
    return *this;
  }
  template <class M>
  RecordOptionsOf& omit_if_none(M C::*member) {
    at(detail::member_position(member)).omit_if_none = true;
    return *this;
  }
  template <class M>
  RecordOptionsOf& key_in_errors(M C::*member) {
    at(detail::member_position(member)).key_in_errors = true;
    return *this;
  }
  // Hides the base version, which returns RecordOptions&. Without this one, a chain would lose C
  // after object_only(), and the next option could name a member of another record.
  RecordOptionsOf& object_only() {
    object_only_ = true;
    return *this;
  }
};

// These five start the chain: C is deduced from the first member named, the options so far are
// copied into a RecordOptionsOf<C>, and the option is applied to the copy. The object they are
// called on stays as it was.
template <class C, class M>
RecordOptionsOf<C> RecordOptions::key(M C::*member, std::string_view k) const {
  return RecordOptionsOf<C>(*this).key(member, k);
}
template <class C, class M>
RecordOptionsOf<C> RecordOptions::defaulted(M C::*member) const {
  return RecordOptionsOf<C>(*this).defaulted(member);
}
template <class C, class M>
RecordOptionsOf<C> RecordOptions::secret(M C::*member) const {
  return RecordOptionsOf<C>(*this).secret(member);
}
template <class C, class M>
RecordOptionsOf<C> RecordOptions::omit_if_none(M C::*member) const {
  return RecordOptionsOf<C>(*this).omit_if_none(member);
}
template <class C, class M>
RecordOptionsOf<C> RecordOptions::key_in_errors(M C::*member) const {
  return RecordOptionsOf<C>(*this).key_in_errors(member);
}

// One member as the readers and writers see it: `name` appears in the diagnostic form, `key` on
// the wire and in messages about missing members. An object may lack the member if it is
// `optional` or `defaulted`; an array that ends early may lack it only if it is `defaulted`.
struct MemberSpec {
  std::string name;
  std::string key;
  bool optional = false;
  bool defaulted = false;
  bool secret = false;
  bool omit_if_none = false;
  bool key_in_errors = false;
};

// The members stand in description order. read_member, write_record_fields and the `seen` bits in
// read_record all use the same index, so sorting this vector would pair keys with the wrong
// members.
struct RecordSpec {
  std::string type_name;
  std::vector<MemberSpec> members;
  bool object_only = false;
  std::string expecting;  // "struct Name"
  // Gives the member's position, or a negative number for an unknown key, which read_record takes
  // as a sign to skip the value.
  int find(std::string_view key) const;
};

// `names` and `optional` run in parallel: entry i of both belongs to member i of the description.
RecordSpec make_record_spec(std::string_view type_name, std::vector<std::string> names,
                            std::vector<bool> optional, const RecordOptions& options);

class EnumOptions {
 public:
  EnumOptions(EnumForm f, TagCase c);
  EnumOptions& keys(std::string_view tag, std::string_view payload);
  // The tags in variant order, comma separated, where no case rule gives them.
  EnumOptions& tags(std::string_view csv);
  // Positions are accepted only from a buffered source. `held` allows them in every form;
  // `held_array` allows them everywhere except in the object form of an adjacently tagged enum.
  EnumOptions& int_tags(IntTags rule);

  EnumForm form;
  TagCase tag_case;
  std::string tag_key;
  std::string payload_key;
  IntTags int_tag_rule;
  std::string tags_csv;
};

// `names` and `tags` run in parallel in variant order, so index i is the variant's index, its name
// for diagnostics and its tag on the wire. The readers and writers for enums rely on this.
struct EnumSpec {
  std::string type_name;
  EnumForm form = EnumForm::unit;
  std::vector<std::string> names;
  std::vector<std::string> tags;
  std::string tag_key;
  std::string payload_key;
  IntTags int_tags = IntTags::never;
  std::string tag_list;  // "`a`, `b`, `c`"
  // Gives the variant's position, or a negative number for an unknown tag, which tag_from_text
  // turns into an error listing the known tags.
  int find(std::string_view tag) const;
};

EnumSpec make_enum_spec(std::string_view type_name, std::string_view names_csv,
                        const EnumOptions& options);
// Counts the names in a stringized macro argument list: "Cdg, Mp3, Ext" has two commas and gives
// 3, an empty list gives 0. It is constexpr so that KOVIRA_ENUM can compare the count with the
// number of alternatives in a static_assert.
constexpr std::size_t count_names(std::string_view csv) {
  std::size_t n = csv.empty() ? 0 : 1;
  for (char c : csv)
    if (c == ',') ++n;
  return n;
}
std::string snake_to_camel(std::string_view s);
std::string apply_tag_case(std::string_view name, TagCase c);

// Short names for the options in a KOVIRA_RECORD or KOVIRA_ENUM line.
namespace opts {
using codec::IntTags;
using codec::TagCase;
// These helpers have a namespace of their own because the macros open it only inside the lambda
// that evaluates OPTIONS. Names as short as `unit` or `internal` therefore do not leak into the
// scope where a type is described.
inline RecordOptions camel_case() {
  return RecordOptions(KeyCase::camel);
}
inline RecordOptions snake_case() {
  return RecordOptions(KeyCase::snake);
}
inline EnumOptions unit(TagCase c = TagCase::as_is) {
  return EnumOptions(EnumForm::unit, c);
}
inline EnumOptions external(TagCase c = TagCase::as_is) {
  return EnumOptions(EnumForm::external, c);
}
inline EnumOptions adjacent(TagCase c = TagCase::as_is) {
  return EnumOptions(EnumForm::adjacent, c);
}
inline EnumOptions internal(TagCase c = TagCase::as_is) {
  return EnumOptions(EnumForm::internal, c);
}
}  // namespace opts

namespace detail {

namespace bd = boost::describe;
namespace mp = boost::mp11;

// The public members from the Boost.Describe description, as a type list. Every loop over members
// goes through this list, which is what keeps their indexes in step.
template <class T>
using members_of = bd::describe_members<T, bd::mod_public>;

template <class C, class M>
std::size_t member_position(M C::*pointer) {
  // `found` starts at the number of members, which no position can reach, so that value still
  // means "not found" after the loop.
  std::size_t i = 0, found = mp::mp_size<members_of<C>>::value;
  mp::mp_for_each<members_of<C>>([&](auto d) {
    // Pointers to members of different types cannot be compared, so the comparison is compiled
    // only where the types agree. `d.pointer` is a constant, hence the removal of const before the
    // types are compared.
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M C::*>) {
      if (d.pointer == pointer) found = i;
    }
    // Counts members of every type, not just those compared, since the result is a position in the
    // whole description.
    ++i;
  });
  // Options are evaluated while the spec is being built, so this surfaces on the first use of the
  // record's spec and not at compile time.
  if (found == mp::mp_size<members_of<C>>::value)
    throw std::logic_error("an option names a member that is not described");
  return found;
}

// Every member of an aggregate is in its description.
template <class T>
constexpr bool describes_every_member() {
  // Boost.PFR counts the fields of the aggregate itself, independently of the description. A
  // struct with four fields of which three are described gives 4 == 3, and the static_assert in
  // KOVIRA_RECORD stops the build.
  return boost::pfr::tuple_size_v<T> == mp::mp_size<members_of<T>>::value;
}

// Walks the description once and hands over names and optional flags in that order. Whether a
// member is optional comes from its type, so no option has to state it.
template <class T>
RecordSpec build_record_spec(std::string_view type_name, const RecordOptions& options) {
  std::vector<std::string> names;
  std::vector<bool> optional;
  mp::mp_for_each<members_of<T>>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    names.emplace_back(D::name);
    optional.push_back(is_optional<M>::value);
  });
  return make_record_spec(type_name, std::move(names), std::move(optional), options);
}

// Chosen when the options have named a member. It checks that they belong to this record; without
// the check, positions found in C would be applied to the members of T.
template <class T, class C>
RecordSpec build_record_spec(std::string_view type_name, const RecordOptionsOf<C>& options) {
  static_assert(std::is_same_v<T, C>, "the options name members of another record");
  // The cast to the base selects the other overload; without it this function would call itself.
  return build_record_spec<T>(type_name, static_cast<const RecordOptions&>(options));
}

// The null pointer is never followed. It only carries the type, so that argument-dependent lookup
// finds the kovira_record_spec which the macro defined beside T.
template <class T>
const RecordSpec& record_spec() {
  return kovira_record_spec(static_cast<T*>(nullptr));
}

// The member is fixed by the template argument D, which gives every member a function of the same
// signature that a table can hold.
template <class S, class T, class D>
Result<void> read_one_member(S& src, T& v) {
  return read(src, v.*D::pointer);
}

// Bridges from a position known only at run time to a member known at compile time: it calls entry
// i of a table holding one reader per member. `i` must be a valid member position, as there is no
// bounds check.
template <class S, class T>
Result<void> read_member(S& src, T& v, std::size_t i) {
  using Ds = members_of<T>;
  using Fn = Result<void> (*)(S&, T&);
  // Built once for each pair of source and record type, in the same order as the spec's members.
  static const auto table = [] {
    std::array<Fn, mp::mp_size<Ds>::value> t{};
    std::size_t k = 0;
    mp::mp_for_each<Ds>([&](auto d) { t[k++] = &read_one_member<S, T, decltype(d)>; });
    return t;
  }();
  Result<void> r = table[i](src, v);
  const MemberSpec& m = record_spec<T>().members[i];
  if (r || !m.key_in_errors) return r;
  ReadError e = r.error();
  // Only errors about the value itself gain the key, for example "... in `song`". Other kinds,
  // such as a missing or repeated key, pass through unchanged. Nested records that both ask for
  // this each append their own key, the innermost first.
  if (e.kind == ErrorKind::WrongType || e.kind == ErrorKind::OutOfRange ||
      e.kind == ErrorKind::BadUuid)
    e.message += " in `" + m.key + "`";
  return e;
}

// A buffered source knows the length of its array and can report it. A text source has only seen
// that another element follows, so there it is a syntax error.
template <class S>
ReadError trailing_elements(S& src) {
  if constexpr (S::buffered) {
    return src.error(ErrorKind::WrongLength, "invalid length " + std::to_string(src.array_size()) +
                                                 ", expected fewer elements in array");
  } else {
    return src.error(ErrorKind::Syntax, "trailing characters");
  }
}

// Reads an object by key or an array by position. Everything goes into `tmp`, which is moved to
// `out` only at the end, so a failed read leaves `out` as it was. Members that are not in the
// input keep the values of a default-made T.
template <class S, class T>
Result<void> read_record(S& src, T& out) {
  const RecordSpec& spec = record_spec<T>();
  constexpr std::size_t n = mp::mp_size<members_of<T>>::value;
  // Matches the width of `seen` below; a larger record would need a wider bitset.
  static_assert(n <= 64, "records hold at most 64 members");
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  T tmp{};
  if (k == Kind::Object) {
    KOVIRA_TRY(src.begin_object());
    std::bitset<64> seen;
    std::string_view key;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      int i = spec.find(key);
      if (i < 0) {
        // The value of an unknown key still has to be consumed, or the next call of next_key would
        // start in the middle of the member.
        KOVIRA_TRY(src.skip());
        continue;
      }
      // Tested before the value is read, so a second value never replaces the first. Only known
      // keys are tested; an unknown one may repeat.
      if (seen[static_cast<std::size_t>(i)])
        return src.error(ErrorKind::RepeatedKey, "duplicate field `" + std::string(key) + "`");
      seen.set(static_cast<std::size_t>(i));
      KOVIRA_TRY(read_member(src, tmp, static_cast<std::size_t>(i)));
    }
    // Runs in description order, so when several members are missing the error names the first one
    // described, whatever order the input used.
    for (std::size_t i = 0; i < n; ++i) {
      const MemberSpec& m = spec.members[i];
      if (!seen[i] && !m.optional && !m.defaulted)
        return src.error(ErrorKind::MissingKey, "missing field `" + m.key + "`");
    }
    out = std::move(tmp);
    return {};
  }
  if (k == Kind::Array && !spec.object_only) {
    KOVIRA_TRY(src.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_element());
      if (!more) {
        // The array ended: members with a default take it, the first other one fails.
        for (std::size_t j = i; j < n; ++j) {
          // Being optional does not help here, unlike in the object form. With three members and
          // the input [a, b], i is 2; if member 2 has no default, the message says "invalid length
          // 2, expected struct Name with 3 elements".
          if (spec.members[j].defaulted) continue;
          return src.error(ErrorKind::WrongLength, "invalid length " + std::to_string(j) +
                                                       ", expected " + spec.expecting + " with " +
                                                       std::to_string(n) + " elements");
        }
        out = std::move(tmp);
        return {};
      }
      KOVIRA_TRY(read_member(src, tmp, i));
    }
    // Asks once more after the last member. This consumes the end of the array, and a true answer
    // means there are more elements than members.
    KOVIRA_TRY_ASSIGN(bool extra, src.next_element());
    if (extra) return trailing_elements(src);
    out = std::move(tmp);
    return {};
  }
  return invalid_type(src, spec.expecting);
}

// Writes the members without the braces, so that a tagged enum can put its tag in the same object
// before them.
template <class T>
void write_record_fields(Writer& w, const T& v) {
  const RecordSpec& spec = record_spec<T>();
  std::size_t i = 0;
  mp::mp_for_each<members_of<T>>([&](auto d) {
    using D = decltype(d);
    const auto& m = v.*D::pointer;
    // The index moves on before the early return below. Were it advanced only after a write, an
    // omitted member would shift all later keys by one.
    const MemberSpec& ms = spec.members[i++];
    if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
      // The return leaves only the lambda, so the loop goes on with the next member. The test sits
      // behind `if constexpr` because `!m` need not compile for other types.
      if (ms.omit_if_none && !m) return;
    }
    w.key(ms.key);
    write(w, m);
  });
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_record_fields(w, v);
  w.end_object();
}

// Produces text such as `Name { a: 1, b: *** }`, or just `Name` for a record without members. It
// shows member names, not wire keys, and leaves out nothing, not even members the writer would
// omit.
template <class T>
void diag_record(std::string& out, const T& v) {
  const RecordSpec& spec = record_spec<T>();
  out.append(spec.type_name);
  if (spec.members.empty()) return;
  out.append(" { ");
  std::size_t i = 0;
  mp::mp_for_each<members_of<T>>([&](auto d) {
    using D = decltype(d);
    const MemberSpec& ms = spec.members[i];
    if (i++ > 0) out.append(", ");
    out.append(ms.name);
    out.append(": ");
    const auto& m = v.*D::pointer;
    // For a secret member, diag is not called at all, so no part of the value reaches the output.
    if (!ms.secret) {
      diag(out, m);
    } else if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
      // Whether a secret is there is no secret; its text is.
      out.append(m ? "Some(***)" : "None");
    } else {
      out.append("***");
    }
  });
  out.append(" }");
}

// ---------------------------------------------------------------------------
// Enums

enum class Shape : std::uint8_t { unit, newtype, fields };

// The newtype marker is looked for first; without it, a struct that has data counts as a variant
// with members. The marker's presence is what matters, as its value is not read.
template <class A>
constexpr Shape shape_of() {
  if constexpr (requires { A::newtype; })
    return Shape::newtype;
  else if constexpr (std::is_empty_v<A>)
    return Shape::unit;
  else
    return Shape::fields;
}

template <class E>
const EnumSpec& enum_spec() {
  return kovira_enum_spec(static_cast<E*>(nullptr));
}

template <class E>
constexpr std::size_t variant_count() {
  if constexpr (std::is_enum_v<E>)
    return mp::mp_size<bd::describe_enumerators<E>>::value;
  else
    return std::variant_size_v<std_variant_t<E>>;
}

// The type of a std::variant enum's alternative I.
template <std::size_t I, class E>
using alternative_t = std::variant_alternative_t<I, std_variant_t<E>>;

template <class E>
std::size_t index_of(const E& v) {
  // For an enum class the value itself is the position, which holds because KOVIRA_UNIT_ENUM
  // requires the enumerators to be 0, 1, 2, ... in order.
  if constexpr (std::is_enum_v<E>)
    return static_cast<std::size_t>(v);
  else
    return v.index();
}

template <class E>
Shape shape_at(std::size_t i) {
  if constexpr (std::is_enum_v<E>) {
    (void)i;
    return Shape::unit;
  } else {
    // shape_of needs the alternative's type at compile time, so the answers for all alternatives
    // are stored once and looked up by the run-time index.
    static const auto table = [] {
      std::array<Shape, variant_count<E>()> t{};
      mp::mp_for_each<mp::mp_iota_c<variant_count<E>()>>(
          [&](auto I) { t[I] = shape_of<alternative_t<I, E>>(); });
      return t;
    }();
    return table[i];
  }
}

// Sets `v` to the variant without data at position i.
template <class E>
void set_unit(E& v, std::size_t i) {
  if constexpr (std::is_enum_v<E>) {
    v = static_cast<E>(i);
  } else {
    using Fn = void (*)(E&);
    // One setter per alternative, each making a default value. The table is filled for every
    // alternative and not only those without data, so all of them must be default-constructible.
    // The caller makes sure that position i is a variant without data.
    static const auto table = [] {
      std::array<Fn, variant_count<E>()> t{};
      mp::mp_for_each<mp::mp_iota_c<variant_count<E>()>>([&](auto I) {
        using IC = decltype(I);
        t[I] = [](E& e) { e.template emplace<IC::value>(); };
      });
      return t;
    }();
    table[i](v);
  }
}

// Reads the data of the variant at position i from the source into `v`.
template <class S, class E>
Result<void> read_variant_data(S& src, E& v, std::size_t i) {
  using Fn = Result<void> (*)(S&, E&);
  static const auto table = [] {
    std::array<Fn, variant_count<E>()> t{};
    mp::mp_for_each<mp::mp_iota_c<variant_count<E>()>>([&](auto I) {
      using IC = decltype(I);
      t[I] = [](S& s, E& e) -> Result<void> {
        using A = alternative_t<IC::value, E>;
        // The data is read into a separate `a` and put into the variant only after success, so a
        // failed read leaves `e` holding what it held before. A variant without data consumes
        // nothing from the source.
        A a{};
        if constexpr (shape_of<A>() == Shape::newtype) {
          KOVIRA_TRY(read(s, a.value));
        } else if constexpr (shape_of<A>() == Shape::fields) {
          KOVIRA_TRY(read(s, a));
        }
        e.template emplace<IC::value>(std::move(a));
        return {};
      };
    });
    return t;
  }();
  return table[i](src, v);
}

// A variant whose data is missing: fine for one without data, or whose data is optional.
template <class E>
bool set_absent_data(E& v, std::size_t i) {
  if constexpr (std::is_enum_v<E>) {
    v = static_cast<E>(i);
    return true;
  } else {
    using Fn = bool (*)(E&);
    // The result says whether the variant can stand without data. On false, `e` is untouched and
    // the caller reports the missing payload. A newtype variant qualifies only if its value is
    // optional, and then gets a default-made value; one with members never does, even if all of
    // them have defaults.
    static const auto table = [] {
      std::array<Fn, variant_count<E>()> t{};
      mp::mp_for_each<mp::mp_iota_c<variant_count<E>()>>([&](auto I) {
        using IC = decltype(I);
        t[I] = [](E& e) -> bool {
          using A = alternative_t<IC::value, E>;
          if constexpr (shape_of<A>() == Shape::unit) {
            e.template emplace<IC::value>();
            return true;
          } else if constexpr (shape_of<A>() == Shape::newtype) {
            if constexpr (is_optional<decltype(A::value)>::value) {
              e.template emplace<IC::value>();
              return true;
            }
          }
          return false;
        };
      });
      return t;
    }();
    return table[i](v);
  }
}

// The wording follows the number of tags: "expected `a`" when there is one, "expected one of `a`,
// `b`" when there are more.
template <class S>
ReadError unknown_tag(S& src, const EnumSpec& spec, std::string_view tag) {
  std::string msg = "unknown variant `" + std::string(tag) + "`, expected ";
  if (spec.tags.size() == 1) {
    msg += spec.tag_list;
  } else {
    msg += "one of " + spec.tag_list;
  }
  return src.error(ErrorKind::UnknownTag, std::move(msg));
}

template <class S>
Result<std::size_t> tag_from_text(S& src, const EnumSpec& spec, std::string_view tag) {
  int i = spec.find(tag);
  if (i < 0) return unknown_tag(src, spec, tag);
  return static_cast<std::size_t>(i);
}

template <class S>
Result<std::size_t> tag_from_position(S& src, const EnumSpec& spec) {
  // With three variants, 2 is accepted, while 3 gives "invalid value: integer `3`, expected
  // variant index 0 <= i < 3". Comparing before the cast keeps a huge unsigned number from being
  // narrowed into a valid position.
  KOVIRA_TRY_ASSIGN(json::Number n, src.read_number());
  const std::string bound = "variant index 0 <= i < " + std::to_string(spec.tags.size());
  if (n.type == json::Number::Type::UInt) {
    if (n.uint < spec.tags.size()) return static_cast<std::size_t>(n.uint);
    return src.error(ErrorKind::OutOfRange,
                     "invalid value: integer `" + std::to_string(n.uint) + "`, expected " + bound);
  }
  // A negative or fractional number is no position at all.
  std::string found;
  // The JSON writer formats the number, so the message shows it as this library would write it.
  json::Writer w(found);
  if (n.type == json::Number::Type::Int) {
    w.sint(n.sint);
    return src.error(ErrorKind::WrongType,
                     "invalid type: integer `" + found + "`, expected variant identifier");
  }
  w.real(n.real);
  return src.error(ErrorKind::WrongType,
                   "invalid type: floating point `" + found + "`, expected variant identifier");
}

// Null, or (read from a held value, where allowed) an empty object.
template <class S>
Result<void> read_unit_data(S& src, bool empty_object_ok, std::string_view expected) {
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  if (k == Kind::Null) return src.read_null();
  if constexpr (S::buffered) {
    if (k == Kind::Object && empty_object_ok) {
      KOVIRA_TRY(src.begin_object());
      std::string_view key;
      KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
      // A false answer from next_key has also consumed the end of the object, so the source now
      // stands behind the {}.
      if (!more) return {};
      return src.error(ErrorKind::WrongType,
                       "invalid type: map, expected " + std::string(expected));
    }
  }
  return invalid_type(src, expected);
}

// A tag: its text, a one-key object {tag: null} where `object_ok`, or its position
// where `int_ok`.
template <class S>
Result<std::size_t> read_tag(S& src, const EnumSpec& spec, bool object_ok, bool int_ok) {
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  if (k == Kind::String) {
    KOVIRA_TRY_ASSIGN(std::string_view tag, src.read_string());
    return tag_from_text(src, spec, tag);
  }
  if (k == Kind::Number && int_ok) return tag_from_position(src, spec);
  if (k == Kind::Object && object_ok) {
    KOVIRA_TRY(src.begin_object());
    std::string_view key;
    KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
    if (!more)
      return src.error(ErrorKind::WrongType, "invalid value: map, expected map with a single key");
    KOVIRA_TRY_ASSIGN(std::size_t i, tag_from_text(src, spec, key));
    // The value has to be read before the next key can be asked for; it must be null, or {} from a
    // buffered source.
    KOVIRA_TRY(read_unit_data(src, true, "unit variant"));
    // Confirms that the object ends after its one member; any second key is an error, even a
    // repeat of the first.
    KOVIRA_TRY_ASSIGN(bool extra, src.next_key(key));
    if (extra)
      return src.error(ErrorKind::WrongType, "invalid value: map, expected map with a single key");
    return i;
  }
  return invalid_type(src, object_ok ? "string or map" : "variant identifier");
}

// Reads the data of the variant at position i into `v`: null (or, where
// `empty_object_ok`, {} on the buffered road) for a variant without data.
template <class S, class E>
Result<void> read_data_at(S& src, E& v, std::size_t i, bool empty_object_ok) {
  if (shape_at<E>(i) == Shape::unit) {
    const EnumSpec& spec = enum_spec<E>();
    // A payload beside a tag names the variant that takes none.
    const std::string expected = spec.form == EnumForm::adjacent
                                     ? "unit variant " + spec.type_name + "::" + spec.names[i]
                                     : std::string("unit variant");
    KOVIRA_TRY(read_unit_data(src, empty_object_ok, expected));
    set_unit(v, i);
    return {};
  }
  // An enum class has only variants without data and has already returned above. The condition
  // keeps read_variant_data, which needs a std::variant, from being compiled for it.
  if constexpr (!std::is_enum_v<E>) return read_variant_data(src, v, i);
  return {};
}

// Reads a bare tag or a one-key object {tag: data}. The object is accepted for a variant without
// data too, if its value is null, or {} from a buffered source. A bare tag for a variant that
// needs data is an error, even if that data is optional.
template <class S, class E>
Result<void> read_unit_or_external(S& src, E& out) {
  const EnumSpec& spec = enum_spec<E>();
  const bool int_ok = S::buffered && spec.int_tags != IntTags::never;
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  auto needs_data = [&](std::size_t i) {
    return src.error(ErrorKind::WrongType,
                     std::string("invalid type: unit variant, expected ") +
                         (shape_at<E>(i) == Shape::newtype ? "newtype variant" : "struct variant"));
  };
  if (k == Kind::String || (k == Kind::Number && int_ok)) {
    std::size_t i = 0;
    if (k == Kind::String) {
      KOVIRA_TRY_ASSIGN(std::string_view tag, src.read_string());
      KOVIRA_TRY_ASSIGN(i, tag_from_text(src, spec, tag));
    } else {
      KOVIRA_TRY_ASSIGN(i, tag_from_position(src, spec));
    }
    if (shape_at<E>(i) != Shape::unit) return needs_data(i);
    set_unit(out, i);
    return {};
  }
  if (k == Kind::Object) {
    KOVIRA_TRY(src.begin_object());
    std::string_view key;
    KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
    if (!more)
      return src.error(ErrorKind::WrongType, "invalid value: map, expected map with a single key");
    KOVIRA_TRY_ASSIGN(std::size_t i, tag_from_text(src, spec, key));
    E tmp{};
    KOVIRA_TRY(read_data_at(src, tmp, i, true));
    // The single-key rule can be checked only after the data is consumed. The result stays in
    // `tmp` until then, so {a: 1, b: 2} fails without changing `out`.
    KOVIRA_TRY_ASSIGN(bool extra, src.next_key(key));
    if (extra)
      return src.error(ErrorKind::WrongType, "invalid value: map, expected map with a single key");
    out = std::move(tmp);
    return {};
  }
  return invalid_type(src, "string or map");
}

// Reads {tag, payload} in either key order, or the array [tag, payload]. The payload cannot be
// decoded before the variant is known, so one that comes first is held until the tag arrives.
template <class S, class E>
Result<void> read_adjacent(S& src, E& out) {
  const EnumSpec& spec = enum_spec<E>();
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  E tmp{};
  if (k == Kind::Object) {
    // Stricter than in the array branch below: `held_array` does not allow a position as the tag
    // here.
    const bool int_ok = S::buffered && spec.int_tags == IntTags::held;
    KOVIRA_TRY(src.begin_object());
    std::optional<std::size_t> tag;
    bool have_payload = false;
    std::optional<Value> held_payload;
    std::string_view key;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      if (key == spec.tag_key) {
        if (tag) return src.error(ErrorKind::RepeatedKey, "duplicate field `" + spec.tag_key + "`");
        KOVIRA_TRY_ASSIGN(std::size_t i, read_tag(src, spec, true, int_ok));
        tag = i;
        // The payload came before the tag: decode the held copy now. If the tag came first, this
        // is empty and the payload is read straight from the source when its key turns up.
        if (held_payload) {
          HeldSource inner(*held_payload);
          KOVIRA_TRY(read_data_at(inner, tmp, i, false));
        }
      } else if (key == spec.payload_key) {
        if (have_payload)
          return src.error(ErrorKind::RepeatedKey, "duplicate field `" + spec.payload_key + "`");
        // Kept apart from `held_payload`, which stays empty when the payload is read directly. The
        // repeated key test and the missing payload test need to know about both cases.
        have_payload = true;
        if (tag) {
          KOVIRA_TRY(read_data_at(src, tmp, *tag, false));
        } else {
          KOVIRA_TRY_ASSIGN(held_payload, src.capture());
        }
      } else {
        KOVIRA_TRY(src.skip());
      }
    }
    if (!tag) return src.error(ErrorKind::MissingKey, "missing field `" + spec.tag_key + "`");
    // set_absent_data also sets `tmp` when it succeeds, so this condition does work as well as
    // testing. It runs only if no payload was seen; otherwise it would overwrite the data already
    // read.
    if (!have_payload && !set_absent_data(tmp, *tag))
      return src.error(ErrorKind::MissingKey, "missing field `" + spec.payload_key + "`");
    out = std::move(tmp);
    return {};
  }
  if (k == Kind::Array) {
    const bool int_ok = S::buffered && spec.int_tags != IntTags::never;
    KOVIRA_TRY(src.begin_array());
    const std::string expecting = "adjacently tagged enum " + spec.type_name;
    KOVIRA_TRY_ASSIGN(bool has_tag, src.next_element());
    if (!has_tag)
      return src.error(ErrorKind::WrongLength, "invalid length 0, expected " + expecting);
    // In the array form the tag is an identifier: its text, or its position.
    KOVIRA_TRY_ASSIGN(std::size_t i, read_tag(src, spec, false, int_ok));
    // The payload is required here even for a variant without data: [tag, null] is read, while
    // [tag] alone fails with "invalid length 1".
    KOVIRA_TRY_ASSIGN(bool has_payload, src.next_element());
    if (!has_payload)
      return src.error(ErrorKind::WrongLength, "invalid length 1, expected " + expecting);
    KOVIRA_TRY(read_data_at(src, tmp, i, false));
    KOVIRA_TRY_ASSIGN(bool extra, src.next_element());
    if (extra) return trailing_elements(src);
    out = std::move(tmp);
    return {};
  }
  return invalid_type(src, "adjacently tagged enum " + spec.type_name);
}

// Separates the tag from the rest of the object or array, then reads the rest as the variant's
// data. The rest is held first because in an object the tag may come after the members that depend
// on it.
template <class S, class E>
Result<void> read_internal(S& src, E& out) {
  const EnumSpec& spec = enum_spec<E>();
  const bool int_ok = S::buffered && spec.int_tags != IntTags::never;
  KOVIRA_TRY_ASSIGN(Kind k, src.peek());
  // Taken before the object or array is opened, so the held remainder carries the position where
  // the whole value starts.
  const auto [line, column] = src.position();
  E tmp{};
  if (k == Kind::Object) {
    KOVIRA_TRY(src.begin_object());
    std::optional<std::size_t> tag;
    Value rest = Value::make_object();
    rest.line = line;
    rest.column = column;
    std::string_view key;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      if (key == spec.tag_key) {
        if (tag) return src.error(ErrorKind::RepeatedKey, "duplicate field `" + spec.tag_key + "`");
        KOVIRA_TRY_ASSIGN(std::size_t i, read_tag(src, spec, false, int_ok));
        tag = i;
      } else {
        // `key` is only a view into what the source supplied, so the name is copied before capture
        // moves the source on.
        std::string name(key);
        KOVIRA_TRY_ASSIGN(Value v, src.capture());
        // Repeated keys are all kept, which lets the record reader find and report a duplicate
        // when it goes through the held object.
        rest.object().emplace_back(std::move(name), std::move(v));
      }
    }
    if (!tag) return src.error(ErrorKind::MissingKey, "missing field `" + spec.tag_key + "`");
    // For a variant without data the other members were collected but are ignored. The array form
    // below is stricter and refuses extra elements.
    if (shape_at<E>(*tag) == Shape::unit) {
      set_unit(tmp, *tag);
    } else if constexpr (!std::is_enum_v<E>) {
      HeldSource inner(rest);
      KOVIRA_TRY(read_variant_data(inner, tmp, *tag));
    }
    out = std::move(tmp);
    return {};
  }
  if (k == Kind::Array) {
    KOVIRA_TRY(src.begin_array());
    KOVIRA_TRY_ASSIGN(bool has_tag, src.next_element());
    if (!has_tag) return src.error(ErrorKind::MissingKey, "missing field `" + spec.tag_key + "`");
    KOVIRA_TRY_ASSIGN(std::size_t i, read_tag(src, spec, false, int_ok));
    Value rest = Value::make_array();
    rest.line = line;
    rest.column = column;
    while (true) {
      KOVIRA_TRY_ASSIGN(bool more, src.next_element());
      if (!more) break;
      KOVIRA_TRY_ASSIGN(Value v, src.capture());
      rest.array().push_back(std::move(v));
    }
    if (shape_at<E>(i) == Shape::unit) {
      // The tag was taken off before counting, hence the + 1: [tag, 1, 2] leaves two elements and
      // reports "invalid length 3".
      if (!rest.array().empty())
        return src.error(ErrorKind::WrongLength, "invalid length " +
                                                     std::to_string(rest.array().size() + 1) +
                                                     ", expected 1 element in sequence");
      set_unit(tmp, i);
    } else if constexpr (!std::is_enum_v<E>) {
      // The record's array form sees only the elements after the tag, so its first member is
      // matched with the second element of the input.
      HeldSource inner(rest);
      KOVIRA_TRY(read_variant_data(inner, tmp, i));
    }
    out = std::move(tmp);
    return {};
  }
  return invalid_type(src, "internally tagged enum " + spec.type_name);
}

// The form is a run-time value in the spec, so all three readers are compiled for every enum and
// one is chosen here. The last return only satisfies the signature, as each form returns from its
// own case.
template <class S, class E>
Result<void> read_enum(S& src, E& out) {
  switch (enum_spec<E>().form) {
    case EnumForm::unit:
    case EnumForm::external:
      return read_unit_or_external(src, out);
    case EnumForm::adjacent:
      return read_adjacent(src, out);
    case EnumForm::internal:
      return read_internal(src, out);
  }
  return {};
}

// Writes the data of variant `v` (nothing for a variant without data).
template <class E>
void write_variant_data(Writer& w, const E& v, bool as_fields) {
  // `as_fields` is true when the caller has an object open and wants the data's members in it, and
  // false when the data is to be one complete value.
  if constexpr (!std::is_enum_v<E>) {
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          if constexpr (shape_of<A>() == Shape::newtype) {
            // Inside an internally tagged enum the value's own members follow the
            // tag; only records and tagged enums have members to give.
            if constexpr (requires { kovira_write_fields(w, a.value); }) {
              if (as_fields) {
                kovira_write_fields(w, a.value);
                return;
              }
            }
            write(w, a.value);
          } else if constexpr (shape_of<A>() == Shape::fields) {
            if (as_fields) {
              kovira_write_fields(w, a);
            } else {
              write(w, a);
            }
          }
        },
        v);
  }
}

// Writes the tag and the data into an object that the caller has opened and will close. For the
// adjacent form the payload key is left out when the variant has no data, which read_adjacent
// accepts.
template <class E>
void write_enum_fields(Writer& w, const E& v) {
  const EnumSpec& spec = enum_spec<E>();
  const std::size_t i = index_of(v);
  w.key(spec.tag_key);
  w.string(spec.tags[i]);
  if (spec.form == EnumForm::internal) {
    write_variant_data(w, v, true);
  } else if (shape_at<E>(i) != Shape::unit) {
    w.key(spec.payload_key);
    write_variant_data(w, v, false);
  }
}

// An adjacently tagged value's object with its payload written by `payload(w)` in
// place of the value's own data.
template <class E, class F>
void write_adjacent_with(Writer& w, const E& v, F&& payload) {
  const EnumSpec& spec = enum_spec<E>();
  w.begin_object();
  w.key(spec.tag_key);
  w.string(spec.tags[index_of(v)]);
  w.key(spec.payload_key);
  // The key is already written, so the callback must write exactly one value. It is called for
  // every variant, including those without data, for which write_enum would leave out the payload.
  payload(w);
  w.end_object();
}

template <class E>
void write_enum(Writer& w, const E& v) {
  const EnumSpec& spec = enum_spec<E>();
  const std::size_t i = index_of(v);
  // Mirrors read_enum. In the first two forms a variant without data becomes its bare tag and any
  // other {tag: data}; the other two forms share write_enum_fields, which tells them apart.
  switch (spec.form) {
    case EnumForm::unit:
    case EnumForm::external:
      if (shape_at<E>(i) == Shape::unit) {
        w.string(spec.tags[i]);
      } else {
        w.begin_object();
        w.key(spec.tags[i]);
        write_variant_data(w, v, false);
        w.end_object();
      }
      return;
    case EnumForm::adjacent:
    case EnumForm::internal:
      w.begin_object();
      write_enum_fields(w, v);
      w.end_object();
      return;
  }
}

template <class E>
void diag_enum(std::string& out, const E& v) {
  const EnumSpec& spec = enum_spec<E>();
  const std::size_t i = index_of(v);
  if constexpr (std::is_enum_v<E>) {
    out.append(spec.names[i]);
  } else {
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          // Names are used here, not wire tags. A newtype variant prints as `Name(value)`. A
          // variant with members prints as a record, whose type name is the variant's name, so
          // adding spec.names[i] would show it twice.
          if constexpr (shape_of<A>() == Shape::unit) {
            out.append(spec.names[i]);
          } else if constexpr (shape_of<A>() == Shape::newtype) {
            out.append(spec.names[i]);
            out.push_back('(');
            diag(out, a.value);
            out.push_back(')');
          } else {
            diag(out, a);
          }
        },
        v);
  }
}

// index_of and set_unit cast between an enumerator and its position, which is right only if the
// two are equal. An enum that starts at 1 compares 1 with 0 on the first step and gives false, and
// the static_assert in KOVIRA_UNIT_ENUM stops the build.
template <class E>
constexpr bool enumerators_are_positions() {
  bool ok = true;
  std::size_t i = 0;
  mp::mp_for_each<bd::describe_enumerators<E>>([&](auto d) {
    if (static_cast<std::size_t>(d.value) != i++) ok = false;
  });
  return ok;
}

}  // namespace detail
}  // namespace kovira::codec

// Ordinary functions, not templates or inline ones, so other source files can call them from a
// declaration alone. Expanding this for the same type in two source files would define them twice.
// The source types are spelled out, which compiles the reader templates here for text and for held
// values.
#define KOVIRA_DETAIL_CODEC_FUNCTIONS(T, READ, WRITE, WRITE_FIELDS, DIAG)         \
  ::kovira::json::Result<void> kovira_read(::kovira::json::TextSource& s, T& v) { \
    return ::kovira::codec::detail::READ(s, v);                                   \
  }                                                                               \
  ::kovira::json::Result<void> kovira_read(::kovira::json::HeldSource& s, T& v) { \
    return ::kovira::codec::detail::READ(s, v);                                   \
  }                                                                               \
  void kovira_write(::kovira::json::Writer& w, const T& v) {                      \
    ::kovira::codec::detail::WRITE(w, v);                                         \
  }                                                                               \
  void kovira_write_fields(::kovira::json::Writer& w, const T& v) {               \
    ::kovira::codec::detail::WRITE_FIELDS(w, v);                                  \
  }                                                                               \
  void kovira_diag(std::string& out, const T& v) {                                \
    ::kovira::codec::detail::DIAG(out, v);                                        \
  }

// Describes a record (in its namespace, in the one source file of its codec) and
// defines its codec. OPTIONS: camel_case() or snake_case(), with .key(), .defaulted(),
// .secret(), .omit_if_none(), .key_in_errors() (each naming a member by its pointer,
// &T::member) and .object_only(). Every member of T must be described.
#define KOVIRA_RECORD(T, OPTIONS, ...)                                                \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                         \
  static_assert(::kovira::codec::detail::describes_every_member<T>(),                 \
                #T ": the description leaves out a member");                          \
  [[maybe_unused]] static const ::kovira::codec::RecordSpec& kovira_record_spec(T*) { \
    static const ::kovira::codec::RecordSpec spec =                                   \
        ::kovira::codec::detail::build_record_spec<T>(#T, [] {                        \
          using namespace ::kovira::codec::opts;                                      \
          return OPTIONS;                                                             \
        }());                                                                         \
    return spec;                                                                      \
  }                                                                                   \
  KOVIRA_DETAIL_CODEC_FUNCTIONS(T, read_record, write_record, write_record_fields, diag_record)

// Describes an enum class whose enumerators are 0, 1, 2, ... in this order.
#define KOVIRA_UNIT_ENUM(E, OPTIONS, ...)                                \
  BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)                                    \
  static_assert(::kovira::codec::detail::enumerators_are_positions<E>(), \
                #E ": enumerators must be 0, 1, 2, ... in order");       \
  KOVIRA_DETAIL_ENUM_SPEC(E, OPTIONS, __VA_ARGS__)                       \
  KOVIRA_DETAIL_CODEC_FUNCTIONS(E, read_enum, write_enum, write_enum_fields, diag_enum)

// Describes a std::variant enum: the variant names in alternative order.
#define KOVIRA_ENUM(E, OPTIONS, ...)                                                  \
  static_assert(::kovira::codec::count_names(#__VA_ARGS__) ==                         \
                    std::variant_size_v<::kovira::codec::std_variant_t<E>>,           \
                #E ": one name per alternative");                                     \
  KOVIRA_DETAIL_ENUM_SPEC(E, OPTIONS, __VA_ARGS__)                                    \
  KOVIRA_DETAIL_CODEC_FUNCTIONS(E, read_enum, write_enum, write_enum_fields, diag_enum)

// The variant names are stringized into one comma-separated text, which make_enum_spec receives
// with the type's name. The spec is a function-local static, so it is built on the first call and
// every later call gets the same object. The lambda returns by value, so options chained on a
// temporary are copied before that temporary ends.
#define KOVIRA_DETAIL_ENUM_SPEC(E, OPTIONS, ...)                                  \
  [[maybe_unused]] static const ::kovira::codec::EnumSpec& kovira_enum_spec(E*) { \
    static const ::kovira::codec::EnumSpec spec =                                 \
        ::kovira::codec::make_enum_spec(#E, #__VA_ARGS__, [] {                    \
          using namespace ::kovira::codec::opts;                                  \
          return OPTIONS;                                                         \
        }());                                                                     \
    return spec;                                                                  \
  }
