// The generic codec rules, on small test records of every member and enum kind.
#include "kovira/codec/codec.hpp"
#include "kovira/codec/describe.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ct {

// DarkBlue has two words, so it shows that camel case yields "darkBlue" and not just a lower-cased
// name.
enum class Color : std::uint8_t { Red, DarkBlue, Green };
KOVIRA_CODEC(Color)
KOVIRA_UNIT_ENUM(Color, unit(TagCase::camel), Red, DarkBlue, Green)

struct Rec {
  std::string name;
  // The narrowest integer here, used to probe both range ends: 255 is written back intact, while
  // 256 and -1 are out of range.
  std::uint8_t small = 0;
  std::uint64_t big = 0;
  std::int32_t signed_value = 0;
  // May be absent or null in the input, and both read as empty. When written it appears as null,
  // unlike Snake::left_out.
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
  kovira::Uuid id;
  Color color = Color::Red;
  // Starts as true so that a test can tell a kept default from a zeroed member.
  bool flag = true;
  std::string login_token;
  bool operator==(const Rec&) const = default;
};
// The order of names here sets the order of written keys and the positions in the array form. flag
// may be missing from the input, and login_token is masked in diagnostics.
KOVIRA_CODEC(Rec)
KOVIRA_RECORD(Rec, camel_case().defaulted(&Rec::flag).secret(&Rec::login_token), name, small, big,
              signed_value, note, list, id, color, flag, login_token)

struct Snake {
  std::uint32_t items_per_page = 0;
  std::optional<std::uint32_t> left_out;
  bool operator==(const Snake&) const = default;
};
// left_out disappears from the output when empty, and items_per_page is known to JSON only as
// "ipp".
KOVIRA_CODEC(Snake)
KOVIRA_RECORD(Snake, snake_case().omit_if_none(&Snake::left_out).key(&Snake::items_per_page, "ipp"),
              items_per_page, left_out)

struct Login {
  // An optional secret: diagnostics may reveal whether it is set, but not its value.
  std::optional<std::string> ws_token;
  bool operator==(const Login&) const = default;
};
KOVIRA_CODEC(Login)
KOVIRA_RECORD(Login, camel_case().secret(&Login::ws_token), ws_token)

// A description that leaves out a member, and the options' member checks: both
// are caught when the record's codec is compiled.
struct Partial {
  std::uint32_t kept = 0;
  std::uint32_t forgotten = 0;
};
// Only kept is described, so the check on the next line must notice that forgotten is missing.
BOOST_DESCRIBE_STRUCT(Partial, (), (kept))
static_assert(!kovira::codec::detail::describes_every_member<Partial>());
// The counterpart to Partial: a fully described record has to pass, otherwise the check could
// simply be refusing everything.
static_assert(kovira::codec::detail::describes_every_member<Rec>());
// Asks whether defaulted() accepts a given member pointer. As a concept, a refusal becomes false
// instead of stopping the build, which lets the asserts below test both outcomes.
template <class Options, class Pointer>
concept names_member = requires(Options o, Pointer p) { o.defaulted(p); };
using RecOptions = kovira::codec::RecordOptionsOf<Rec>;
static_assert(names_member<RecOptions, decltype(&Rec::flag)>);
// A pointer to a member of another record must be refused, so options cannot name a member that
// Rec does not have.
static_assert(!names_member<RecOptions, decltype(&Snake::items_per_page)>);

namespace shape {
// An alternative without data. Adjacent form writes it as a tag with no payload key at all.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Named {
  std::string value;
  // Marks a wrapper whose payload is the bare value: Named{"a"} is written with payload "a", not
  // with an object around it.
  static constexpr bool newtype = true;
  bool operator==(const Named&) const = default;
};
// A wrapper around an optional. It is the one data-carrying alternative of Adj whose payload may
// be left out, since a missing value reads as empty.
struct Maybe {
  std::optional<std::uint32_t> value;
  static constexpr bool newtype = true;
  bool operator==(const Maybe&) const = default;
};
// A record as payload, so the tests can cover members in a different order and the array form
// inside an enum.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};
KOVIRA_CODEC(Point)
KOVIRA_RECORD(Point, camel_case(), x, y)
}  // namespace shape

