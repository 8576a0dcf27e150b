/*
 * Ties one installation to the web API and the relay, and owns the tasks that do the talking.
 * new_cloud_manager builds the HTTP client and starts the check-in; read_join_token then yields
 * what connect needs to queue a join and spawn the connect task, and send_cloud_ws_msg feeds later
 * requests into the same queue. The spawned tasks get copies of the client, addresses and tokens,
 * so they never reach back into the manager; their results arrive through manager_tx. At most one
 * relay connection is held at a time, and both replacing and destroying the manager end it
 * together with the check-in.
 */
#include "kovira/cloud/cloud_manager.hpp"

#include <cstdio>
#include <cstdlib>

#include "kovira/codec/codec.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "tasks.hpp"

#ifndef KOVIRA_API_BASE
// The bases end in a slash because paths are appended to them without a separator; an override has
// to keep that.
#define KOVIRA_API_BASE "https://api.kovira.app/"
#endif
#ifndef KOVIRA_SITE_BASE
#define KOVIRA_SITE_BASE "https://kovira.app/kvr/c4e1a7b3/"
#endif
#ifndef KOVIRA_RELAY_BASE
#define KOVIRA_RELAY_BASE "wss://api.kovira.app/9d0f3b6c2e8a4f1d7b35/"
#endif

