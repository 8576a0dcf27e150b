#pragma once
// The server's handle on the maker's cloud: the web-API client with the user's
// token, the base addresses, this installation's identity, and the one relay
// connection. The manager owns it and uses it only while holding its own lock (the
// blocking reads of a connect step come before, outside it); the tasks it starts
// hold copies of what they need, never the record.
//
// Reports reach the manager through its sink (messages.hpp):
// - CloudConnectMsg{connection, frame}, `connection` being the number the connect
//   step was given: every frame the relay sends, and the
//   connection's own reports as staff replies: JOIN_KVR_ERROR "Not Authorized" /
//   "Not Connected" (token exchange failed), "Disconnected from cloud" (the
//   session failed), "connection failed" (a request could not be written), and
//   CONNECTION_CLOSED "Cloud connection closed" once per started session.
// - SyncComplete / SyncError: exactly one per started library upload.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovira/cloud/http_client.hpp"
#include "kovira/cloud/messages.hpp"
#include "kovira/cloud/options.hpp"
#include "kovira/cloud/relay.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/expected.hpp"
#include "kovira/relay/web_api.hpp"
#include "kovira/uuid.hpp"

namespace kovira::cloud {

// Builds the current check-in record (for the server: the start-up information,
// read under its lock). Called once per tick.
using CheckinSource = std::function<relay::CheckinData()>;

class CheckinTask;

// What the connect step needs of the database: the stored user token and its user.
struct JoinToken {
  relay::UatResponse stored;
  Uuid user_id;
};

// BLOCKING: reads the database information and the stored user token. Fails with
// DatabaseError when the information cannot be read, NoToken when no token is stored
// or its user id is not one.
Expected<JoinToken, CloudError> read_join_token(const db::DbPool& pool);

class CloudManager {
 public:
  CloudManager(CloudManager&&) noexcept;
  CloudManager& operator=(CloudManager&&) noexcept;
  // Stops the check-in and closes the relay connection.
  ~CloudManager();

  // The web-API client with the token's headers.
  HttpClient client;
  // Ends with "/".
  std::string api_base;
  std::string relay_url;
  // Empty while nobody has signed in.
  std::string token;
  // The web API's token of the start-up request; empty until it answers.
  std::string zuq_token;
  // Ends with "/".
  std::string site_base;
  // The user id this manager was created with: the key of every web-API address
  // but the sync's. Fixed at creation.
  std::string location_text;
  std::string api_key;
  db::DbPool db_pool;
  CloudSinkPtr manager_tx;
  // The signed-in user; nil when none.
  Uuid user_id;
  // Present while connected.
  std::optional<RelayConnection> ws_connection;

  // The connect step, with what read_join_token read: makes a new outgoing queue with
  // the join request already in it, closes the present connection (if any), starts
  // the token exchange and, once it succeeds, the relay connection. Every report of
  // the new connection carries `connection`, the caller's number for it. Waits on
  // nothing, neither the network nor the database.
  void connect(ConnectionId connection, JoinToken token);

  // Starts a library upload; fails, starting nothing, when the database
  // information cannot be read or there is no user (nil user id).
  Expected<void, CloudError> start_cloud_sync();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const runtime::Blocking& blocking() const { return blocking_; }
  const CloudOptions& options() const { return options_; }

 private:
  friend Expected<CloudManager, std::string> new_cloud_manager(
      boost::asio::any_io_executor, runtime::Blocking, std::string, db::DbPool, std::string,
      std::string, Uuid, std::string, std::string, CloudSinkPtr, std::string, CheckinSource,
      CloudOptions);
  CloudManager(boost::asio::any_io_executor ex, runtime::Blocking blocking, HttpClient client,
               db::DbPool pool, CloudOptions options);

  boost::asio::any_io_executor executor_;
  runtime::Blocking blocking_;
  CloudOptions options_;
  std::shared_ptr<CheckinTask> checkin_;
};

// The web-API client: default headers "authorization" and "x-zur-group-id", both
// "Token " + token. Fails with "Failed to parse own header".
Expected<HttpClient, std::string> build_api_client(const std::string& token,
                                                   runtime::Blocking blocking,
                                                   HttpClientOptions options = {});

// Creates the cloud manager and starts its check-in (at once, then every period).
// Its tasks run on `ex`, its web requests and database work on `blocking`.
// Fails when the token cannot be a header value.
Expected<CloudManager, std::string> new_cloud_manager(
    boost::asio::any_io_executor ex, runtime::Blocking blocking, std::string api_key, db::DbPool pool, std::string api_base,
    std::string relay_url, Uuid user_id, std::string token, std::string site_base,
    CloudSinkPtr manager_tx, std::string location_text, CheckinSource checkin,
    CloudOptions options = {});

// A new user and token (sign-in). The token is stored even when no client can be
// built from it; the old client then stays.
void update_cloud_client_tokens(CloudManager& cm, Uuid user_id, std::string token);

// The stored user token ("zdevuapp"), or none. Lists the stored keys (never their
// values) on standard output first.
std::optional<relay::UatResponse> load_user_token(const db::DbPool& pool);

// Queues one request for the relay without waiting: NotConnected when there is no
// connection or its queue has closed, QueueFull when it has no room.
Expected<void, CloudError> send_cloud_ws_msg(std::optional<RelayConnection>& ws_connection,
                                             relay::ClientRequest request);

// Drops the relay connection and ends its session; NotConnected when there is none.
Expected<void, CloudError> disconnect_cloud(CloudManager& cm);

// The token exchange with the web API at `token_url`: success, NotAuthorized (401)
// or NotConnected (not sent, another status, an unreadable reply). Logs its steps,
// never a token.
boost::asio::awaitable<Expected<relay::UserTokenResponse, CloudError>> exchange_token(
    HttpClient client, std::string token_url, relay::UserTokenRequest request);

// Only logs: clearing the cloud's copy of the library is not offered.
void clear_cloud_songs(CloudManager& cm);

// The relay address of an installation: relay base + id + "?loc_id=" + id.
std::string relay_url_for(const std::string& relay_base, const Uuid& location);

}  // namespace kovira::cloud
