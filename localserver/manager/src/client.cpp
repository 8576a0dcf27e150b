#include "kovira/manager/client.hpp"

namespace kovira::manager {

namespace asio = boost::asio;

asio::awaitable<bool> ManagerClient::connect(Connect c) {
  co_return co_await inbox_.send(ManagerMessage(std::move(c)));
}

asio::awaitable<bool> ManagerClient::send(WsRxMessage m) {
  co_return co_await inbox_.send(ManagerMessage(manager_message::WsRx{std::move(m)}));
}

asio::awaitable<void> ManagerClient::disconnected(Uuid session_id) {
  co_await inbox_.send(ManagerMessage(Disconnected{session_id}));
}

namespace {
// Sends a question and waits for its one answer; none when the manager has gone.
template <class T, class Msg>
asio::awaitable<std::optional<T>> ask(InboxSender& inbox, Msg msg,
                                      runtime::Receiver<T> answer) {
  if (!co_await inbox.send(ManagerMessage(std::move(msg)))) co_return std::nullopt;
  co_return co_await answer.receive();
}
}  // namespace

asio::awaitable<std::optional<std::string>> ManagerClient::signin_address(
    std::vector<std::pair<std::string, std::string>> extra, std::optional<std::string> host) {
  auto [tx, rx] = runtime::make_channel<std::string>(1);
  co_return co_await ask<std::string>(
      inbox_, route_call::SigninAddress{std::move(extra), std::move(host), std::move(tx)},
      std::move(rx));
}

asio::awaitable<std::optional<std::string>> ManagerClient::account_address() {
  auto [tx, rx] = runtime::make_channel<std::string>(1);
  co_return co_await ask<std::string>(inbox_, route_call::AccountAddress{std::move(tx)},
                                      std::move(rx));
}

asio::awaitable<bool> ManagerClient::consume_signin_state(std::string wsid, std::string state) {
  auto [tx, rx] = runtime::make_channel<bool>(1);
  auto r = co_await ask<bool>(
      inbox_, route_call::ConsumeSigninState{std::move(wsid), std::move(state), std::move(tx)},
      std::move(rx));
  co_return r.value_or(false);
}

}  // namespace kovira::manager
