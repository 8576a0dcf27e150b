#pragma once
// The cloud manager's tasks, as the manager's operations start them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "kovira/cloud/cloud_manager.hpp"
#include "kovira/db/schema.hpp"

namespace kovira::cloud {

// The log targets of this subsystem.
spdlog::logger& log_cloud();       // kovira::cloud_manager
spdlog::logger& log_connection();  // kovira::cloud_manager::connection_manager
spdlog::logger& log_relay();       // kovira::cloud_manager::cloud_connect

// What the connect task is started with.
struct ConnectJob {
  relay::UatResponse stored;
  std::string token_url;
  std::string relay_url;
  HttpClient client;
  CloudSinkPtr manager;
  Uuid user_id;
  std::optional<std::string> current_token;
  runtime::Receiver<relay::ClientRequest> outgoing;
  ConnectionId id = 0;
  RelayTimings timings;
  std::shared_ptr<RelayControl> control;
};

// Exchanges the user's token with the web API, then starts the relay connection
// and its forwarder; a failed exchange is reported as JOIN_KVR_ERROR.
void spawn_connect(boost::asio::any_io_executor ex, ConnectJob job);

// What one library upload is started with.
struct SyncJob {
  std::string user_id;
  std::string sync_url;
  db::DbVersion version;
  HttpClient client;
  db::DbPool pool;
  runtime::Blocking blocking;
  CloudSinkPtr manager;
};
void spawn_cloud_sync(boost::asio::any_io_executor ex, SyncJob job);

// The periodic check-in; runs until stop() or its owner's end.
class CheckinTask : public std::enable_shared_from_this<CheckinTask> {
 public:
  CheckinTask(boost::asio::any_io_executor ex, CheckinSource source, HttpClient client,
              std::string url, std::chrono::milliseconds period);
  void start();
  // Ends the loop at its next wait; an attempt in flight finishes first.
  void stop();

 private:
  boost::asio::awaitable<void> run();

  boost::asio::any_io_executor executor_;
  CheckinSource source_;
  HttpClient client_;
  std::string url_;
  std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kovira::cloud
