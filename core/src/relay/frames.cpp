#include "kovira/relay/frames.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::relay {

// Errors in the envelope's own members name their key; those of the message pass
// through as its reader gives them.
KOVIRA_RECORD(ClientRequest,
              camel_case()
                  .key_in_errors(&ClientRequest::sender_id)
                  .key_in_errors(&ClientRequest::dest_id)
                  .key_in_errors(&ClientRequest::sent_at)
                  .key_in_errors(&ClientRequest::cmi),
              sender_id, dest_id, sent_at, msg, cmi)
KOVIRA_RECORD(ClientResponse, camel_case(), mid, dst, action, cst, cmi, wants_ack)

namespace {

ClientResponse staff_failure(protocol::StaffResponseAction reply) {
  ClientResponse frame;
  frame.action = protocol::replies::Staff{std::move(reply)};
  return frame;
}

}  // namespace

ClientResponse new_error_response_message(std::string text) {
  return staff_failure(protocol::staff_reply::JoinKvrError{std::move(text)});
}

ClientResponse new_connection_closed_message(std::string text) {
  return staff_failure(protocol::staff_reply::ConnectionClosed{std::move(text)});
}

}  // namespace kovira::relay
