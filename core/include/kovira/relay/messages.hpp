#pragma once
// The session messages exchanged with the cloud relay: the relay's replies (the
// "action" of each frame it sends) and the messages sent to it (the "msg" of each
// frame going out).
//
// The relay's replies are read on one road only: "kind" is taken from the frame's
// text and the rest of the reply is held, so the role replies, the session views,
// the player state and the songs inside them are always read from held values.
// The records of that road other than those below (session views, playlists,
// guests, search results) are read with codec::read_held<T>.
#include "kovira/codec/codec.hpp"
#include "kovira/json/result.hpp"
#include "kovira/json/source.hpp"
#include "kovira/json/value.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/protocol/session.hpp"
#include "kovira/records/player_state.hpp"

namespace kovira::relay {

// Reads the reply standing at the frame's text reader: the object or array form
// with "kind" anywhere, the no-op and failed-join replies and the four role
// replies. On success the reader stands just behind the value.
json::Result<protocol::ResponseActions> read_response_actions(json::TextSource& frame);

// Writes a message as the value of the open "msg" member of an outgoing frame:
// "kind", "type" and, when the tag carries one, "payload", compact.
void write_actions(json::Writer& out, const protocol::Actions& msg);

// The player state of the player replies "JOINED" and "UPDATE_STATE".
json::Result<PlayerState> read_player_state(const json::Value& held);
json::Result<PlayState> read_play_state(const json::Value& held);
json::Result<MediaServerInfo> read_media_server_info(const json::Value& held);

}  // namespace kovira::relay