namespace kovira::cloud {

// The logger is looked up on the first call and kept for the life of the process; the two below
// work the same way.
spdlog::logger& log_cloud() {
  static auto l = log::target("kovira::cloud_manager");
  return *l;
}
spdlog::logger& log_connection() {
  static auto l = log::target("kovira::cloud_manager::connection_manager");
  return *l;
}
spdlog::logger& log_relay() {
  static auto l = log::target("kovira::cloud_manager::cloud_connect");
  return *l;
}

// The same "Token ..." text goes out in both headers. The build fails when the token holds a byte
// that no header may carry, such as a line break.
Expected<HttpClient, std::string> build_api_client(const std::string& token,
                                                   runtime::Blocking blocking,
                                                   HttpClientOptions options) {
  const std::string value = "Token " + token;
  return HttpClient::build(std::move(blocking), {{"authorization", value}, {"x-zur-group-id", value}},
                           options);
}

CloudManager::CloudManager(boost::asio::any_io_executor ex, runtime::Blocking blocking,
                           HttpClient http, db::DbPool pool, CloudOptions options)
    : client(std::move(http)), db_pool(std::move(pool)), executor_(std::move(ex)),
      blocking_(std::move(blocking)), options_(options) {}

// The source keeps a null checkin_ and, if it was connected, a handle with a null control, so its
// destructor stops nothing that now belongs to the new object.
CloudManager::CloudManager(CloudManager&&) noexcept = default;

CloudManager& CloudManager::operator=(CloudManager&& o) noexcept {
  if (this != &o) {
    // This object's own tasks are stopped before their handles are overwritten. The check-in keeps
    // itself alive, so dropping the pointer alone would leave it running.
    if (checkin_) checkin_->stop();
    if (ws_connection) ws_connection->close();
    client = std::move(o.client);
    api_base = std::move(o.api_base);
    relay_url = std::move(o.relay_url);
    token = std::move(o.token);
    zuq_token = std::move(o.zuq_token);
    site_base = std::move(o.site_base);
    location_text = std::move(o.location_text);
    api_key = std::move(o.api_key);
    db_pool = std::move(o.db_pool);
    manager_tx = std::move(o.manager_tx);
    user_id = o.user_id;
    ws_connection = std::move(o.ws_connection);
    // A moved-from optional still counts as set, so it is emptied to keep the source from looking
    // connected.
    o.ws_connection.reset();
    executor_ = std::move(o.executor_);
    blocking_ = o.blocking_;
    options_ = o.options_;
    checkin_ = std::move(o.checkin_);
  }
  return *this;
}

CloudManager::~CloudManager() {
  if (checkin_) checkin_->stop();
  if (ws_connection) ws_connection->close();
}

// The client comes first, so a refused token returns an error before any task has started. The
// check-in is running by the time the manager is returned, which is why the move operations have
// to hand it over intact.
Expected<CloudManager, std::string> new_cloud_manager(
    boost::asio::any_io_executor ex, runtime::Blocking blocking, std::string api_key,
    db::DbPool pool, std::string api_base,
    std::string relay_url, Uuid user_id, std::string token, std::string site_base,
    CloudSinkPtr manager_tx, std::string location_text, CheckinSource checkin,
    CloudOptions options) {
  auto client = build_api_client(token, blocking, options.http);
  if (!client) return std::move(client).error();
  CloudManager cm(ex, blocking, std::move(client).value(), std::move(pool), options);
  cm.api_base = std::move(api_base);
  cm.relay_url = std::move(relay_url);
  cm.token = std::move(token);
  cm.site_base = std::move(site_base);
  cm.location_text = std::move(location_text);
  cm.api_key = std::move(api_key);
  cm.manager_tx = std::move(manager_tx);
  cm.user_id = user_id;
  const std::string checkin_url = cm.api_base + "kvr/" + cm.location_text + "/checkin";
  log_cloud().debug("starting checkin interval...{}", checkin_url);
  cm.checkin_ = std::make_shared<CheckinTask>(ex, std::move(checkin), cm.client, checkin_url,
                                              options.checkin_period);
  cm.checkin_->start();
  return cm;
}

void update_cloud_client_tokens(CloudManager& cm, Uuid user_id, std::string token) {
  log_cloud().debug("updating cloud client tokens");
  cm.user_id = user_id;
  // Default headers are fixed when a client is built, so a new token needs a new client. Requests
  // still running hold the old client's state themselves. If the build fails, the old client stays
  // in use.
  auto client = build_api_client(token, cm.blocking(), cm.options().http);
  if (client)
    cm.client = std::move(client).value();
  else
    log_cloud().error("failed to update cloud client tokens: {}", client.error());
  log_cloud().debug("updated cloud client tokens {}", user_id.to_string());
  cm.token = std::move(token);
}

// The key listing is only a diagnostic: when it fails, the error is logged and the token is still
// looked up. A missing record and an unreadable one both give nullopt.
std::optional<relay::UatResponse> load_user_token(const db::DbPool& pool) {
  // The keys alone: the values hold the access token and the local passcode.
  if (auto conn = db::get_db_connection(pool); !conn) {
    log_cloud().error("error dumping kv: {}", conn.error().fmt());
  } else {
    try {
      auto stmt = (*conn)->prepare("SELECT key,value FROM _kv");
      while (stmt.step()) {
        const std::string line = "key: " + stmt.column_text(0) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::fflush(stdout);
    } catch (const db::sqlite::Error& e) {
      log_cloud().error("error dumping kv: {}", db::db_error_from_sqlite(e).fmt());
    }
  }
  auto value = db::get_kv(pool, "zdevuapp");
  if (!value) return std::nullopt;
  auto record = relay::read_uat_response(*value);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Expected<JoinToken, CloudError> read_join_token(const db::DbPool& pool) {
  auto info = db::get_db_info(pool);
  if (!info) return CloudError(CloudError::Kind::DatabaseError);
  log_cloud().debug("user info: {} db info: {}",
                    info->user ? info->user->username + " " + info->user->user_id : "None",
                    info->version ? info->version->id.to_string() : "None");
  auto stored = load_user_token(pool);
  if (!stored) return CloudError(CloudError::Kind::NoToken);
  // The id is parsed while the record is still whole, since the return below moves the record
  // away. An id that is not a UUID counts as having no token.
  auto id = parse_uuid(stored->id);
  if (!id) return CloudError(CloudError::Kind::NoToken);
  return JoinToken{std::move(*stored), *id};
}

// Returns before anything is connected: the join waits in the queue while the spawned task
// exchanges the token and opens the session. Failures of that task reach the manager later as
// messages carrying this connection id.
void CloudManager::connect(ConnectionId connection, JoinToken join_token) {
  if (ws_connection) log_cloud().warn("already connected, NOT PREVENTING RECONNECT");
  const Uuid id = join_token.user_id;
  protocol::staff::KoviraJoin join;
  join.value.user_id = id;
  join.value.username = "_";
  join.value.token = join_token.stored.token;
  relay::ClientRequest request{id, id, timestamp(),
                               protocol::actions::Staff{protocol::StaffActions(join)},
                               std::string("JOIN-1")};

  auto [tx, rx] = runtime::make_channel<relay::ClientRequest>(kRelayQueueSize);
  // The join goes in before anybody else holds the queue, so nothing overtakes it.
  const auto queued = tx.try_send(std::move(request));
  log_cloud().debug("join msg sent: {}", queued == runtime::SendStatus::sent ? "Ok" : "Err");

  // The old session ends before the new one starts; its late reports carry its id.
  if (ws_connection) {
    ws_connection->close();
    ws_connection.reset();
  }
  // Shared by the task and the handle, so a close() that comes during the token exchange, before
  // any session exists, is remembered and keeps the relay connection from being opened.
  auto control = std::make_shared<RelayControl>();
  // The join above has already copied the stored token, so the record can be moved here. An empty
  // current token is passed as absent, not as an empty string.
  ConnectJob job{std::move(join_token.stored),
                 api_base + "kvr/" + location_text + "/vuat",
                 relay_url,
                 client,
                 manager_tx,
                 id,
                 token.empty() ? std::nullopt : std::optional<std::string>(token),
                 std::move(rx),
                 connection,
                 options_.relay,
                 control};
  spawn_connect(executor_, std::move(job));
  ws_connection.emplace(connection, std::move(tx), std::move(control));
}

// Never waits for room: a full queue gives QueueFull at once, while a missing or closed one gives
// NotConnected. On failure the request is not queued and the handle stays in place; opening a new
// connection is left to the caller.
Expected<void, CloudError> send_cloud_ws_msg(std::optional<RelayConnection>& ws_connection,
                                             relay::ClientRequest request) {
  if (!ws_connection) return CloudError(CloudError::Kind::NotConnected);
  switch (ws_connection->queue().try_send(std::move(request))) {
    case runtime::SendStatus::sent:
      return {};
    case runtime::SendStatus::full:
      log_cloud().error("error sending ws msg: {}", "no available capacity");
      log_cloud().error("cloud ws channel full, reconnecting...");
      return CloudError(CloudError::Kind::QueueFull);
    case runtime::SendStatus::closed:
      break;
  }
  log_cloud().error("error sending ws msg: {}", "channel closed");
  log_cloud().error("cloud ws channel closed, reconnecting...");
  return CloudError(CloudError::Kind::NotConnected);
}

Expected<void, CloudError> disconnect_cloud(CloudManager& cm) {
  log_cloud().debug("disconnecting from cloud ws...");
  if (!cm.ws_connection) return CloudError(CloudError::Kind::NotConnected);
  // Closing comes before the reset because dropping the handle closes only the queue, while
  // close() also ends the session. A second call finds no handle and returns NotConnected.
  cm.ws_connection->close();
  cm.ws_connection.reset();
  return {};
}

void clear_cloud_songs(CloudManager&) {
  log_cloud().error("clearing cloud songs UNIMPLEMENTED");
}

// Success means only that the sync was started; its outcome comes through manager_tx. The checks
// run first, so no job is spawned without a version record to start from or a user to address.
Expected<void, CloudError> CloudManager::start_cloud_sync() {
  log_cloud().info("starting cloud sync...");
  const std::string uid = user_id.to_string();
  auto info = db::get_db_info(db_pool);
  if (!info || !info->version) return CloudError(CloudError::Kind::DatabaseError);
  // An upload addressed to nobody.
  if (user_id.is_nil()) return CloudError(CloudError::Kind::NoToken);
  log_cloud().info("last sync id: {} - time: {}", info->version->last_sync_id,
                   info->version->last_sync_time);
  log_cloud().warn("TODO: have user select search index");
  spawn_cloud_sync(executor_, SyncJob{uid, api_base + "kvr/" + uid + "/cloudsync", *info->version,
                                      client, db_pool, blocking_, manager_tx});
  return {};
}

namespace {
// A variable that is set but empty counts as unset, so it cannot blank out an address.
std::string setting(const char* env, const char* built_in) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(built_in);
}
}  // namespace

CloudAddresses cloud_addresses() {
  return {setting("KOVIRA_API_BASE", KOVIRA_API_BASE),
          setting("KOVIRA_SITE_BASE", KOVIRA_SITE_BASE),
          setting("KOVIRA_RELAY_BASE", KOVIRA_RELAY_BASE)};
}

// The location goes in twice, as the last path segment and as the query value: a base ending in
// "r/" with id X gives "r/X?loc_id=X".
std::string relay_url_for(const std::string& relay_base, const Uuid& location) {
  const std::string id = location.to_string();
  return relay_base + id + "?loc_id=" + id;
}

}  // namespace kovira::cloud
