// The local server of the desktop: the server application, served on the listener
// the start-up bound, stopped in order when the program exits.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "kovira/app/app.hpp"
#include "kovira/app/desktop_parts.hpp"
#include "kovira/app/platform.hpp"
#include "kovira/desktop/context.hpp"
#include "kovira/desktop/server.hpp"

namespace kovira::desktop {

namespace {

// create_app, serve and the app's shutdown all run on the server task's thread;
// shutdown() only wakes it.
class AppServer final : public LocalServer {
 public:
  AppServer(std::unique_ptr<app::App> app, std::chrono::milliseconds deadline)
      : app_(std::move(app)), deadline_(deadline) {}

  Expected<void, std::string> serve(boost::asio::ip::tcp::acceptor listener) override {
    std::unique_lock lock(mu_);
    if (!stop_) {
      lock.unlock();
      auto served = app_->serve(std::move(listener));
      if (!served) {
        stop_app();
        return served.error();
      }
      lock.lock();
      cv_.wait(lock, [&] { return stop_; });
    }
    lock.unlock();
    stop_app();
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  void stop_app() {
    app_->shutdown(deadline_);
    // The database closes with the app, once the work it was doing is done.
    app_.reset();
  }

  std::unique_ptr<app::App> app_;
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

CreateServer default_server(std::chrono::milliseconds shutdown_deadline) {
  return [shutdown_deadline](app::Config config) -> Expected<std::unique_ptr<LocalServer>, std::string> {
    app::AppOptions options;
    if (config.debug || config.serve_desktop.value_or(false)) options.route_adder = app::healthcheck_route_adder();
    options.webview_host = std::string(kPageHost);
    // The per-user data folder may not exist yet on a fresh account; it is made
    // readable by the user alone.
    if (config.db_path) {
      const auto folder = std::filesystem::path(*config.db_path).parent_path();
      if (!folder.empty()) {
        if (auto made = app::make_private_folder(folder.string()); !made) return made.error();
      }
    }
    auto made = app::create_app(std::move(config), std::move(options));
    if (!made) return made.error();
    return std::unique_ptr<LocalServer>(std::make_unique<AppServer>(std::move(made).value(), shutdown_deadline));
  };
}

}  // namespace kovira::desktop
