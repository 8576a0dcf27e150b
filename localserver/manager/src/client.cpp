#include "kovira/manager/client.hpp"

namespace kovira::manager {

namespace asio = boost::asio;

asio::awaitable<bool> ManagerClient::connect(Connect c) {
  ManagerMessage msg(std::move(c));
  const bool sent = co_await inbox_.send(std::move(msg));
  co_return sent;
}

asio::awaitable<bool> ManagerClient::send(WsRxMessage m) {
  ManagerMessage msg(manager_message::WsRx{std::move(m)});
  // A manager that waits for work handles the request on the connection's thread,
  // which then writes the reply itself: no other thread is woken for it.
  const bool sent = co_await inbox_.hand_over(std::move(msg));
  co_return sent;
}

asio::awaitable<void> ManagerClient::disconnected(Uuid session_id) {
  ManagerMessage msg(Disconnected{session_id});
  co_await inbox_.send(std::move(msg));
}

// (The questions are made into named messages before they are sent: GCC 12
// mishandles temporaries and structured bindings handed to coroutines.)
asio::awaitable<std::optional<std::string>> ManagerClient::signin_address(
    std::vector<std::pair<std::string, std::string>> extra, std::optional<std::string> host) {
  auto ch = runtime::make_channel<std::string>(1);
  ManagerMessage msg(route_call::SigninAddress{std::move(extra), std::move(host), std::move(ch.first)});
  const bool sent = co_await inbox_.send(std::move(msg));
  if (!sent) co_return std::nullopt;
  std::optional<std::string> got = co_await ch.second.receive();
  co_return got;
}

asio::awaitable<std::optional<std::string>> ManagerClient::account_address() {
  auto ch = runtime::make_channel<std::string>(1);
  ManagerMessage msg(route_call::AccountAddress{std::move(ch.first)});
  const bool sent = co_await inbox_.send(std::move(msg));
  if (!sent) co_return std::nullopt;
  std::optional<std::string> got = co_await ch.second.receive();
  co_return got;
}

asio::awaitable<bool> ManagerClient::consume_signin_state(std::string wsid, std::string state) {
  auto ch = runtime::make_channel<bool>(1);
  ManagerMessage msg(
      route_call::ConsumeSigninState{std::move(wsid), std::move(state), std::move(ch.first)});
  const bool sent = co_await inbox_.send(std::move(msg));
  if (!sent) co_return false;
  std::optional<bool> got = co_await ch.second.receive();
  co_return got.value_or(false);
}

asio::awaitable<bool> ManagerClient::signed_in(Uuid user_id) {
  auto ch = runtime::make_channel<bool>(1);
  ManagerMessage msg(route_call::SignedIn{user_id, std::move(ch.first)});
  const bool sent = co_await inbox_.send(std::move(msg));
  if (!sent) co_return false;
  std::optional<bool> got = co_await ch.second.receive();
  co_return got.value_or(false);
}

}  // namespace kovira::manager
