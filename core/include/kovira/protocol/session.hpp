#pragma once
// The envelopes of a karaoke session's messages and of the cloud service's
// replies, tagged by "kind" in the same object as the message's own keys:
// {"kind":"staff","type":"VOLUME","payload":50}.
#include <optional>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/guest.hpp"
#include "kovira/protocol/player.hpp"
#include "kovira/protocol/replies.hpp"
#include "kovira/protocol/staff.hpp"
#include "kovira/protocol/viewer.hpp"

namespace kovira::protocol {

namespace actions {
KOVIRA_NEWTYPE_VARIANT(Guest, GuestActions);
KOVIRA_NEWTYPE_VARIANT(Staff, StaffActions);
KOVIRA_NEWTYPE_VARIANT(Player, PlayerServerActions);
KOVIRA_NEWTYPE_VARIANT(Viewer, ViewerActions);
}  // namespace actions

// A message of one of the four client kinds. From a held value the kind may be
// given by its position.
using Actions = std::variant<actions::Guest, actions::Staff, actions::Player, actions::Viewer>;

namespace actions {
KOVIRA_CODEC(Actions)
}  // namespace actions

namespace replies {
KOVIRA_UNIT_VARIANT(Noop);
// The cloud service refused a join.
struct FailedJoin {
  std::optional<std::string> reason;
  bool operator==(const FailedJoin&) const = default;
};
KOVIRA_CODEC(FailedJoin)
KOVIRA_NEWTYPE_VARIANT(Guest, GuestResponseAction);
KOVIRA_NEWTYPE_VARIANT(Player, PlayerResponseActions);
KOVIRA_NEWTYPE_VARIANT(Staff, StaffResponseAction);
KOVIRA_NEWTYPE_VARIANT(Viewer, ViewerResponseActions);
}  // namespace replies

// A reply of the cloud service; the kinds stand in another order than in
// Actions, and are given by text only.
using ResponseActions = std::variant<replies::Noop, replies::FailedJoin, replies::Guest,
                                     replies::Player, replies::Staff, replies::Viewer>;

namespace replies {
KOVIRA_CODEC(ResponseActions)
}  // namespace replies

}  // namespace kovira::protocol
