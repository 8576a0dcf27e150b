#include "cloud_link.hpp"

#include <utility>

#include "app_log.hpp"
#include "kovira/log.hpp"
#include "kovira/runtime/blocking.hpp"

namespace kovira::app {

namespace {

// The blocking job is made outside the coroutine: GCC 12 mishandles lambdas that
// capture a coroutine's own parameters.
auto join_token_job(db::DbPool pool) {
  return [pool = std::move(pool)] { return cloud::read_join_token(pool); };
}

const cloud::CloudError kNotConnected(cloud::CloudError::Kind::NotConnected);

}  // namespace

cloud::CloudSinkPtr manager_cloud_sink(manager::InboxSender inbox) {
  return cloud::make_channel_sink(std::move(inbox), [](cloud::CloudUpdateMessage m) {
    return manager::ManagerMessage(manager::manager_message::Cum{std::move(m)});
  });
}

CloudLink::CloudLink(cloud::CloudManager cm)
    : cm_(std::move(cm)),
      pool_(cm_->db_pool),
      blocking_(cm_->blocking()),
      ping_client_(cm_->client),
      ping_url_(cm_->api_base + "kvr/" + cm_->location_text + "/ping") {}

// The database is read on the blocking pool before the lock is taken; the relay
// connection is then started under the lock without waiting.
boost::asio::awaitable<manager::CloudResult<>> CloudLink::connect(std::uint64_t connection) {
  {
    std::lock_guard lock(mutex_);
    if (!cm_) co_return kNotConnected;
  }
  auto join = co_await runtime::spawn_blocking(blocking_, join_token_job(pool_));
  std::lock_guard lock(mutex_);
  if (!cm_) co_return kNotConnected;
  if (!join) co_return std::move(join).error();
  cm_->connect(connection, std::move(join).value());
  co_return manager::CloudResult<>{};
}

manager::CloudResult<> CloudLink::send(const relay::ClientRequest& request) {
  std::lock_guard lock(mutex_);
  if (!cm_) return kNotConnected;
  return cloud::send_cloud_ws_msg(cm_->ws_connection, request);
}

manager::CloudResult<> CloudLink::disconnect() {
  std::lock_guard lock(mutex_);
  if (!cm_) return kNotConnected;
  return cloud::disconnect_cloud(*cm_);
}

boost::asio::awaitable<manager::CloudResult<>> CloudLink::start_sync() {
  std::lock_guard lock(mutex_);
  if (!cm_) co_return kNotConnected;
  co_return cm_->start_cloud_sync();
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
      auto built =
          cloud::build_api_client(request.access_token, cm_->blocking(), cm_->options().http);
      if (built) client = std::move(*built);
    }
  }
  if (request.access_token.empty()) {
    start_log->error("zuq_token: {}", cloud::CloudError(cloud::CloudError::Kind::NoToken).fmt());
    co_return;
  }
  const cloud::CloudError failed = cloud::CloudError::Other("Failed to get token");
  if (!client) {
    log::target("kovira::cloud_manager")
        ->warn("error getting zuq token: the token is not a header value");
    start_log->error("zuq_token: {}", failed.fmt());
    co_return;
  }
  auto reply = co_await cloud::exchange_token(*client, url, request);
  if (!reply) {
    start_log->error("zuq_token: {}", failed.fmt());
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
  if (!reply)
    log::target("kovira::manager::start_manager")->warn("ping err: {}", reply.error().message);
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
