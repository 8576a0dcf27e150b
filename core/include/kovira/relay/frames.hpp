#pragma once
// The frames exchanged with the cloud relay: the envelope of a session message
// going out, and the relay's reply frame coming in.
#include <cstdint>
#include <optional>
#include <string>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/session.hpp"
#include "kovira/uuid.hpp"

namespace kovira::relay {

// A session message on its way to the relay; the player page also sends it bare.
struct ClientRequest {
  Uuid sender_id;
  Uuid dest_id;
  std::uint64_t sent_at = 0;
  protocol::Actions msg;
  std::optional<std::string> cmi;
  bool operator==(const ClientRequest&) const = default;
};
KOVIRA_CODEC(ClientRequest)

// A reply frame of the relay.
struct ClientResponse {
  Uuid mid;
  Uuid dst;
  protocol::ResponseActions action;
  std::optional<std::uint64_t> cst;
  std::optional<std::string> cmi;
  bool wants_ack = false;
  bool operator==(const ClientResponse&) const = default;
};
KOVIRA_CODEC(ClientResponse)

// The relay connection's own failures, in the form of a staff reply of the relay:
// "JOIN_KVR_ERROR" with the failure text, nil ids, no time, no client id.
ClientResponse new_error_response_message(std::string text);
// The same with "CONNECTION_CLOSED".
ClientResponse new_connection_closed_message(std::string text);

}  // namespace kovira::relay
