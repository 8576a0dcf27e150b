// Local login, logout and login check.
#include "access.hpp"
#include "handlers.hpp"
#include "http_log.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovira::http::handlers {

namespace {

// One text for a wrong code, a throttle refusal and a failed wait, so the client cannot tell them
// apart. It goes out through json_response with status 200, so a page must read the body to see
// the refusal.
constexpr std::string_view kRefusal =
    R"({"error":"Invalid username or password","message":"Invalid username or password"})";

Response login_reply(pages::UserLogin login) {
  return reply_response(pages::write_user_login_json(std::move(login)));
}

}  // namespace

Handler local_login(State state, CorsSettings cors) {
  return [state, cors](Request& req) -> asio::awaitable<Response> {
    if (!host_allowed(req, cors)) co_return forbidden_host();
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    auto body = pages::read_password_login(req.header(bhttp::field::content_type), req.raw.body());
    if (!body) co_return reply_response(body.error());
    login_log()->warn("IP: {} local_login_handler {} body: {} !!! LAA", endpoint_text(req.peer),
                   log::escaped(req.param("room_id")), codec::debug(*body));

    // A copy, so the settings stay the same for this attempt even if the configuration changes
    // during the waits below.
    const AppInitConfig init = state->init_config->get();
    if (init.user_prefs.require_local_login && init.local_access_code) {
      const auto peer = req.peer.address();
      // Held here so that the throttle outlives the attempt, also when the server
      // stops while it waits.
      const State held = state;
      // Declared after held, so it is destroyed before held lets go of the state that owns the
      // throttle.
      auto attempt = held->login_throttle.enter(peer);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // No value from turn means refusal, zero means go on, and another duration is slept before
      // asking again, since waking up does not by itself grant the turn.
      while (true) {
        const auto wait = attempt.turn();
        if (!wait) co_return json_response(std::string(kRefusal));
        if (*wait == LoginThrottle::Clock::duration::zero()) break;
        timer.expires_after(*wait);
        // as_tuple hands a cancelled timer back as an error code instead of an exception, so it
        // ends in a normal refusal.
        const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return json_response(std::string(kRefusal));
      }
      // The outcome of each comparison is reported to the throttle under the peer's address, as
      // refused or accepted.
      if (!constant_time_equal(body->password, *init.local_access_code)) {
        state->login_throttle.refused(peer);
        co_return json_response(std::string(kRefusal));
      }
      state->login_throttle.accepted(peer);
    }

    // The record is moved into the reply last, because the log line and the cookie still read its
    // id and token.
    pages::UserLogin login = new_admin_login(body->username, state->logins.now());
    state->logins.add(login);
    login_log()->debug("added user to user_map: {}", login.id);
    req.cookies.set(std::string(kLoginCookie), login.token, "Path=/; HttpOnly; SameSite=Strict");
    co_return login_reply(std::move(login));
  };
}

// Answers ok with or without a cookie, so logging out twice does no harm.
Handler local_logout(State state, CorsSettings cors) {
  return [state, cors](Request& req) -> asio::awaitable<Response> {
    if (!host_allowed(req, cors)) co_return forbidden_host();
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    const auto token = req.cookies.get(kLoginCookie);
    login_log()->debug("local_logout_handler room {}", log::escaped(req.param("room_id")));
    if (token) {
      state->logins.remove_by_token(*token);
      // The path must equal the one local_login set, or the browser keeps the cookie.
      req.cookies.remove(std::string(kLoginCookie), "/");
    }
    co_return empty_response(bhttp::status::ok);
  };
}

Handler login_check(State state) {
  return [state](Request& req) -> asio::awaitable<Response> {
    const auto token = req.cookies.get(kLoginCookie);
    if (token && state->logins.find_by_token(*token)) {
      // The answer is a fresh record named after the room and is not added to the logins. Its
      // token is replaced by the cookie's, so the page goes on with the login it has. Without a
      // valid login the status is also ok, but the body is empty.
      pages::UserLogin record =
          new_admin_login(std::string(req.param("room_id")), state->logins.now());
      record.token = std::string(*token);
      co_return login_reply(std::move(record));
    }
    co_return empty_response(bhttp::status::ok);
  };
}

}  // namespace kovira::http::handlers
