// The server this build holds until the server application joins it: it keeps the
// bound listener (requests wait in its backlog) until the orderly shutdown.
#include <condition_variable>
#include <mutex>

#include "kovira/desktop/server.hpp"

namespace kovira::desktop {

namespace {

class ListenerOnly final : public LocalServer {
 public:
  Expected<void, std::string> serve(boost::asio::ip::tcp::acceptor listener) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    boost::system::error_code ec;
    listener.close(ec);
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

CreateServer default_server() {
  return [](app::Config) -> Expected<std::unique_ptr<LocalServer>, std::string> {
    return std::unique_ptr<LocalServer>(std::make_unique<ListenerOnly>());
  };
}

}  // namespace kovira::desktop
