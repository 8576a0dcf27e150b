/*
 * Gives the relay plain functions over the codec: replies are read from a text source, actions are
 * written out, and player values are read from JSON already held in memory.
 */
#include "kovira/relay/messages.hpp"

namespace kovira::relay {

json::Result<protocol::ResponseActions> read_response_actions(json::TextSource& frame) {
  protocol::ResponseActions reply;
  // A failed read returns its error here, so a partly filled reply is not handed on.
  KOVIRA_TRY(codec::read(frame, reply));
  return reply;
}

void write_actions(json::Writer& out, const protocol::Actions& msg) {
  codec::write(out, msg);
}

json::Result<PlayerState> read_player_state(const json::Value& held) {
  return codec::read_held<PlayerState>(held);
}

json::Result<PlayState> read_play_state(const json::Value& held) {
  return codec::read_held<PlayState>(held);
}

json::Result<MediaServerInfo> read_media_server_info(const json::Value& held) {
  return codec::read_held<MediaServerInfo>(held);
}

}  // namespace kovira::relay
