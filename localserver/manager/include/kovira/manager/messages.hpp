#pragma once
// The manager's inbox: every request of a page, every connect and disconnect, the
// scanner's reports, the cloud side's reports and the questions of the HTTP routes
// arrive here and are handled one at a time, in order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kovira/cloud/messages.hpp"
#include "kovira/manager/notices.hpp"
#include "kovira/manager/session.hpp"
#include "kovira/pages/request_action.hpp"
#include "kovira/records/page.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/runtime/channel.hpp"
#include "kovira/runtime/turns.hpp"
#include "kovira/scanner/messages.hpp"
#include "kovira/uuid.hpp"

namespace kovira::manager {

using pages::RequestAction;

// A request of another machine's page counted among what its machine, and all other
// machines, have asked and not been answered yet (http::MachineLimits::requests):
// held by every copy of the request's envelope, let go with the last, once the
// request's reply is handed to its session's outbox or its handling has ended.
struct Asked {
  std::optional<runtime::TurnHeld> machine;
  std::optional<runtime::TurnHeld> all;
};

// A request without its action: what a reply is addressed by.
struct Envelope {
  std::optional<Pagenation> page;
  Uuid session_id;
  std::optional<std::string> cmi;
  std::uint64_t cst = 0;
  // Microseconds since the Unix epoch.
  std::uint64_t received_us = 0;
  // The connection's running number of requests, from 0; echoed as the reply's "mid".
  std::uint32_t seq = 0;
  // Another machine's request's place among those not answered yet; none for the
  // host's own, which count in no bound and go ahead in the writers' line.
  std::shared_ptr<const Asked> asked;
};

// One request of a page's connection.
struct WsRxMessage {
  RequestAction action;
  Envelope env;
};

// A connection has opened; sent once, before any of its requests.
struct Connect {
  Uuid session_id;
  OutboundSender sender;
  UserType role = UserType::Admin;
  std::string name;
  // Closes the connection; may be empty (the session is then only forgotten).
  CloseConnection close;
  std::uint64_t received_us = 0;
  // The share of the connection's peer, which its other sessions hold too; its group
  // gives its listings their build turns. None: a share of the session's own, which
  // bounds nothing.
  std::shared_ptr<PeerShare> share;
  // Where the connection's writer takes the notices to every host console. None: the
  // session is told none.
  std::shared_ptr<NoticeReader> notices;
};

// A connection has ended; its entry goes. Sent after its Connect, once the connection
// has let go of its queue's receiver: the manager then sees the queue closed (and
// starts no work) for the requests that still wait in the inbox before this.
struct Disconnected {
  Uuid session_id;
};

// What the cloud side reports: its own types. A relay frame names the relay
// connection it came from; a report of an older connection is ignored.
namespace cloud_update = cloud::cloud_update;
using cloud::CloudUpdateMessage;

// One-shot answers to the HTTP routes.
template <class T>
using ReplySender = runtime::Sender<T>;

// The routes' questions, answered through the same inbox so that they never run in
// the middle of a request.
namespace route_call {
// The address of the maker's sign-in page, with a fresh single-use sign-in state.
struct SigninAddress {
  std::vector<std::pair<std::string, std::string>> extra;
  std::optional<std::string> host;
  ReplySender<std::string> reply;
};
// The address of the host's account page.
struct AccountAddress {
  ReplySender<std::string> reply;
};
// Checks and consumes a returning sign-in state: true when `state` carries the
// nonce issued with callback id `wsid`, unexpired and not yet used.
struct ConsumeSigninState {
  std::string wsid;
  std::string state;
  ReplySender<bool> reply;
};
// The host has signed in and the account's token is stored: the running start-up
// information takes the account. Answered once it is stored and the consoles are told.
struct SignedIn {
  Uuid user_id;
  ReplySender<bool> reply;
};
}  // namespace route_call

namespace manager_message {
struct WsRx {
  WsRxMessage msg;
};
struct Sum {
  scanner::ScanUpdateMessage msg;
};
struct Cum {
  CloudUpdateMessage msg;
};
// The manager's own timer: time for the reconnect attempt of this generation.
struct ReconnectTick {
  std::uint64_t generation = 0;
};
// The manager's own report: the session's queue made no progress for too long.
struct SessionStalled {
  Uuid session_id;
  std::uint64_t entry = 0;
};
}  // namespace manager_message

using ManagerMessage =
    std::variant<manager_message::WsRx, Connect, Disconnected, manager_message::Sum,
                 manager_message::Cum, route_call::SigninAddress, route_call::AccountAddress,
                 route_call::ConsumeSigninState, route_call::SignedIn,
                 manager_message::ReconnectTick, manager_message::SessionStalled>;

inline constexpr std::size_t kInboxCapacity = 100;

using InboxSender = runtime::Sender<ManagerMessage>;
using InboxReceiver = runtime::Receiver<ManagerMessage>;

inline std::pair<InboxSender, InboxReceiver> make_inbox() {
  return runtime::make_channel<ManagerMessage>(kInboxCapacity);
}

}  // namespace kovira::manager
