#pragma once
// The running local server: everything the configuration turns into, with the
// order in which it starts and stops.
//
//   auto listener = kovira::app::open_listener(io.get_executor(), config);
//   auto app = kovira::app::create_app(config);       // the start; its error text
//   auto port = (*app)->serve(std::move(*listener));
//   ...
//   (*app)->shutdown(std::chrono::seconds(5));        // also done by the destructor
//
// Thread contract: create_app, serve and shutdown are called from one thread (the
// program's main thread); the server's tasks run on the app's own worker threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kovira/app/config.hpp"
#include "kovira/cloud/options.hpp"
#include "kovira/expected.hpp"
#include "kovira/http/router.hpp"

namespace kovira::http {
struct AppState;
}  // namespace kovira::http

namespace kovira::app {

// Adds routes of the caller's own (the desktop's "/__healthcheck").
using RouteAdder = std::function<void(http::Router&)>;

struct AppOptions {
  RouteAdder route_adder;
  // The host name under which the desktop window shows the console: a sign-in
  // asked for from there comes back to that host. Empty: the router's own.
  std::string webview_host;
  // The cloud side's periods and HTTP settings; the tests shorten them.
  cloud::CloudOptions cloud;
  // The three base addresses of the maker's services.
  cloud::CloudAddresses addresses = cloud::cloud_addresses();
};

class App {
 public:
  struct Parts;
  explicit App(std::unique_ptr<Parts> parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const;
  std::shared_ptr<const http::Router> router() const;
  std::shared_ptr<http::AppState> state() const;
  // "http://127.0.0.1:22280/": the address announced at start.
  const std::string& server_address() const;

  // Serves on a listener that the caller has opened, bound and set listening (on
  // any executor: it is taken over by the app's) on the configuration's port; the
  // bound port. Only once.
  Expected<std::uint16_t, std::string> serve(boost::asio::ip::tcp::acceptor listener);
  // The server's tasks run here, on the app's worker threads.
  boost::asio::io_context& io();

  // Stops in reverse of the start: no new connections, open connections closed
  // (WebSockets with "going away"), the relay and check-in, the manager's inbox,
  // the scanner (the batches it made are stored), then waits up to `deadline` for
  // the server's tasks to end before stopping the workers. Later calls do nothing.
  void shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens, binds and sets listening the configured address (listen_socket_addr) on
// `executor`, before the start: a port of 0 in `config` becomes the one the system
// picked, so that the addresses the server gives out (the sign-in's callback, the
// announced address) name it. The error text goes after "Failed to start the
// server: ".
Expected<boost::asio::ip::tcp::acceptor, std::string> open_listener(
    const boost::asio::any_io_executor& executor, Config& config);

// The start: install marker, database and its initialisation, start-up
// information and switches, user, local address, manager channel, cloud manager,
// karaoke manager, application state, the announced address (opened in the
// browser with `open`), the router. The error text is what the caller writes after
// "Failed to create app: " before it exits with status 1.
Expected<std::unique_ptr<App>, std::string> create_app(Config config, AppOptions options = {});

}  // namespace kovira::app
