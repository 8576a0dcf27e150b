// kovira-server: the local server on its own, without the desktop shell.
#include <csignal>
#include <cstdio>

#include <pthread.h>

#include "kovira/app/app.hpp"
#include "kovira/app/logger.hpp"
#include "kovira/log.hpp"
#include "kovira/time_zone.hpp"
#include <chrono>

int main(int argc, char** argv) {
  kovira::name_time_zone();
  // The signals that end the server are taken by the main thread alone: blocked
  // here, before any other thread exists, so every later thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The terminal closing: an orderly stop too.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kovira::app::Config config = kovira::app::load_config_or_exit(argc, argv);
  kovira::app::init_logger(config.debug);
  auto log = kovira::log::target("kovira::app_a");

  // Bound first: with port 0 the port the system picks is the one the start names.
  boost::asio::io_context binding;
  auto listener = kovira::app::open_listener(binding.get_executor(), config);
  if (!listener) {
    std::fprintf(stderr, "Failed to start the server: %s\n", listener.error().c_str());
    return 1;
  }
  auto app = kovira::app::create_app(std::move(config));
  if (!app) {
    std::fprintf(stderr, "Failed to create app: %s\n", app.error().c_str());
    return 1;
  }
  auto port = (*app)->serve(std::move(*listener));
  if (!port) {
    std::fprintf(stderr, "Failed to start the server: %s\n", port.error().c_str());
    return 1;
  }
  log->info("listening on port {}", *port);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  log->info("received signal {}, stopping", signal_number);
  const auto started = std::chrono::steady_clock::now();
  (*app)->shutdown(std::chrono::milliseconds(3500));
  // Database work already running finishes before the app's blocking pool goes.
  app->reset();
  log->info("stopped in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
  return 0;
}