// The same alternatives in each of the three data-carrying forms.
using Adj = std::variant<shape::Empty, shape::Named, shape::Maybe, shape::Point>;
using Ext = std::variant<shape::Empty, shape::Named, shape::Maybe, shape::Point, Color>;
namespace shape {
// The order of alternatives matters: it supplies the numeric tags accepted from held values (0 is
// Empty, 3 is Point) and the order in which error messages list the names.
KOVIRA_CODEC(Adj)
KOVIRA_ENUM(Adj, adjacent(TagCase::screaming_snake), Empty, Named, Maybe, Point)
}  // namespace shape

namespace ext {
// Has the same simple name as shape::Empty, but the enum's own tag case decides the spelling:
// "empty" here, "EMPTY" there.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Text {
  std::string value;
  static constexpr bool newtype = true;
  bool operator==(const Text&) const = default;
};
}  // namespace ext
using External = std::variant<ext::Empty, ext::Text>;
namespace ext {
KOVIRA_CODEC(External)
KOVIRA_ENUM(External, external(TagCase::camel), Empty, Text)
}  // namespace ext

namespace zip {
struct Ignore {
  bool operator==(const Ignore&) const = default;
};
struct Keep {
  std::string value;
  static constexpr bool newtype = true;
  bool operator==(const Keep&) const = default;
};
}  // namespace zip
using Strategy = std::variant<zip::Ignore, zip::Keep>;
namespace zip {
// Replaces the default "type" key with "action" and limits numeric tags to the array form of held
// values.
KOVIRA_CODEC(Strategy)
KOVIRA_ENUM(
    Strategy,
    adjacent(TagCase::screaming_snake).keys("action", "payload").int_tags(IntTags::held_array),
    Ignore, Keep)
}  // namespace zip

namespace env {
struct Noop {
  bool operator==(const Noop&) const = default;
};
// Wraps another tagged enum. Both tags end up in one object, which works because the outer key is
// "kind" and the inner one is "type".
struct Staff {
  Adj value;
  static constexpr bool newtype = true;
  bool operator==(const Staff&) const = default;
};
// A plain record as alternative: its members sit beside "kind" in the same object instead of under
// a payload key.
struct FailedJoin {
  std::optional<std::string> reason;
  bool operator==(const FailedJoin&) const = default;
};
KOVIRA_CODEC(FailedJoin)
KOVIRA_RECORD(FailedJoin, camel_case(), reason)
}  // namespace env
using Envelope = std::variant<env::Noop, env::Staff, env::FailedJoin>;
namespace env {
KOVIRA_CODEC(Envelope)
KOVIRA_ENUM(Envelope, internal(TagCase::camel), Noop, Staff, FailedJoin)
}  // namespace env

}  // namespace ct

namespace {

using kovira::codec::debug;
using kovira::codec::read_held;
using kovira::codec::read_json;
using kovira::codec::to_json;
using kovira::json::ErrorKind;

using namespace codec_test;

// Kept in lower case because that is how a UUID is written; the write test reads the same value in
// upper case.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Leaves out flag, so a record read from this text has the default, true.
const std::string kRec =
    R"({"name":"x","small":1,"big":2,"signedValue":-3,"note":null,"list":[],"id":")" + kId +
    R"(","color":"red","loginToken":"t"})";

}  // namespace

