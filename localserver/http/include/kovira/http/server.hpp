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
#include "kovira/http/router.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kovira::http {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // How long a request may take to arrive, and how long a kept-alive connection
  // may sit idle.
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{60};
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
  // Open connections, WebSocket ones included.
  const std::shared_ptr<ConnectionSet>& connections() const { return connections_; }

 private:
  Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits);
  asio::awaitable<void> accept_loop();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::shared_ptr<ConnectionSet> connections_;
  ExecutorSource connection_executor_;
  unsigned short port_ = 0;
};

}  // namespace kovira::http
