#pragma once
// A viewer, a read-only display of a session: its join and snapshot request, and
// the snapshot it gets back.
#include <optional>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/views.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

namespace viewer {

// The payload of the viewer's "JOIN".
struct Join {
  std::string name;
  Uuid location_id;
  std::string token;
  bool operator==(const Join&) const = default;
};
KOVIRA_CODEC(Join)

// The session's snapshot for a viewer, the payload of "STATE".
struct State {
  Uuid session_id;
  std::optional<std::string> qr_url;
  std::optional<PlaylistSongs> playlist_songs;
  bool operator==(const State&) const = default;
};
KOVIRA_CODEC(State)

}  // namespace viewer

namespace viewer_action {
KOVIRA_NEWTYPE_VARIANT(Join, viewer::Join);
KOVIRA_UNIT_VARIANT(RequestSnapshot);
}  // namespace viewer_action

using ViewerActions = std::variant<viewer_action::Join, viewer_action::RequestSnapshot>;

namespace viewer_action {
KOVIRA_CODEC(ViewerActions)
}  // namespace viewer_action

namespace viewer_reply {
KOVIRA_NEWTYPE_VARIANT(State, viewer::State);
}  // namespace viewer_reply

using ViewerResponseActions = std::variant<viewer_reply::State>;

namespace viewer_reply {
KOVIRA_CODEC(ViewerResponseActions)
}  // namespace viewer_reply

}  // namespace kovira::protocol
