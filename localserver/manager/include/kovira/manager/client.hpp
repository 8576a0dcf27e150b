#pragma once
// What the HTTP layer calls: a copyable handle on the manager's inbox.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovira/manager/messages.hpp"

namespace kovira::manager {

class ManagerClient {
 public:
  ManagerClient() = default;
  explicit ManagerClient(InboxSender inbox) : inbox_(std::move(inbox)) {}

  // Registers a new connection; false when the manager has gone.
  boost::asio::awaitable<bool> connect(Connect c);
  // Hands over one request of a connection, waiting for room; false when the manager has gone.
  boost::asio::awaitable<bool> send(WsRxMessage m);
  // The connection has ended.
  boost::asio::awaitable<void> disconnected(Uuid session_id);

  // The sign-in page's address, or none when the manager has gone.
  boost::asio::awaitable<std::optional<std::string>> signin_address(
      std::vector<std::pair<std::string, std::string>> extra, std::optional<std::string> host);
  boost::asio::awaitable<std::optional<std::string>> account_address();
  // Whether a returning sign-in may go on (consumes the state when it may).
  boost::asio::awaitable<bool> consume_signin_state(std::string wsid, std::string state);
  // The sign-in of `user_id` is stored; true once the manager has taken it.
  boost::asio::awaitable<bool> signed_in(Uuid user_id);

  const InboxSender& inbox() const { return inbox_; }

 private:
  InboxSender inbox_;
};

}  // namespace kovira::manager
