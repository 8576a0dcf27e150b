#include "cloud_link.hpp"

#include <utility>

#include "kovira/log.hpp"
#include "app_log.hpp"

namespace kovira::app {

namespace {

manager::CloudUpdateMessage translate(cloud::CloudUpdateMessage m, const ConnectionTags& tags) {
  namespace in = cloud::cloud_update;
  namespace out = manager::cloud_update;
  if (auto* c = std::get_if<in::CloudConnectMsg>(&m)) {
    std::uint64_t tag;
    {
      std::lock_guard step(tags.step_mutex());
      tag = tags.tag(c->connection);
    }
    return out::CloudConnectMsg{std::move(c->response), tag};
  }
  if (auto* c = std::get_if<in::SyncComplete>(&m)) return out::SyncComplete{std::move(c->sync_id), c->count};
  if (auto* u = std::get_if<in::SyncUpdate>(&m)) return out::SyncUpdate{std::move(u->text)};
  return out::SyncError{std::move(std::get<in::SyncError>(m).text)};
}

}  // namespace

void ConnectionTags::set(cloud::ConnectionId id, std::uint64_t tag) {
  std::lock_guard lock(mutex_);
  tags_[id] = tag;
}

std::uint64_t ConnectionTags::tag(cloud::ConnectionId id) const {
  std::lock_guard lock(mutex_);
  auto it = tags_.find(id);
  return it == tags_.end() ? 0 : it->second;
}

cloud::CloudSinkPtr manager_cloud_sink(manager::InboxSender inbox,
                                       std::shared_ptr<const ConnectionTags> tags) {
  return cloud::make_channel_sink(std::move(inbox), [tags](cloud::CloudUpdateMessage m) {
    return manager::ManagerMessage(manager::manager_message::Cum{translate(std::move(m), *tags)});
  });
}

manager::CloudError to_manager_error(const cloud::CloudError& e) {
  namespace ce = manager::cloud_error;
  using K = cloud::CloudError::Kind;
  switch (e.kind()) {
    case K::Other: return ce::Other{e.text()};
    case K::NoNetwork: return ce::NoNetwork{};
    case K::NoToken: return ce::NoToken{};
    case K::NotAuthorized: return ce::NotAuthorized{};
    case K::AlreadyConnected: return ce::AlreadyConnected{};
    case K::NotConnected: return ce::NotConnected{};
    case K::DatabaseError: return ce::DatabaseError{};
    case K::QueueFull: return ce::QueueFull{};
    case K::ReconnectDisabled: return ce::ReconnectDisabled{};
  }
  return ce::Other{e.text()};
}

CloudLink::CloudLink(cloud::CloudManager cm, std::shared_ptr<ConnectionTags> tags)
    : cm_(std::move(cm)),
      tags_(std::move(tags)),
      ping_client_(cm_->client),
      ping_url_(cm_->api_base + "kvr/" + cm_->location_text + "/ping") {}

boost::asio::awaitable<manager::CloudResult<>> CloudLink::connect(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  if (!cm_) co_return manager::CloudError(manager::cloud_error::NotConnected{});
  std::lock_guard step(tags_->step_mutex());
  auto id = cm_->connect();
  if (!id) co_return to_manager_error(id.error());
  tags_->set(*id, connection);
  co_return std::monostate{};
}

manager::CloudResult<> CloudLink::send(const relay::ClientRequest& request) {
  std::lock_guard lock(mutex_);
  if (!cm_) return manager::CloudError(manager::cloud_error::NotConnected{});
  auto r = cloud::send_cloud_ws_msg(cm_->ws_connection, request);
  if (!r) return to_manager_error(r.error());
  return std::monostate{};
}

manager::CloudResult<> CloudLink::disconnect() {
  std::lock_guard lock(mutex_);
  if (!cm_) return manager::CloudError(manager::cloud_error::NotConnected{});
  auto r = cloud::disconnect_cloud(*cm_);
  if (!r) return to_manager_error(r.error());
  return std::monostate{};
}

boost::asio::awaitable<manager::CloudResult<>> CloudLink::start_sync() {
  std::lock_guard lock(mutex_);
  if (!cm_) co_return manager::CloudError(manager::cloud_error::NotConnected{});
  auto r = cm_->start_cloud_sync();
  if (!r) co_return to_manager_error(r.error());
  co_return std::monostate{};
}

void CloudLink::clear_cloud_songs() {
  std::lock_guard lock(mutex_);
  if (cm_) cloud::clear_cloud_songs(*cm_);
}

// The start-up token request: the signed-in user's access token for a token of
// the web API, kept in the cloud manager. Nothing is retried and the pages are not
// told; the lock is not held while the web API answers.
boost::asio::awaitable<void> CloudLink::fetch_token() {
  const auto& start_log = log::target("kovira::manager::start_manager");
  std::optional<cloud::HttpClient> client;
  std::string url;
  relay::UserTokenRequest request;
  {
    std::lock_guard lock(mutex_);
    if (!cm_) co_return;
    request.user_id = cm_->user_id;
    request.access_token = cm_->token;
    request.ut = "kvr";
    url = cm_->api_base + "kvr/" + cm_->user_id.to_string() + "/vuat";
    if (!request.access_token.empty()) {
      auto built = cloud::build_api_client(request.access_token, cm_->blocking(), cm_->options().http);
      if (built) client = std::move(*built);
    }
  }
  if (request.access_token.empty()) {
    start_log->error("zuq_token: {}", manager::cloud_error_text(manager::cloud_error::NoToken{}));
    co_return;
  }
  const manager::CloudError failed = manager::cloud_error::Other{"Failed to get token"};
  if (!client) {
    log::target("kovira::cloud_manager")->warn("error getting zuq token: the token is not a header value");
    start_log->error("zuq_token: {}", manager::cloud_error_text(failed));
    co_return;
  }
  auto reply = co_await cloud::exchange_token(*client, url, request);
  if (!reply) {
    start_log->error("zuq_token: {}", manager::cloud_error_text(failed));
    co_return;
  }
  start_log->debug("ZUQ token: {}", reply->location_id);
  std::lock_guard lock(mutex_);
  if (cm_) cm_->zuq_token = reply->token;
}

boost::asio::awaitable<void> CloudLink::ping() {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (!cm_) co_return;
    url = ping_url_;
  }
  cloud::HttpHeaders headers;
  auto reply = co_await ping_client_.get(url, headers);
  if (!reply) log::target("kovira::manager::start_manager")->warn("ping err: {}", reply.error().message);
}

void CloudLink::update_tokens(Uuid user_id, std::string token) {
  std::lock_guard lock(mutex_);
  if (cm_) cloud::update_cloud_client_tokens(*cm_, user_id, std::move(token));
}

std::string CloudLink::site_base() const {
  std::lock_guard lock(mutex_);
  return cm_ ? cm_->site_base : std::string();
}

void CloudLink::close() {
  std::optional<cloud::CloudManager> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(cm_);
  }
  if (gone) log()->debug("cloud manager closed");
}

}  // namespace kovira::app
