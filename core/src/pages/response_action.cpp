/*
 * Describes the reply messages for pages to the codec: the plain records first, then the
 * ResponseAction variant, then the ResponseActionMessage that carries an action.
 * write_with_payload is a second way to write an action, with the payload produced by a callback
 * instead of taken from the action's own description.
 */
#include "kovira/pages/response_action.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::pages {

KOVIRA_RECORD(DirListing, camel_case(), list, dir, page)
KOVIRA_RECORD(DirInfo, camel_case(), os, file_separator, home_dir)
KOVIRA_UNIT_ENUM(FlashStatus, unit(), Success, Error, Info, Warning)
KOVIRA_RECORD(FlashMessage, camel_case(), status, message, autodismiss)
KOVIRA_RECORD(StartUpDump, camel_case(), os, file_separator, home_dir, app_info, is_cloud_connected,
              should_reconnect_cloud)
KOVIRA_RECORD(CloudConnectionStatus, camel_case(), is_cloud_connected,
              is_waiting_for_cloud_connection, should_reconnect_cloud)
KOVIRA_RECORD(CloudConnectionDump, camel_case(), is_cloud_connected,
              is_waiting_for_cloud_connection, should_reconnect_cloud, sessions)
KOVIRA_RECORD(SessionPlaylist, camel_case(), id, name, songs, idx, last_updated_s, last_added_at_s)
KOVIRA_RECORD(RequestedSongsUpdate, camel_case(), session_id, playlist, playlist_songs, play_state)

namespace response_action {
KOVIRA_LARGE_VARIANT_MEMBERS(ResponseAction)
KOVIRA_DETAIL_CALL(KOVIRA_ENUM, ResponseAction, adjacent(TagCase::screaming_snake),
                   KOVIRA_PAGE_REPLY_NAMES)

void write_with_payload(json::Writer& w, const ResponseAction& action,
                        const std::function<void(json::Writer&)>& payload) {
  // payload must write exactly one value, as the Writer's comma and key state counts on one value
  // after each key.
  codec::detail::write_adjacent_with(w, action, payload);
}
}  // namespace response_action

KOVIRA_RECORD(ResponseActionMessage, camel_case(), mid, cst, cmi, action, wants_ack)

}  // namespace kovira::pages
