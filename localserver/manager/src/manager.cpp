#include "kovira/manager/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovira::manager {

namespace asio = boost::asio;

ManagerClock steady_manager_clock() {
  ManagerClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  return c;
}

Expected<ManagerHandle, std::string> start_manager(asio::any_io_executor ex, ManagerSetup setup,
                                                   std::optional<InboxReceiver> rx) {
  if (!rx) {
    rx = std::move(setup.inbound_rx);
    setup.inbound_rx.reset();
  }
  if (!rx) return std::string("WS RX not set");
  ManagerHandle h;
  h.tx_ = setup.manager_tx;
  // Interface stub: drains the inbox until the manager's loop lands.
  asio::co_spawn(
      ex,
      [rx = std::move(*rx)]() mutable -> asio::awaitable<void> {
        while (co_await rx.receive()) {
        }
      },
      asio::detached);
  return h;
}

}  // namespace kovira::manager