TEST(CodecRecord, ReadingRules) {
  using K = ErrorKind;
  const std::string id = "\"" + kId + "\"";
  // Builds a record that lacks only small, note and flag. Each case appends what it needs, and
  // anything else appended from the known members counts as a repeat.
  auto rec = [&](const std::string& members) {
    return "{\"name\":\"x\",\"big\":2,\"signedValue\":-3,\"list\":[],\"id\":" + id +
           ",\"color\":\"red\",\"loginToken\":\"t\"" + members + "}";
  };
  // An empty third field means the text must be read successfully; otherwise it names the error
  // kind, and the fourth field is a piece of the expected message. The repeated "big" holds a
  // number too large for u64 and still reports a repeated key, so the repeat is noticed before the
  // value is read. That is why the range cases further down use texts of their own. Those texts
  // are also incomplete, yet they report the bad value: missing members are looked for only after
  // the object ends. Skipped values must still be well-formed JSON.
  expect_reads<ct::Rec>(
      {
          {rec(",\"small\":1"), Road::both, std::nullopt},
          {rec(",\"small\":1,\"unknown\":{\"deep\":[1,{\"x\":null}]}"), Road::both, std::nullopt},
          {rec(",\"small\":1,\"small\":1"), Road::both, K::RepeatedKey, "duplicate field `small`"},
          {rec(",\"small\":1,\"note\":null,\"note\":\"a\""), Road::both, K::RepeatedKey, "`note`"},
          {rec(""), Road::both, K::MissingKey, "missing field `small`"},
          {rec(",\"small\":256"), Road::both, K::OutOfRange, "integer `256`, expected u8"},
          {rec(",\"small\":-1"), Road::both, K::OutOfRange, "integer `-1`, expected u8"},
          {rec(",\"small\":1.0"), Road::both, K::WrongType, "floating point `1.0`, expected u8"},
          {rec(",\"small\":\"1\""), Road::both, K::WrongType, "string \"1\", expected u8"},
          {rec(",\"small\":null"), Road::both, K::WrongType, "null"},
          {rec(",\"small\":1,\"big\":18446744073709551616"), Road::both, K::RepeatedKey},
          {rec(",\"small\":1,\"list\":[1,-1]"), Road::both, K::RepeatedKey},
          {R"({"name":"x","small":1,"big":18446744073709551616})", Road::both, K::WrongType,
           "expected u64"},
          {R"({"name":"x","small":1,"big":1,"signedValue":2147483648})", Road::both, K::OutOfRange,
           "expected i32"},
          {R"({"name":"x","small":1,"big":1,"signedValue":1,"list":[1,-1]})", Road::both,
           K::OutOfRange},
          {R"({"name":"x","small":1,"big":1,"signedValue":1,"list":[],"id":"nope"})", Road::both,
           K::BadUuid, "UUID parsing failed: "},
          {R"({"name":"x","small":1,"big":1,"signedValue":1,"list":[],"id":1})", Road::both,
           K::WrongType},
          {R"({"name":"x","small":1,"big":1,"signedValue":1,"list":[],"id":")" + kId +
               R"(","color":"Red"})",
           Road::both, K::UnknownTag,
           "unknown variant `Red`, expected one of `red`, `darkBlue`, `green`"},
          {R"({"name":"x","skipped":tru})", Road::both, K::Syntax},
          {R"({"name":"x","skipped":[1,2,x]})", Road::both, K::Syntax},
          {R"({"name":"x","skipped":01})", Road::both, K::Syntax},
          {R"({"name":"x","skipped":"\ud800"})", Road::both, K::Syntax},
          {"\"rec\"", Road::both, K::WrongType, "expected struct Rec"},
          {"null", Road::both, K::WrongType, "expected struct Rec"},
      },
      "Rec");
}

