#pragma once
// One relay connection: a WebSocket session with the maker's cloud relay, over
// TLS ("wss"; plain "ws" only to a loopback address).
//
// The session reads the relay's frames and passes each reply on; a writer sends
// the requests of the outgoing queue as text frames, in queue order. The client
// pings the relay at a fixed interval and ends a session on which no frame of any
// kind (pong, ping, "ka", data) arrived for the silence limit, so a half-open
// connection is found. However it ends, the session's end reaches the manager as
// CONNECTION_CLOSED of its connection.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kovira/cloud/messages.hpp"
#include "kovira/cloud/options.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/runtime/channel.hpp"

namespace kovira::cloud {

// Room in the relay outgoing queue and in the relay response channel.
inline constexpr std::size_t kRelayQueueSize = 32;

// Lets the owner of a connection end its session from any thread. Shared by the
// handle and the session; the session installs how it is stopped.
class RelayControl {
 public:
  // Ends the session (a closing handshake when it is open, the attempt when it is
  // still connecting); later calls do nothing.
  void stop();
  bool stop_requested();
  // Installs the session's stop routine; runs it at once when a stop came first.
  void on_stop(std::function<void()> f);

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> stop_;
};

// The manager's handle on one relay connection: its id and the sending end of its
// outgoing queue. Dropping it closes the queue, which ends the writer; close()
// also ends the session.
class RelayConnection {
 public:
  RelayConnection(ConnectionId id, runtime::Sender<relay::ClientRequest> queue,
                  std::shared_ptr<RelayControl> control)
      : id_(id), queue_(std::move(queue)), control_(std::move(control)) {}

  ConnectionId id() const { return id_; }
  runtime::Sender<relay::ClientRequest>& queue() { return queue_; }
  // Nothing for a handle whose connection has moved to another handle.
  void close() {
    if (control_) control_->stop();
  }

 private:
  ConnectionId id_;
  runtime::Sender<relay::ClientRequest> queue_;
  std::shared_ptr<RelayControl> control_;
};

// What one relay connection task is started with.
struct RelayStart {
  std::string url;
  ConnectionId id = 0;
  runtime::Receiver<relay::ClientRequest> outgoing;
  runtime::Sender<relay::ClientResponse> responses;
  CloudSinkPtr manager;
  RelayTimings timings;
  std::shared_ptr<RelayControl> control;
};

// Starts the relay connection task on its own strand of `ex`: it opens the
// session, starts the writer, reads until the session ends, then reports
// CONNECTION_CLOSED to the manager. Nothing waits for it.
void spawn_relay_connection(boost::asio::any_io_executor ex, RelayStart start);

// Moves every response of the relay response channel to the manager, tagged with
// the connection's id, until the channel ends.
void spawn_relay_forwarder(boost::asio::any_io_executor ex,
                           runtime::Receiver<relay::ClientResponse> responses,
                           CloudSinkPtr manager, ConnectionId id);

}  // namespace kovira::cloud
