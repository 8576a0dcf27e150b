#pragma once
// One page's WebSocket connection: announced to the manager, then a reading and a
// writing half until either ends.
#include "kovira/http/machine_limits.hpp"
#include "kovira/http/message.hpp"
#include "kovira/manager/client.hpp"
#include "kovira/manager/session.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kovira::http {

class MachineRequests;

// The size of the frames a message is sent in.
inline constexpr std::size_t kWsFrameBytes = 256 * 1024;

// Called once the upgrade is accepted with what closes the connection (from any
// thread, at any time); what it returns is called when the connection ends.
using OnAccepted = std::function<std::function<void()>(manager::CloseConnection close)>;

// Accepts the upgrade of `req` on `stream` and runs the connection to its end.
// `share`: what the sessions of the connection's peer hold for their replies.
// `heartbeat`: how often the page is sent "ka" (zero: never). `requests`: what the
// pages of the connection's machine have asked and not been answered yet, which the
// connection's requests count in (none for the host's own).
asio::awaitable<void> run_ws_session(beast::tcp_stream stream, RawRequest req,
                                     std::shared_ptr<ConnectionSet> connections,
                                     manager::ManagerClient client, std::string rid,
                                     OnAccepted on_accepted = {},
                                     std::shared_ptr<manager::PeerShare> share = nullptr,
                                     std::chrono::milliseconds heartbeat = {},
                                     std::shared_ptr<MachineRequests> requests = nullptr);

}  // namespace kovira::http
