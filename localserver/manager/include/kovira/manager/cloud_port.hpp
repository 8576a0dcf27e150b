#pragma once
// What the manager needs of the cloud side: the relay connection, the web API's
// token exchange and ping, and the library sync. The assembly adapts the cloud
// manager to it; the tests use a double.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovira/cloud/messages.hpp"
#include "kovira/expected.hpp"
#include "kovira/relay/frames.hpp"

namespace kovira::manager {

// The cloud side's failures are its own (Kind, fmt(): "Connection Error: <text>",
// "No Token", ...; debug(): "NoToken", "Other(\"<text>\")").
using cloud::CloudError;

template <class T = void>
using CloudResult = Expected<T, CloudError>;

// Called only from the manager's task, one call at a time.
class CloudPort {
 public:
  virtual ~CloudPort() = default;

  // Opens a new relay connection whose reports reach the manager's inbox as
  // CloudConnectMsg tagged `connection`, the manager's number for it; the previous
  // connection, if any, is let go. Success means only that its tasks started. Fails
  // with NoToken or DatabaseError (nothing started). Its database reads do not run
  // on the manager's task.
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
