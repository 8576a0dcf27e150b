// One fuzz input through the strict reader, the held value and the generic
// record readers on both roads. Any crash, sanitizer report or broken round trip
// is a finding.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/codec/describe.hpp"
#include "kovira/records/media_type.hpp"
#include "round_trip.hpp"
#include "targets.hpp"

namespace fz {

struct Item {
  std::string name;
  std::uint8_t small = 0;
  std::optional<std::int64_t> number;
  std::vector<kovira::MediaType> kinds;
  std::optional<kovira::Uuid> id;
  bool flag = false;
  bool operator==(const Item&) const = default;
};
KOVIRA_CODEC(Item)
KOVIRA_RECORD(Item, camel_case().defaulted(&Item::flag), name, small, number, kinds, id, flag)

namespace msg {
KOVIRA_UNIT_VARIANT(Ping);
KOVIRA_NEWTYPE_VARIANT(One, Item);
KOVIRA_NEWTYPE_VARIANT(Many, std::vector<Item>);
KOVIRA_NEWTYPE_VARIANT(Maybe, std::optional<std::string>);
}  // namespace msg
using Message = std::variant<msg::Ping, msg::One, msg::Many, msg::Maybe>;
namespace msg {
KOVIRA_CODEC(Message)
KOVIRA_ENUM(Message, adjacent(TagCase::screaming_snake), Ping, One, Many, Maybe)
}  // namespace msg

namespace env {
KOVIRA_UNIT_VARIANT(Noop);
KOVIRA_NEWTYPE_VARIANT(Staff, Message);
}  // namespace env
using Envelope = std::variant<env::Noop, env::Staff>;
namespace env {
KOVIRA_CODEC(Envelope)
KOVIRA_ENUM(Envelope, internal(TagCase::camel), Noop, Staff)
}  // namespace env

}  // namespace fz

using kovira::fuzz::round_trip;

int kovira_fuzz_json(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kovira::json::parse(text);
  if (v) {
    // A held value written out parses back to the same value, and so does its pure
    // ASCII form.
    auto back = kovira::json::parse(kovira::json::to_text(*v));
    if (!back || !(*back == *v)) std::abort();
    const std::string ascii = kovira::json::to_text(*v, kovira::json::NonAscii::escaped);
    for (const char c : ascii)
      if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    auto back_ascii = kovira::json::parse(ascii);
    if (!back_ascii || !(*back_ascii == *v)) std::abort();
  }
  round_trip<fz::Item>(text);
  round_trip<fz::Envelope>(text);
  round_trip<kovira::MediaType>(text);
  return 0;
}
