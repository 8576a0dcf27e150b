/*
 * Renders cloud errors and the messages sent to the connection manager as text. For errors, fmt
 * yields readable wording while debug yields the bare kind name, and debug_text does the latter
 * for each update message along with its fields. Free text goes through codec::diag, which appends
 * to the string being built, and numbers are added with std::to_string.
 */
#include "kovira/cloud/messages.hpp"

#include "kovira/codec/codec.hpp"

namespace kovira::cloud {

// Sets text_ once the kind is chosen. Both renderings read text_ for this kind only.
CloudError CloudError::Other(std::string text) {
  CloudError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

std::string CloudError::fmt() const {
  switch (kind_) {
    case Kind::Other: return "Connection Error: " + text_;
    case Kind::NoNetwork: return "No Network";
    case Kind::NoToken: return "No Token";
    case Kind::NotAuthorized: return "Not Authorized";
    case Kind::AlreadyConnected: return "Already Connected";
    case Kind::NotConnected: return "Not Connected";
    case Kind::DatabaseError: return "Database Error";
    case Kind::QueueFull: return "Queue Full";
    case Kind::ReconnectDisabled: return "Reconnect Disabled";
  }
  // Reached only when kind_ holds none of the values listed above; the result is then an empty
  // string.
  return {};
}

std::string CloudError::debug() const {
  switch (kind_) {
    case Kind::Other: {
      std::string out = "Other(";
      codec::diag(out, text_);
      out.push_back(')');
      return out;
    }
    case Kind::NoNetwork: return "NoNetwork";
    case Kind::NoToken: return "NoToken";
    case Kind::NotAuthorized: return "NotAuthorized";
    case Kind::AlreadyConnected: return "AlreadyConnected";
    case Kind::NotConnected: return "NotConnected";
    case Kind::DatabaseError: return "DatabaseError";
    case Kind::QueueFull: return "QueueFull";
    case Kind::ReconnectDisabled: return "ReconnectDisabled";
  }
  return {};
}

// Each branch writes the name, an opening parenthesis and the fields, and the shared last step
// closes it. A SyncUpdate with page 2 and count 50 therefore ends in ", 2, 50)".
std::string debug_text(const CloudUpdateMessage& message) {
  using namespace cloud_update;
  std::string out;
  if (const auto* m = std::get_if<CloudConnectMsg>(&message)) {
    out = "CloudConnectMsg(" + std::to_string(m->connection) + ", ";
    codec::diag(out, m->response);
  } else if (const auto* m = std::get_if<SyncComplete>(&message)) {
    out = "SyncComplete(";
    codec::diag(out, m->sync_id);
    out += ", " + std::to_string(m->count);
  } else if (const auto* m = std::get_if<SyncUpdate>(&message)) {
    out = "SyncUpdate(";
    codec::diag(out, m->text);
    out += ", " + std::to_string(m->page) + ", " + std::to_string(m->count);
  } else if (const auto* m = std::get_if<SyncError>(&message)) {
    out = "SyncError(";
    codec::diag(out, m->text);
  }
  out.push_back(')');
  return out;
}

}  // namespace kovira::cloud
