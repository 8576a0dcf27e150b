#pragma once
// The listener and its connections: one session per connection on a strand of its
// own, HTTP/1.1 with keep-alive, read and idle timeouts and size limits; a
// connection that upgrades to WebSocket is handed to its route.
//
//   auto server = Server::bind(io, {address, port}, router);  // port 0: any free port
//   server->start();       // accepts on the io_context's threads
//
// A connection's answers are written without copying file bodies through the
// process; a server ignores SIGPIPE so that a peer gone mid-answer is an error, not
// the end of the process.
//   server->port();        // the bound port
//   server->stop();        // stops accepting and closes every connection
//
// Thread contract: start() and stop() may be called from any thread.
#include "kovira/expected.hpp"
#include "kovira/http/machine_limits.hpp"
#include "kovira/http/router.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kovira::http {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // How long a request's head may take to arrive, counted from the connection's
  // start or the end of the previous answer: a kept-alive connection idle that long,
  // or a peer that sends its head byte by byte, is closed.
  std::chrono::seconds head_timeout{10};
  // How long the rest of a request may take.
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{60};
  // What other machines may hold: connections, descriptors, bodies.
  MachineLimits machines;
  // Which peers are the host's own machine (loopback when empty). A test narrows
  // it to have another machine on a loopback address.
  std::function<bool(const asio::ip::address&)> is_host_peer;
};

// The process's open descriptors (a listing of its descriptor table) and its soft
// limit.
struct DescriptorUse {
  std::size_t open = 0;
  std::size_t limit = 0;
};
DescriptorUse descriptor_use();

// Raises the soft limit of open descriptors to the hard one; the limits before and
// after.
std::pair<std::size_t, std::size_t> raise_descriptor_limit();

// The connections open from each other machine (MachineTable). Thread-safe.
class PeerConnections : public std::enable_shared_from_this<PeerConnections> {
 public:
  explicit PeerConnections(std::size_t per_peer) : per_peer_(per_peer) {}
  // A place for one more connection of `peer`, kept until the returned handle is
  // let go; none while its share is full (logged once until it empties).
  std::optional<std::shared_ptr<void>> take(const asio::ip::address& peer);

 private:
  struct Entry {
    std::size_t open = 0;
    bool warned = false;
  };
  const std::size_t per_peer_;
  std::mutex mutex_;
  MachineTable<Entry> peers_;
};

// What the request bodies of other machines hold, in all and for each machine, within
// their bounds (MachineLimits); small bodies are not counted. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(const MachineLimits& limits)
      : limit_(limits.bodies_in_all), peer_limit_(limits.bodies), small_(limits.small_body) {}

  // Takes `bytes` for a body of `peer`; false, taking nothing, when they do not fit
  // in all or in the machine's share. A machine's refusals are logged once until it
  // holds none; those of the bound in all once until half of it is free again, so
  // that bodies that come and go at the bound do not log each refusal.
  bool take(const asio::ip::address& peer, std::size_t bytes);
  // Gives back what take() took for `peer`.
  void give_back(const asio::ip::address& peer, std::size_t bytes);

 private:
  struct Share {
    std::size_t held = 0;
    bool warned = false;
  };
  const std::size_t limit_;
  const std::size_t peer_limit_;
  const std::size_t small_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  bool warned_ = false;
  MachineTable<Share> peers_;
};

// The connections that are open, so that a shutdown can close them all.
// Thread-safe.
class ConnectionSet {
 public:
  using Closer = std::function<void()>;
  // A connection registers how to close it; the id removes it again.
  std::uint64_t add(Closer close);
  void remove(std::uint64_t id);
  // Closes every connection and refuses later ones (they close at once).
  void close_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, Closer> closers_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A listener on IPv4 loopback or on every IPv4 address also holds the same port
  // on [::1], so that no other program answers "localhost" over IPv6 (logged and
  // left out where the machine has no IPv6; a port held there by another program
  // fails the start, or with port 0 makes another port be chosen).
  static Expected<std::shared_ptr<Server>, std::string> bind(asio::io_context& io,
                                                             const tcp::endpoint& endpoint,
                                                             std::shared_ptr<const Router> router,
                                                             ServerLimits limits = {});
  // Serves on a listener that the caller has opened, bound and set listening on
  // `io` (the desktop binds its port before anything else starts).
  static Expected<std::shared_ptr<Server>, std::string> adopt(asio::io_context& io,
                                                              tcp::acceptor listener,
                                                              std::shared_ptr<const Router> router,
                                                              ServerLimits limits = {});
  ~Server();

  // Where each accepted connection runs, its WebSocket included; by default on a
  // strand of the server's io_context. Set before start().
  using ExecutorSource = std::function<asio::any_io_executor()>;
  void run_connections_on(ExecutorSource source) { connection_executor_ = std::move(source); }

  void start();
  void stop();
  unsigned short port() const { return port_; }
  // Whether [::1] is held beside the IPv4 listener.
  bool on_ipv6_loopback() const { return loopback6_.is_open(); }
  // Open connections, WebSocket ones included.
  const std::shared_ptr<ConnectionSet>& connections() const { return connections_; }

 private:
  Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits);
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  // Whether a connection just accepted may stay: what keeps it counted (and another
  // machine's place among its peer's), or none when it is to be closed.
  std::optional<std::shared_ptr<void>> admit(const asio::ip::address& peer, bool host);
  // Opens [::1] on the port where the IPv4 listener calls for it.
  Expected<void, std::string> hold_ipv6_loopback();
  // Notes how this machine reaches the listener once it is bound.
  void note_loopback_host();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  tcp::acceptor loopback6_;
  std::shared_ptr<PeerConnections> peers_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::shared_ptr<ConnectionSet> connections_;
  std::shared_ptr<BodyBudget> bodies_;
  ExecutorSource connection_executor_;
  unsigned short port_ = 0;
  std::string loopback_host_ = "127.0.0.1";
};

}  // namespace kovira::http
