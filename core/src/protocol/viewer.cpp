#include "kovira/protocol/viewer.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

namespace viewer {
KOVIRA_RECORD(Join, camel_case().secret(&Join::token), name, location_id, token)
KOVIRA_RECORD(State, camel_case(), session_id, qr_url, playlist_songs)
}  // namespace viewer

namespace viewer_action {
KOVIRA_ENUM(ViewerActions, adjacent(TagCase::screaming_snake), Join, RequestSnapshot)
}  // namespace viewer_action

// Replies take a tag position only in the array form.
namespace viewer_reply {
KOVIRA_ENUM(ViewerResponseActions, adjacent(TagCase::screaming_snake).int_tags(IntTags::held_array),
            State)
}  // namespace viewer_reply

}  // namespace kovira::protocol
