#pragma once
// What the desktop asks of the local server: built from the configuration, served
// on the listener the start-up bound, stopped in order at exit.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kovira/app/config.hpp"
#include "kovira/expected.hpp"

namespace kovira::desktop {

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Serves on `listener` until shutdown() (success) or a failure (its text).
  // Blocks the calling task's thread.
  virtual Expected<void, std::string> serve(boost::asio::ip::tcp::acceptor listener) = 0;
  // Asks serve() to stop accepting, close its sessions and return. Thread-safe;
  // may come before serve() started.
  virtual void shutdown() = 0;
};

// Builds the server application, or the error's display text.
using CreateServer = std::function<Expected<std::unique_ptr<LocalServer>, std::string>(app::Config)>;

// The server application of this build. Its orderly stop waits up to
// `shutdown_deadline` for the server's tasks to end.
CreateServer default_server(std::chrono::milliseconds shutdown_deadline = std::chrono::seconds(5));

}  // namespace kovira::desktop