// A record may also come as an array, with its members matched by position in declared order.
TEST(CodecRecord, ArrayForm) {
  using K = ErrorKind;
  const std::string id = "\"" + kId + "\"";
  // Holds the first eight values, name to color, with the bracket left open; flag and login_token
  // are the two still to come.
  const std::string eight = "[\"x\",1,2,-3,null,[],\"" + kId + "\",\"red\"";
  // Stopping after eight gives "invalid length 9" and not 8, because the defaulted flag still
  // takes up a position before login_token fails. A surplus element is refused on both roads but
  // with different errors: the text reader finds trailing characters, while the held reader knows
  // the full count, 11.
  expect_reads<ct::Rec>(
      {
          {eight + ",false,\"t\"]", Road::both, std::nullopt},
          // The defaulted member may be left out when the array ends there, but the
          // next required one then fails with its position.
          {eight + "]", Road::both, K::WrongLength,
           "invalid length 9, expected struct Rec with 10 elements"},
          {"[\"x\",1,2,-3,null,[]]", Road::both, K::WrongLength,
           "invalid length 6, expected struct Rec with 10 elements"},
          {eight + ",false,\"t\",1]", Road::text, K::Syntax, "trailing characters"},
          {eight + ",false,\"t\",1]", Road::held, K::WrongLength,
           "invalid length 11, expected fewer elements in array"},
      },
      "Rec[]");
  auto full = read_json<ct::Rec>(eight + ",false,\"t\"]");
  auto obj =
      read_json<ct::Rec>(R"({"name":"x","small":1,"big":2,"signedValue":-3,"list":[],"id":")" +
                         kId + R"(","color":"red","flag":false,"loginToken":"t"})");
  ASSERT_TRUE(full);
  ASSERT_TRUE(obj);
  // Array and object forms must produce equal records. The object leaves out note where the array
  // has null, so this also covers absent against null.
  EXPECT_EQ(*full, *obj);
}

TEST(CodecRecord, WritesEveryMemberInOrder) {
  // The members arrive in reverse order, with note and flag missing, the UUID in upper case and
  // both unsigned members at their maximum. The output must not reflect the input's order or
  // letter case.
  auto r = read_json<ct::Rec>(
      R"({"loginToken":"t","color":"darkBlue","id":")" +
      std::string("67E55044-10B1-426F-9247-BB680E5FE0C8") +
      R"(","list":[4,5],"signedValue":-3,"big":18446744073709551615,"small":255,"name":"q\"\\\n\u001f"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->flag);  // absent: the default
  EXPECT_EQ(
      to_json(*r),
      R"({"name":"q\"\\\n\u001f","small":255,"big":18446744073709551615,"signedValue":-3,"note":null,"list":[4,5],"id":")" +
          kId + R"(","color":"darkBlue","flag":true,"loginToken":"t"})");
  // Absent and null read alike; read back, the written form gives the same record.
  auto again = read_json<ct::Rec>(to_json(*r));
  ASSERT_TRUE(again);
  // Equality here covers the escaped quote, backslash and control character in name, which must
  // survive a full round trip.
  EXPECT_EQ(*again, *r);
}

