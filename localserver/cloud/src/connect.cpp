// The connect task: the token exchange with the web API, then the relay
// connection and its forwarder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovira/codec/codec.hpp"
#include "kovira/json/writer.hpp"
#include "tasks.hpp"

namespace kovira::cloud {

namespace asio = boost::asio;

namespace {

// A null pointer means the task ended normally and logs nothing. The exception has to be rethrown
// because its text cannot be read through an exception_ptr.
void log_end(spdlog::logger& log, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.error("{} ended by a failure: {}", what, ex.what());
  } catch (...) {
    log.error("{} ended by a failure", what);
  }
}

// Runs the exchange first and opens the relay only if that succeeds. The job is taken by value so
// that its strings, queue end and control live in the coroutine frame across every suspension.
asio::awaitable<void> connect_task(ConnectJob job) {
  relay::UserTokenRequest request{job.user_id, job.stored.token, job.current_token,
                                  std::string("kvr")};
  log_connection().debug("getting zuq token...{}", job.token_url);
  auto exchanged = co_await exchange_token(job.client, job.token_url, std::move(request));
  if (!exchanged) {
    const CloudError& e = exchanged.error();
    log_cloud().error("Failed to get zuq token: {}", e.debug());
    // The outgoing queue closes before the report goes out, so whoever reads
    // the error finds sends already refused.
    job.outgoing.close();
    // Named before the co_await: GCC 12 mishandles braced temporaries inside one.
    CloudUpdateMessage report = cloud_update::CloudConnectMsg{job.id, relay::new_error_response_message(e.fmt())};
    // The report goes out under this connection's id, so the manager can tell a late failure of a
    // replaced connection from one of the current connection.
    const bool sent = co_await job.manager->send(std::move(report));
    if (!sent) log_cloud().error("Failed to send error msg to manager: {}", "channel closed");
    co_return;
  }
  // Replaced or disconnected while the exchange ran: nothing to open.
  if (job.control->stop_requested()) co_return;
  log_connection().debug("CONNECTING TO CLOUD WS WsConnectionBuilderWithToken::connect");
  // The relay connection gets the sending end and the forwarder the receiving end. When the
  // session ends and drops its sender, the channel ends and the forwarder finishes with it.
  auto [resp_tx, resp_rx] = runtime::make_channel<relay::ClientResponse>(kRelayQueueSize);
  const auto ex = co_await asio::this_coro::executor;
  spawn_relay_forwarder(ex, std::move(resp_rx), job.manager, job.id);
  // The queue moved in here already holds the join, which makes it the first request the writer
  // sends. The control goes along so that the manager's close() can reach the session.
  spawn_relay_connection(ex, RelayStart{std::move(job.relay_url), job.id, std::move(job.outgoing),
                                        std::move(resp_tx), job.manager, job.timings,
                                        job.control});
}

// Each response is handed over before the next is taken, which keeps their order and lets a slow
// manager fill the channel instead of memory. After a failed send the loop goes on draining, so
// the session is not left stuck on a full channel.
asio::awaitable<void> forward_relay_messages(runtime::Receiver<relay::ClientResponse> rx,
                                             CloudSinkPtr manager, ConnectionId id) {
  while (auto response = co_await rx.receive()) {
    log_connection().debug("CHAN msg");
    CloudUpdateMessage message = cloud_update::CloudConnectMsg{id, std::move(*response)};
    if (!co_await manager->send(std::move(message)))
      log_connection().error("Failed to forward message to manager: {}", "channel closed");
  }
  log_connection().info("ws rx channel closed");
}

}  // namespace

// Reduces every outcome to what the manager acts on: a 401 becomes NotAuthorized, while no reply,
// an unreadable body or any other status, such as 503, becomes NotConnected. The arguments are
// taken by value because the coroutine uses them after the caller may have moved on.
asio::awaitable<Expected<relay::UserTokenResponse, CloudError>> exchange_token(
    HttpClient client, std::string token_url, relay::UserTokenRequest request) {
  std::string body;
  json::Writer w(body);
  relay::write_user_token_request_json(w, request);
  HttpHeaders headers;
  bool has_type = false;
  // The client sends its default headers and the request's own side by side, without replacing one
  // by the other, so a type set in both places would go out twice.
  for (const auto& [name, value] : client.default_headers())
    if (name == "content-type") has_type = true;
  if (!has_type) headers.emplace_back("content-type", "application/json");
  auto reply = co_await client.post(token_url, std::move(body), std::move(headers));
  if (!reply) {
    log_cloud().debug("error getting zuq token online: {}", reply.error().message);
    co_return CloudError(CloudError::Kind::NotConnected);
  }
  log_cloud().debug("ZUQ token resp status: {}", reply->status_text());
  if (reply->status >= 200 && reply->status <= 299) {
    auto parsed = relay::read_user_token_response(relay::ReceivedBody(std::move(reply->body)));
    if (const auto* ok = std::get_if<relay::UserTokenResponse>(&parsed)) {
      log_cloud().debug("got new zuq token: {}", ok->location_id);
      co_return *ok;
    }
    log_cloud().warn("error parsing zuq token response");
    co_return CloudError(CloudError::Kind::NotConnected);
  }
  log_cloud().warn("error getting zuq token online: {}", reply->status_text());
  if (reply->status == 401) co_return CloudError(CloudError::Kind::NotAuthorized);
  log_cloud().warn("error getting zuq token httpcode: {}", reply->status);
  co_return CloudError(CloudError::Kind::NotConnected);
}

// Nobody awaits the task, so the completion handler is the one place where an exception that
// escapes it is seen.
void spawn_connect(asio::any_io_executor ex, ConnectJob job) {
  asio::co_spawn(ex, connect_task(std::move(job)),
                 [](std::exception_ptr e) { log_end(log_connection(), "connect task", e); });
}

// The coroutine owns the receiver and a share of the manager's sink, so the caller may drop its
// own references straight away.
void spawn_relay_forwarder(asio::any_io_executor ex,
                           runtime::Receiver<relay::ClientResponse> responses,
                           CloudSinkPtr manager, ConnectionId id) {
  asio::co_spawn(ex, forward_relay_messages(std::move(responses), std::move(manager), id),
                 [](std::exception_ptr e) { log_end(log_connection(), "relay forwarder", e); });
}

}  // namespace kovira::cloud
