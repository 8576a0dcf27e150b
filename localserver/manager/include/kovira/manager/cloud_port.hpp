#pragma once
// What the manager needs of the cloud side: the relay connection, the web API's
// token exchange and ping, and the library sync. The assembly adapts the cloud
// manager to it; the tests use a double.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kovira/relay/frames.hpp"

namespace kovira::manager {

// The cloud side's failures.
namespace cloud_error {
struct Other {
  std::string text;
};
struct NoNetwork {};
struct NoToken {};
struct NotAuthorized {};
struct AlreadyConnected {};
struct NotConnected {};
struct DatabaseError {};
struct QueueFull {};
struct ReconnectDisabled {};
}  // namespace cloud_error
using CloudError =
    std::variant<cloud_error::Other, cloud_error::NoNetwork, cloud_error::NoToken,
                 cloud_error::NotAuthorized, cloud_error::AlreadyConnected,
                 cloud_error::NotConnected, cloud_error::DatabaseError, cloud_error::QueueFull,
                 cloud_error::ReconnectDisabled>;

// "Connection Error: <text>", "No Network", "No Token", ...
std::string cloud_error_text(const CloudError& e);
// The variant's name ("NoToken", "Other(<text>)").
std::string cloud_error_debug(const CloudError& e);

template <class T = std::monostate>
using CloudResult = std::variant<T, CloudError>;

// Called only from the manager's task, one call at a time.
class CloudPort {
 public:
  virtual ~CloudPort() = default;

  // Opens a new relay connection whose reports reach the manager's inbox as
  // CloudConnectMsg tagged `connection`; the previous connection, if any, is let go.
  // Success means only that its tasks started. Fails with NoToken or DatabaseError
  // (nothing started).
  virtual boost::asio::awaitable<CloudResult<>> connect(std::uint64_t connection) = 0;
  // Queues one request on the current connection without waiting: NotConnected
  // (none, or its queue closed) or QueueFull.
  virtual CloudResult<> send(const relay::ClientRequest& request) = 0;
  // Lets the current connection go; NotConnected when there is none.
  virtual CloudResult<> disconnect() = 0;
  // Starts the library upload, which reports to the inbox as SyncComplete /
  // SyncError. NoToken when no user is stored; any other error otherwise.
  virtual boost::asio::awaitable<CloudResult<>> start_sync() = 0;
  // Clears the songs stored in the cloud (logs only).
  virtual void clear_cloud_songs() = 0;
  // The start-up token exchange with the web API; logs its own outcome.
  virtual boost::asio::awaitable<void> fetch_token() = 0;
  // One ping of the web API; logs its failure.
  virtual boost::asio::awaitable<void> ping() = 0;
};

}  // namespace kovira::manager