TEST(CodecRecord, SnakeKeysRenamedKeyAndOmittedMember) {
  // left_out is neither required on reading nor written as null afterwards.
  auto r = read_json<ct::Snake>(R"({"ipp":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r), R"({"ipp":3})");
  r->left_out = 4;
  EXPECT_EQ(to_json(*r), R"({"ipp":3,"left_out":4})");
  // Renaming replaces the key instead of adding an alias: the member's own name is now an unknown
  // key, so "ipp" counts as missing.
  EXPECT_EQ(read_json<ct::Snake>(R"({"items_per_page":3})").error().message, "missing field `ipp`");
}

// Diagnostics use the C++ member names, such as signed_value, where JSON has signedValue.
TEST(CodecRecord, DiagnosticFormMasksTokens) {
  auto r = read_json<ct::Rec>(kRec);
  ASSERT_TRUE(r);
  // A recognisable text, so the search below can show that no part of its beginning leaks into the
  // output.
  r->login_token = "very-secret-token-text";
  // The quote inside the value must come out escaped, and the optional is shown wrapped in Some().
  r->note = "a\"b";
  std::string d = debug(*r);
  EXPECT_EQ(d,
            "Rec { name: \"x\", small: 1, big: 2, signed_value: -3, note: Some(\"a\\\"b\"), list: "
            "[], id: " +
                kId + ", color: Red, flag: true, login_token: *** }");
  EXPECT_EQ(d.find("very-secret"), std::string::npos);
  // The mask replaces the inner value only, so a set token can still be told from an unset one.
  EXPECT_EQ(debug(ct::Login{"abc"}), "Login { ws_token: Some(***) }");
  EXPECT_EQ(debug(ct::Login{}), "Login { ws_token: None }");
}

TEST(CodecEnum, UnitAndExternal) {
  using K = ErrorKind;
  // A unit alternative may be a bare string or a one-key object holding null. An empty object in
  // place of null passes only from a held value. Objects with no key or with two keys are refused,
  // because the single key is the tag.
  expect_reads<ct::Color>(
      {
          {"\"green\"", Road::both, std::nullopt},
          {"{\"green\":null}", Road::both, std::nullopt},
          {"{\"green\":{}}", Road::held, std::nullopt},
          {"{\"green\":{}}", Road::text, K::WrongType},
          {"{\"green\":1}", Road::both, K::WrongType},
          {"{}", Road::both, K::WrongType, "map with a single key"},
          {"{\"green\":null,\"red\":null}", Road::both, K::WrongType, "map with a single key"},
          {"\"GREEN\"", Road::both, K::UnknownTag, "`red`, `darkBlue`, `green`"},
          {"2", Road::both, K::WrongType, "string or map"},
      },
      "Color");
  // Numbers are accepted as tags only from held values, and they count alternatives from 0. So 0
  // is Empty and reads fine, 1 is Text and fails for lack of a value, and 2 is past the end. A
  // bare "text" fails for the same reason as 1.
  expect_reads<ct::External>(
      {
          {"\"empty\"", Road::both, std::nullopt},
          {"{\"empty\":null}", Road::both, std::nullopt},
          {"{\"text\":\"webm\"}", Road::both, std::nullopt},
          {"\"text\"", Road::both, K::WrongType, "expected newtype variant"},
          {"{\"text\":null}", Road::both, K::WrongType},
          {"0", Road::held, std::nullopt},
          {"1", Road::held, K::WrongType, "newtype variant"},
          {"2", Road::held, K::OutOfRange, "variant index 0 <= i < 2"},
          {"0", Road::text, K::WrongType},
          {"[\"text\",\"x\"]", Road::both, K::WrongType},
      },
      "External");
  // With a value the tag becomes the key of an object; without one, as on the next line, the tag
  // alone is written as a string.
  EXPECT_EQ(to_json(ct::External{ct::ext::Text{"webm"}}), R"({"text":"webm"})");
  EXPECT_EQ(to_json(ct::External{ct::ext::Empty{}}), R"("empty")");
  EXPECT_EQ(debug(ct::External{ct::ext::Text{"webm"}}), R"(Text("webm"))");
}

TEST(CodecEnum, Adjacent) {
  using K = ErrorKind;
  // The payload may come before the type that explains it, and unknown keys may stand between
  // them, so the reader has to manage without the tag at first. A missing payload is fine for
  // Empty and Maybe but an error for Named. The array form is stricter: it needs both elements, so
  // even ["EMPTY"] has the wrong length. A negative number is a wrong type, whereas 9 is an index
  // out of range.
  expect_reads<ct::Adj>(
      {
          {R"({"type":"NAMED","payload":"a"})", Road::both, std::nullopt},
          {R"({"payload":"a","type":"NAMED"})", Road::both, std::nullopt},
          {R"({"extra":[1],"payload":{"y":2,"x":1},"other":0,"type":"POINT"})", Road::both,
           std::nullopt},
          {R"({"type":{"NAMED":null},"payload":"a"})", Road::both, std::nullopt},
          {R"({"type":{"NAMED":{}},"payload":"a"})", Road::held, std::nullopt},
          {R"({"type":"EMPTY"})", Road::both, std::nullopt},
          {R"({"type":"EMPTY","payload":null})", Road::both, std::nullopt},
          {R"({"payload":null,"type":"EMPTY"})", Road::both, std::nullopt},
          {R"({"type":"EMPTY","payload":5})", Road::both, K::WrongType},
          {R"({"payload":5,"type":"EMPTY"})", Road::both, K::WrongType},
          {R"({"type":"MAYBE"})", Road::both, std::nullopt},
          {R"({"type":"NAMED"})", Road::both, K::MissingKey, "missing field `payload`"},
          {R"({"payload":"a"})", Road::both, K::MissingKey, "missing field `type`"},
          {R"({"type":"NAMED","type":"NAMED","payload":"a"})", Road::both, K::RepeatedKey,
           "`type`"},
          {R"({"type":"NAMED","payload":"a","payload":"a"})", Road::both, K::RepeatedKey,
           "`payload`"},
          {R"({"type":"named","payload":"a"})", Road::both, K::UnknownTag,
           "`EMPTY`, `NAMED`, `MAYBE`, `POINT`"},
          {R"({"type":1,"payload":"a"})", Road::held, std::nullopt},
          {R"({"type":9,"payload":"a"})", Road::held, K::OutOfRange, "variant index 0 <= i < 4"},
          {R"({"type":1,"payload":"a"})", Road::text, K::WrongType, "string or map"},
          {R"({"type":-1,"payload":"a"})", Road::held, K::WrongType, "expected variant identifier"},
          {R"(["NAMED","a"])", Road::both, std::nullopt},
          {R"([1,"a"])", Road::held, std::nullopt},
          {R"(["NAMED"])", Road::both, K::WrongLength, "invalid length 1"},
          {R"(["EMPTY"])", Road::both, K::WrongLength},
          {R"(["NAMED","a",1])", Road::text, K::Syntax, "trailing characters"},
          {R"(["NAMED","a",1])", Road::held, K::WrongLength},
          {R"({"type":"POINT","payload":[1]})", Road::both, K::WrongLength,
           "struct Point with 2 elements"},
          {"\"NAMED\"", Road::both, K::WrongType},
      },
      "Adj");
  EXPECT_EQ(to_json(ct::Adj{ct::shape::Named{"a"}}), R"({"type":"NAMED","payload":"a"})");
  EXPECT_EQ(to_json(ct::Adj{ct::shape::Empty{}}), R"({"type":"EMPTY"})");
  // An empty Maybe keeps its payload key with null, unlike Empty just above, although reading
  // accepts it without the key.
  EXPECT_EQ(to_json(ct::Adj{ct::shape::Maybe{}}), R"({"type":"MAYBE","payload":null})");
  EXPECT_EQ(to_json(ct::Adj{ct::shape::Point{1, 2}}),
            R"({"type":"POINT","payload":{"x":1,"y":2}})");
  // The diagnostic form shows the alternative alone, with neither tag nor payload key.
  EXPECT_EQ(debug(ct::Adj{ct::shape::Point{1, 2}}), "Point { x: 1, y: 2 }");
  // The table above checks that late tags are accepted; this checks that the values also land in
  // the right members, with y given before x.
  auto late = read_json<ct::Adj>(R"({"payload":{"y":2,"x":1},"type":"POINT"})");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (ct::Adj{ct::shape::Point{1, 2}}));
}

