// The permission gate, the dispatch of each request to its operation, and the
// requests that are answered here: the connection's bookkeeping, the plain library
// queries and those that only log.
#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"
#include "manager_impl.hpp"
#include "manager_log.hpp"

namespace kovira::manager::detail {

namespace ra = pages::response_action;

// Returns nothing when the request may go ahead, otherwise the text to show. Open requests pass
// even without a known role, and an admin passes every class. Anyone else is told to log in for
// the admin class and that the feature is not active for the remaining ones.
std::optional<std::string_view> check_permission(pages::RequestClass cls,
                                                 std::optional<UserType> role) {
  if (cls == pages::RequestClass::open || role == UserType::Admin) return std::nullopt;
  if (cls == pages::RequestClass::admin) return "Please login as admin";
  return "This feature is not active";
}

// The role is read from the session when the request is handled, not when it was sent. A request
// whose session is already gone therefore has no role and passes only if its class is open.
asio::awaitable<void> Manager::handle(WsRxMessage msg) {
  Envelope& env = msg.env;
  if (action_log()->should_log(spdlog::level::debug))
    action_log()->debug("KaraokeManager handle cmi: {}", log::escaped(env.cmi.value_or("-")));
  std::optional<UserType> role;
  {
    // The turn covers just the lookup. The block ends it before the request is carried out,
    // because send_response takes a turn of its own through session_sender.
    runtime::TaskTurn turn(guard_);
    if (auto it = sessions_.find(env.session_id); it != sessions_.end()) role = it->second.role;
  }
  static const auto messages_log = log::target("kovira::messages");
  // The start-up information is copied only for lines that are written.
  if (messages_log->should_log(spdlog::level::debug)) {
    const AppInitConfig cfg = setup_.app_init->get();
    if (cfg.is_first_run) messages_log->debug("first run, allow setup");
    if (cfg.needs_onboarding) messages_log->debug("needs onboarding, allow setup");
  }
  if (auto denial = check_permission(pages::request_class(pages::request_tag(msg.action)), role)) {
    action_log()->warn("No permission for action: {}", pages::request_debug_text(msg.action));
    send_response(env, ra::FeatureNotEnabled{std::string(*denial)});
    co_return;
  }
  // carry_out takes the envelope and the request by reference. Both live in msg, a parameter held
  // in this coroutine's frame, so awaiting here keeps them valid until the operation is done.
  co_await std::visit([&](auto& a) { return carry_out(env, a); }, msg.action);
}

// Lets the act overloads be either plain functions or coroutines. The return type of the overload
// chosen for this request decides at compile time whether it is called or awaited.
template <class A>
asio::awaitable<void> Manager::carry_out(Envelope& env, A& request) {
  if constexpr (std::is_void_v<decltype(act(env, request))>) {
    act(env, request);
  } else {
    co_await act(env, request);
  }
  // A coroutine for the plain overloads too: a discarded co_await does not make one.
  co_return;
}

// Does not touch sessions_. The session's entry is made by the Connect message, in on_connect, so
// it does not depend on this request.
void Manager::act(const Envelope& env, const rq::Join& a) {
  const std::string sid = env.session_id.to_string();
  action_log()->debug("KaraokeManager handle: Join {}: {}", sid, codec::debug(a.value));
  action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
}

// Leaves the session in place; removal comes with the Disconnected message, in on_disconnected.
void Manager::act(const Envelope& env, const rq::Disconnect& a) {
  const std::string sid = env.session_id.to_string();
  action_log()->debug("KaraokeManager handle: Disconnect {}: {}", sid, codec::debug(a.value));
  action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
}

void Manager::act(const Envelope& env, const rq::Ack& a) {
  action_log()->debug("KaraokeManager handle: Ack MID {} {}", a.value, env.session_id.to_string());
}

namespace {
// The log lines of the plain queries that have one.
void log_query(const std::string&, const auto&) {}
// An overload for the exact request type is preferred to the empty generic one, so a query without
// its own overload is passed over silently. A new overload has to be declared ahead of the act
// template that calls it.
void log_query(const std::string& sid, const rq::GetSonglists&) {
  action_log()->debug("KaraokeManager handle: GetSonglists {}", sid);
}
void log_query(const std::string& sid, const rq::GetSonglistById& a) {
  action_log()->debug("KaraokeManager handle: GetSonglistById {} by {}", a.value, sid);
}
void log_query(const std::string& sid, const rq::InsertSonglist& a) {
  action_log()->debug("KaraokeManager handle: InsertSonglist {} by {}", codec::debug(a.value), sid);
}
void log_query(const std::string& sid, const rq::UpdateSonglist& a) {
  action_log()->debug("KaraokeManager handle: UpdateSonglist {} by {}", codec::debug(a.value), sid);
  // Sent all the same: the database answers it.
  if (!a.value.id) action_log()->error("KaraokeManager handle: UpdateSonglist no id");
}
void log_song_update(const std::string& sid, const auto& update) {
  action_log()->debug("KaraokeManager handle: UpdateSong {} by  {}", codec::debug(update), sid);
}
// Takes only the number of songs, so a large batch does not fill the log.
void log_song_updates(const std::string& sid, std::size_t count) {
  action_log()->debug("KaraokeManager handle: UpdateSongs {} by  {}", count, sid);
}
void log_query(const std::string& sid, const rq::UpdateSong& a) {
  log_song_update(sid, a.value);
}
void log_query(const std::string& sid, const rq::UpdateStoredSong& a) {
  log_song_update(sid, a.value);
}
void log_query(const std::string& sid, const rq::UpdateSongs& a) {
  log_song_updates(sid, a.value.size());
}
void log_query(const std::string& sid, const rq::UpdateStoredSongs& a) {
  log_song_updates(sid, a.value.size());
}
}  // namespace

// One body serves every request type that satisfies PlainQuery, with DbQuery naming the database
// query it turns into. The request is taken as non-const so that its value can be moved rather
// than copied.
template <PlainQuery A>
void Manager::act(const Envelope& env, A& a) {
  // Has to come first: the value is moved out of the request below, and the log line reads it.
  log_query(env.session_id.to_string(), a);
  using Query = typename DbQuery<A>::type;
  // A request without a value member becomes a default-made query.
  if constexpr (requires { a.value; }) {
    query_and_send(Query{std::move(a.value)}, env);
  } else {
    query_and_send(Query{}, env);
  }
}

// Writes a log line and sends the page no reply. The same holds for the backup and parse requests
// below.
void Manager::act(const Envelope& env, const rq::GetAllSongsDirect& a) {
  action_log()->debug("KaraokeManager handle: GetAllSongsDirect {} UNIMP {}",
                      env.session_id.to_string(), codec::debug(a.value));
}

void Manager::act(const Envelope& env, const rq::GenerateBackupFile&) {
  action_log()->debug("KaraokeManager handle: GenerateBackupFile {} UNIMP",
                      env.session_id.to_string());
}

void Manager::act(const Envelope& env, const rq::ParseBackFile& a) {
  action_log()->debug("KaraokeManager handle: ParseBackFile {} UNIMP {}",
                      env.session_id.to_string(), codec::debug(a.value));
}

void Manager::act(const Envelope& env, const rq::ParseCsv& a) {
  const std::string sid = env.session_id.to_string();
  action_log()->debug("KaraokeManager handle ParseCsv: {} wsid: {}", codec::debug(a.value), sid);
  action_log()->warn("UNIMP! ParseCsv: {} wsid: {}", codec::debug(a.value), sid);
}

}  // namespace kovira::manager::detail
