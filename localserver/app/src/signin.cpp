#include "kovira/app/signin.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "kovira/app/startup_info.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/async.hpp"
#include "kovira/log.hpp"
#include "kovira/text/utf8.hpp"
#include "app_log.hpp"

namespace kovira::app {

namespace {

constexpr const char* kVerifyFailed = "error verifying token";
constexpr std::string_view kNoCode = "no_code";
constexpr std::string_view kNeedsVerification = "needs_email_verification";
constexpr std::string_view kParseFailed = "error parsing token";
constexpr std::string_view kStoreFailed = "error storing token";
constexpr std::string_view kSuccess = "";

http::Response to_console(std::string_view error) {
  if (error.empty()) return http::redirect_response("/");
  return http::redirect_response("/?error=" + boost::urls::encode(error, boost::urls::unreserved_chars));
}

// The request body of the token route; the code is left out of its log form.
struct UatRequest {
  std::string user_id;
  std::string token;
  relay::CheckinData data;
};

std::string uat_request_json(const UatRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("user_id");
  w.string(r.user_id);
  w.key("token");
  w.string(r.token);
  w.key("data");
  relay::write_checkin_data_json(w, r.data);
  w.end_object();
  return out;
}

// The message of a refusal with lists of messages: the first text of the first
// name, "error" when there is none.
std::string first_error(const relay::uat::Errors& e) {
  if (e.data.empty() || e.data.begin()->second.empty()) return "error";
  return e.data.begin()->second.front();
}

}  // namespace

boost::asio::awaitable<http::Response> server_login_callback_handler(
    std::shared_ptr<const SigninContext> ctx, pages::LoginCallbackQuery query,
    http::Request& req) {
  // The state and the code are secrets of this sign-in: only whether they came.
  log()->debug(
      "server_login_callback_handler: \nqs: state: {} user_id={} status={} code: {} addr: {}",
      query.state ? "presented, " + std::to_string(query.state->size()) + " characters"
                  : std::string("none"),
      query.user_id.value_or(""), query.status.value_or(""), query.code ? "presented" : "none",
      http::endpoint_text(req.peer));
  const std::string code = query.code.value_or("");
  const std::string state = query.state.value_or("");
  const std::string user_id = query.user_id.value_or(Uuid{}.to_string());
  const std::string status = query.status.value_or("");
  const std::string wsid(req.param("wsid"));

  if (status == kNeedsVerification) {
    log()->info("user needs email verification");
    co_return to_console(kNeedsVerification);
  }
  // The state is consumed whatever follows, so a code seen once cannot be replayed.
  manager::ManagerClient manager = ctx->manager;
  const bool state_ok = co_await manager.consume_signin_state(wsid, state);
  if (!state_ok) co_return to_console(kNoCode);
  if (code.empty()) co_return to_console(kNoCode);

  relay::CheckinData data = app_data_record(ctx->app_init->get());
  if (auto missing = relay::missing_identity_field(data))
    log()->warn("error in app data: {}", *missing);

  UatRequest body{user_id, code, data};
  log()->debug("req_data: user_id: {} data: {}", body.user_id, codec::debug(body.data));

  cloud::HttpClient client(*ctx->blocking);
  if (auto built = cloud::HttpClient::build(*ctx->blocking, {}, ctx->http)) client = std::move(*built);
  cloud::HttpHeaders headers;
  headers.emplace_back("content-type", "application/json");
  std::string url = ctx->site_base + "uatiss/";
  auto reply = co_await client.post(url, uat_request_json(body), std::move(headers));

  std::string message;
  std::optional<relay::UatResponse> uat;
  if (!reply) {
    log()->warn("error getting token: {}", reply.error().message);
    message = kVerifyFailed;
  } else if (reply->status != 200) {
    log()->warn("error getting token: {}\n{} {} ({} bytes)", reply->status_text(),
                url, reply->status_text(), reply->body.size());
    message = kVerifyFailed;
  } else if (auto parsed = relay::json_read_uat_responses(reply->body); !parsed) {
    log()->error("ERR: {}", parsed.error().to_string());
    message = kParseFailed;
  } else if (auto* d = std::get_if<relay::uat::Data>(&*parsed)) {
    uat = d->value;
  } else if (auto* e = std::get_if<relay::uat::Error>(&*parsed)) {
    message = e->value.empty() ? "error" : e->value;
  } else {
    const auto& errs = std::get<relay::uat::Errors>(*parsed);
    log()->error("UAT ERR: {}", codec::debug(errs));
    message = first_error(errs);
  }
  if (!uat) {
    log()->warn("error getting token: {}", message);
    co_return to_console(message);
  }

  log()->debug("uat:_ {}", uat->id);
  // A token that cannot travel as a header value would break every later request
  // to the web API, and a record whose id is no UUID can never connect.
  if (!cloud::valid_header_value(uat->token) || !text::is_valid_utf8(uat->token)) {
    log()->warn("error getting token: the token is not a header value");
    co_return to_console(kParseFailed);
  }
  auto parsed_id = parse_uuid(uat->id);
  if (!parsed_id) {
    log()->warn("error parsing user id from UAT: {}", uat->id);
    co_return to_console(kParseFailed);
  }
  ctx->update_tokens(*parsed_id, uat->token);
  log()->info("updated cloud tokens");

  log()->debug("Storing UAT in db... {}", uat->id);
  const std::string stored = codec::to_json(*uat);
  auto set = co_await db::run(
      *ctx->db_pool, *ctx->blocking,
      [&stored](db::Connection& c) { return db::set_kv_on_connection(c, kUserTokenKey, stored); },
      db::PoolUse::write);
  if (!set) {
    log()->error("failed to store the user token: {}", set.error().debug());
    co_return to_console(kStoreFailed);
  }
  log()->debug("updated_db (uat): {}", true);
  // The pages take the account now, not at the next start.
  const bool taken = co_await manager.signed_in(*parsed_id);
  if (!taken) log()->warn("the manager did not take the sign-in");
  co_return to_console(kSuccess);
}

}  // namespace kovira::app