TEST(CodecEnum, PositionOnlyInHeldArrayForm) {
  using K = ErrorKind;
  // The same number 1 is refused under the "action" key but accepted as the first array element,
  // and then only from a held value. The names work everywhere.
  expect_reads<ct::Strategy>(
      {
          {R"({"action":"KEEP","payload":"x"})", Road::both, std::nullopt},
          {R"({"action":1,"payload":"x"})", Road::held, K::WrongType},
          {R"([1,"x"])", Road::held, std::nullopt},
          {R"([1,"x"])", Road::text, K::WrongType},
      },
      "Strategy");
  EXPECT_EQ(to_json(ct::Strategy{ct::zip::Keep{"x"}}), R"({"action":"KEEP","payload":"x"})");
}

TEST(CodecEnum, InternalOnKind) {
  using K = ErrorKind;
  // "kind" may stand anywhere in the object. A numeric inner type is accepted here even from text,
  // which the Adj test refuses when that object stands alone; a numeric "kind" still needs a held
  // value. In the array form the first element is the kind and the rest belongs to the
  // alternative, so ["noop",1] has one too many, while the object form of noop ignores extra
  // members. An empty array is reported as a missing kind, not as a wrong length.
  expect_reads<ct::Envelope>(
      {
          {R"({"kind":"staff","type":"NAMED","payload":"a"})", Road::both, std::nullopt},
          {R"({"type":"NAMED","payload":"a","kind":"staff"})", Road::both, std::nullopt},
          {R"({"type":1,"payload":"a","kind":"staff"})", Road::both, std::nullopt},
          {R"({"kind":"noop","whatever":[1]})", Road::both, std::nullopt},
          {R"({"kind":"failedJoin","reason":"nope"})", Road::both, std::nullopt},
          {R"({"kind":"failedJoin"})", Road::both, std::nullopt},
          {R"({"kind":"staff","kind":"staff","type":"EMPTY"})", Road::both, K::RepeatedKey,
           "duplicate field `kind`"},
          {R"({"type":"EMPTY"})", Road::both, K::MissingKey, "missing field `kind`"},
          {R"({"kind":"Staff","type":"EMPTY"})", Road::both, K::UnknownTag,
           "`noop`, `staff`, `failedJoin`"},
          {R"({"kind":1,"type":"EMPTY"})", Road::held, std::nullopt},
          {R"({"kind":1,"type":"EMPTY"})", Road::text, K::WrongType},
          {R"({"kind":"staff","type":"NAMED"})", Road::both, K::MissingKey, "`payload`"},
          {R"(["staff","NAMED","a"])", Road::both, std::nullopt},
          {R"(["noop"])", Road::both, std::nullopt},
          {R"(["noop",1])", Road::both, K::WrongLength},
          {R"([])", Road::both, K::MissingKey, "`kind`"},
          {"\"staff\"", Road::both, K::WrongType, "internally tagged enum Envelope"},
      },
      "Envelope");
  // The inner enum's keys follow "kind" directly, with no nested object for Staff.
  EXPECT_EQ(to_json(ct::Envelope{ct::env::Staff{ct::Adj{ct::shape::Named{"a"}}}}),
            R"({"kind":"staff","type":"NAMED","payload":"a"})");
  EXPECT_EQ(to_json(ct::Envelope{ct::env::Noop{}}), R"({"kind":"noop"})");
  EXPECT_EQ(to_json(ct::Envelope{ct::env::FailedJoin{"x"}}),
            R"({"kind":"failedJoin","reason":"x"})");
  // Staff is a wrapper, so it is shown around its inner value; the inner Adj adds no name of its
  // own.
  EXPECT_EQ(debug(ct::Envelope{ct::env::Staff{ct::Adj{ct::shape::Named{"a"}}}}),
            R"(Staff(Named("a")))");
}

TEST(CodecEnum, TagCases) {
  using kovira::codec::apply_tag_case;
  using kovira::codec::TagCase;
  EXPECT_EQ(apply_tag_case("GetAllSongs", TagCase::screaming_snake), "GET_ALL_SONGS");
  // A digit does not start a new word: the underscore goes before Cdg, not before 3.
  EXPECT_EQ(apply_tag_case("ZipMp3Cdg", TagCase::screaming_snake), "ZIP_MP3_CDG");
  // Only the first letter is lowered, so a leading abbreviation keeps the rest of its capitals.
  EXPECT_EQ(apply_tag_case("YTPlayer", TagCase::camel), "yTPlayer");
  EXPECT_EQ(apply_tag_case("ZipMp3Cdg", TagCase::lower), "zipmp3cdg");
  // Each underscore is dropped and the letter after it raised, including a final part of one
  // letter.
  EXPECT_EQ(kovira::codec::snake_to_camel("guest_last_sing_time_s"), "guestLastSingTimeS");
}
