/*
 * Runs the manager as one loop that takes messages from an inbox and awaits the handling of each
 * before taking the next. Page connections and requests, library updates, cloud reports and the
 * manager's own reconnect ticks come in by that one path. Session lookups and changes take a turn
 * on guard_, and replies leave through the session's outbox. Each relay connection has a tag, by
 * which late reports are told from current ones. start_manager checks the setup and spawns the
 * loop, plus a token fetch and a regular ping when there is a cloud side.
 */
#include "kovira/manager/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "manager_impl.hpp"
#include "manager_log.hpp"
#include "shared_listings.hpp"

namespace kovira::manager {

namespace asio = boost::asio;
namespace ra = pages::response_action;

ManagerClock steady_manager_clock() {
  ManagerClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  // The lambda captures nothing, which matters for a coroutine: captures would live in the
  // closure, not in the coroutine's frame. The timer runs on the executor of whoever awaits the
  // sleep.
  c.sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  return c;
}

namespace detail {

namespace {
const std::shared_ptr<spdlog::logger>& loop_log() {
  static const auto l = log::target("kovira::manager::cloud_message_handler");
  return l;
}

// Cloud side that is not there: nothing connects, nothing syncs.
class NoCloud final : public CloudPort {
 public:
  // NoToken is one of the errors that retryable() treats as final, so a missing cloud side does
  // not keep a reconnect loop going.
  asio::awaitable<CloudResult<>> connect(std::uint64_t) override {
    co_return CloudError(CloudError::Kind::NoToken);
  }
  // NotConnected makes a CloudAction try cloud_connect, which then fails with NoToken and ends the
  // attempt.
  CloudResult<> send(const relay::ClientRequest&) override {
    return CloudError(CloudError::Kind::NotConnected);
  }
  CloudResult<> disconnect() override { return CloudError(CloudError::Kind::NotConnected); }
  asio::awaitable<CloudResult<>> start_sync() override {
    co_return CloudError(CloudError::Kind::NoToken);
  }
  void clear_cloud_songs() override { log()->error("clearing cloud songs UNIMPLEMENTED"); }
  asio::awaitable<void> fetch_token() override { co_return; }
  asio::awaitable<void> ping() override { co_return; }
};

}  // namespace

// cloud_ and shared_listings_ are built from the members ex_ and setup_, since the parameters have
// been moved from by then. Both members must therefore stay declared ahead of those that use them.
Manager::Manager(asio::any_io_executor ex, ManagerSetup setup)
    : ex_(std::move(ex)),
      setup_(std::move(setup)),
      cloud_(setup_.cloud),
      shared_listings_(std::make_shared<SharedListings>(ex_, setup_.listing_kept_for)) {
  if (!cloud_) cloud_ = std::make_shared<NoCloud>();
}

namespace {
// Whether this thread is one of those that run `ex`; none for an executor that
// cannot tell (start_manager refuses those).
std::optional<bool> runs_in_this_thread(const asio::any_io_executor& ex) {
  // target() matches the exact wrapped type, so a strand over an io_context gives no answer here
  // even though an io_context runs it.
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  if (const auto* pool = ex.target<asio::thread_pool::executor_type>())
    return pool->running_in_this_thread();
  return std::nullopt;
}
}  // namespace

// No answer counts as being on a foreign thread. start_manager has already turned away executors
// that give none.
bool Manager::on_own_threads() const {
  return runs_in_this_thread(ex_).value_or(false);
}

asio::awaitable<void> Manager::run(InboxReceiver rx) {
  while (true) {
    std::optional<ManagerMessage> m = co_await rx.receive();
    // An empty result means that the inbox has closed, which is the normal end of the loop.
    if (!m) break;
    try {
      co_await on_message(*m);
    } catch (const std::exception& e) {
      // One failed message never ends the manager.
      log()->error("manager message failed: {}", e.what());
    }
    // A page's request that found the manager waiting was handled on that page's
    // connection thread. What has come in meanwhile is handled back on the manager's
    // own threads: that thread serves other connections too, which would otherwise
    // wait for as long as the inbox never runs dry.
    if (rx.size() > 0 && !on_own_threads()) co_await asio::post(ex_, asio::use_awaitable);
  }
  log::target("kovira::manager::start_manager")
      ->debug("cloud_message_handler [CLOSED]: {}", "WS_RX closed");
}

// Routes a message by its type. Handlers that may suspend are awaited, so the next message is not
// taken from the inbox before they finish.
asio::awaitable<void> Manager::on_message(ManagerMessage& m) {
  if (auto* rx = std::get_if<manager_message::WsRx>(&m)) {
    if (loop_log()->should_log(spdlog::level::debug))
      loop_log()->debug("WS RX: {} {}", rx->msg.env.session_id.to_string(), rx->msg.env.seq);
    co_await handle(std::move(rx->msg));
  } else if (auto* c = std::get_if<Connect>(&m)) {
    on_connect(std::move(*c));
  } else if (auto* d = std::get_if<Disconnected>(&m)) {
    // A plain disconnect names no entry, so it removes whichever entry now holds the session id.
    on_disconnected(d->session_id, std::nullopt);
  } else if (auto* s = std::get_if<manager_message::SessionStalled>(&m)) {
    // A stall report names the entry it is about. If the same session has connected again since,
    // the newer entry is left alone.
    on_disconnected(s->session_id, s->entry);
  } else if (auto* sum = std::get_if<manager_message::Sum>(&m)) {
    loop_log()->debug("SUM: {}", scanner::describe(sum->msg));
    co_await handle_sum(std::move(sum->msg));
  } else if (auto* cum = std::get_if<manager_message::Cum>(&m)) {
    loop_log()->debug("CUM msg");
    co_await on_cloud(std::move(cum->msg));
  } else if (auto* t = std::get_if<manager_message::ReconnectTick>(&m)) {
    co_await on_reconnect_tick(t->generation);
  } else if (auto* a = std::get_if<route_call::SigninAddress>(&m)) {
    // The asker makes its reply channel with room for one message, so this single answer fits
    // without the loop having to wait for the asker to read it.
    a->reply.try_send(login_cb_url(a->extra, a->host));
  } else if (auto* acc = std::get_if<route_call::AccountAddress>(&m)) {
    acc->reply.try_send(online_account_url());
  } else if (auto* cs = std::get_if<route_call::ConsumeSigninState>(&m)) {
    cs->reply.try_send(consume_signin_state(cs->wsid, cs->state));
  } else if (auto* si = std::get_if<route_call::SignedIn>(&m)) {
    // Awaited before the reply, so the asker resumes once the work is done. The true it gets means
    // that the message was handled.
    co_await signed_in(si->user_id);
    si->reply.try_send(true);
  }
}

void Manager::on_connect(Connect c) {
  runtime::TaskTurn turn(guard_);
  log()->debug("KaraokeManager handle Connect {}", c.session_id.to_string());
  log()->info("Adding ws session {}", c.session_id.to_string());
  // Numbers each connection, as one session id can connect more than once. If a session connects
  // as entry 4 and again as 5, a late stall report for 4 finds 5 in the map and changes nothing.
  const std::uint64_t entry = ++next_entry_;
  // An entry replaced by this one reads no more notices.
  if (auto it = sessions_.find(c.session_id); it != sessions_.end())
    notices_->leave(it->second.outbox->entry());
  WsSession s;
  s.name = c.name;
  // A connection that brings no share gets a new group with default limits, which it shares with
  // no other connection.
  s.outbox = std::make_shared<Outbox>(c.session_id, entry, std::move(c.sender), std::move(c.close),
                                      ex_, setup_.manager_tx, setup_.stall_limit,
                                      setup_.waiting_bytes_limit,
                                      c.share ? std::move(c.share)
                                              : std::make_shared<PeerShare>(
                                                    std::make_shared<ShareGroup>(ShareLimits{})));
  s.session_id = c.session_id;
  s.user_id = c.session_id;
  s.connected_at_ms = timestamp_ms();
  s.role = c.role;
  sessions_.insert_or_assign(c.session_id, std::move(s));
  // Put up before the newcomer joins the board, past it: every other host console is
  // told, the newcomer is not.
  post_notice(ra::FlashMessage{{pages::FlashStatus::Info, c.name + " connected", true}});
  // Joining takes both a notice reader and the admin role. The board knows the reader by its entry
  // number, the same one that is later passed to leave() on disconnect or replacement.
  if (c.notices && c.role == UserType::Admin) notices_->join(c.notices, entry);
}

namespace {
// Runs detached, so everything is taken by value: the shared pointer keeps the board alive through
// the sleep, whatever happens to the manager.
asio::awaitable<void> notice_round(ManagerClock clock, std::chrono::steady_clock::duration wait,
                                   std::shared_ptr<NoticeBoard> board) {
  co_await clock.sleep(wait);
  board->round(clock.now());
}
}  // namespace

void Manager::post_notice(const ResponseAction& action) {
  // A timer is started only when post() returns a wait. Otherwise the notice needs no further step
  // from here.
  if (auto wait = notices_->post(broadcast_frame(action).text, setup_.clock.now()))
    asio::co_spawn(ex_, notice_round(setup_.clock, *wait, notices_), asio::detached);
}

// Removes a session, and with an entry given, only if that entry is still the one in the map. An
// unknown id or a replaced entry ends with just the log line, so a second report for the same
// session does no harm.
void Manager::on_disconnected(const Uuid& id, std::optional<std::uint64_t> entry) {
  runtime::TaskTurn turn(guard_);
  auto it = sessions_.find(id);
  const bool found = it != sessions_.end() && (!entry || it->second.outbox->entry() == *entry);
  if (found) {
    if (entry) log()->warn("dropped ws session {}: its replies were not read", id.to_string());
    // What is still under way for it stops: its listings waiting for their turn and
    // its writes waiting in the writers' line end, and those being made see its queue
    // closed.
    const std::shared_ptr<Outbox> out = std::move(it->second.outbox);
    // The outbox was moved out first, because erasing destroys the session while the calls below
    // still need the outbox and its entry number.
    sessions_.erase(it);
    notices_->leave(out->entry());
    out->end();
    out->share()->leave(out->entry());
    shared_listings_->leave(out->entry());
    setup_.blocking->leave_writes(out->entry());
  }
  log::target("kovira::ws")->debug("ws_sessions: removed {}", found ? "true" : "false");
}

// Returns a shared pointer, so the outbox stays valid after the turn has ended even if the session
// is removed in the meantime. Null means that there is no such session.
std::shared_ptr<Outbox> Manager::session_sender(const Envelope& env) const {
  runtime::TaskTurn turn(guard_);
  auto it = sessions_.find(env.session_id);
  if (it == sessions_.end()) return nullptr;
  return it->second.outbox;
}

// A reply to a session that is gone is dropped with a warning. The frame is written after the
// lookup's turn has ended, so encoding a large reply does not hold up other users of the sessions.
void Manager::send_response(const Envelope& env, ResponseAction action) {
  auto out = session_sender(env);
  if (!out) {
    log()->warn("No ws session for {} {}", env.session_id.to_string(), env.seq);
    return;
  }
  if (log()->should_log(spdlog::level::debug))
    log()->debug("sending response to {}", env.session_id.to_string());
  out->push(reply_frame(env, action));
}

// Sends to every admin session except skip. The frame is made at the first receiver, so with no
// admin to reach the action is not encoded at all.
void Manager::send_admin_msg(const ResponseAction& action, std::optional<Uuid> skip) {
  runtime::TaskTurn turn(guard_);
  std::optional<OutFrame> frame;
  for (auto& [id, s] : sessions_) {
    if (s.role != UserType::Admin) {
      log()->debug("skipping non admin {}", id.to_string());
      continue;
    }
    log()->debug("sending admin msg to {}", id.to_string());
    if (skip && *skip == id) {
      log()->debug("skipping {}", id.to_string());
      continue;
    }
    // Written once, shared by every receiver.
    if (!frame) frame = broadcast_frame(action);
    s.outbox->push(*frame);
  }
}

// ---------------------------------------------------------------------------
// Cloud

pages::CloudConnectionStatus Manager::status(bool connected, bool waiting, bool flag) const {
  // The pages read the three values together: (true, true, f) is connected but not yet joined,
  // (false, true, f) is down with more to come, and (false, false, false) is sent when
  // reconnecting has been given up.
  return pages::CloudConnectionStatus{connected, waiting, flag};
}

asio::awaitable<CloudResult<>> Manager::cloud_connect() {
  ++cloud_connect_count_;
  log()->debug("cloud_connect: {}", cloud_connect_count_);
  if (relay_)
    log::target("kovira::cloud_manager")->warn("already connected, NOT PREVENTING RECONNECT");
  // The tag is taken before the await, so reports of the older connection stop counting as soon as
  // the attempt begins, even if it fails. With relay_ at 6, the attempt gets 7 and frames tagged 6
  // are ignored from then on.
  const std::uint64_t tag = ++latest_relay_;
  CloudResult<> r = co_await cloud_->connect(tag);
  // Set on success alone; after a failure relay_ keeps its former value, and the caller decides
  // what to do with it.
  if (r) relay_ = tag;
  co_return r;
}

// The connection has ended: the cloud side lets its queue go too, so that a later
// command finds no connection and connects again instead of queueing into nothing.
void Manager::drop_relay() {
  // latest_relay_ is left as it is, so late frames of this connection still get past the first
  // check in on_relay_frame. The branches there compare relay_ and closed_relay_ for that reason.
  relay_.reset();
  (void)cloud_->disconnect();
}

void Manager::disconnect_cloud() {
  log()->debug("disconnecting from cloud ws...");
  relay_.reset();
  (void)cloud_->disconnect();
}

// Either outcome of a sync clears the flag set by the Sync request and is told to every admin, not
// just to the page that asked. A SyncUpdate leaves the flag set.
asio::awaitable<void> Manager::on_cloud(CloudUpdateMessage msg) {
  if (auto* done = std::get_if<cloud_update::SyncComplete>(&msg)) {
    sync_in_progress_ = false;
    send_admin_msg(ra::SyncComplete{std::to_string(done->count)});
    send_admin_msg(ra::FlashMessage{
        {pages::FlashStatus::Info, "Sync Complete: " + std::to_string(done->count) + " songs",
         true}});
  } else if (auto* err = std::get_if<cloud_update::SyncError>(&msg)) {
    sync_in_progress_ = false;
    send_admin_msg(ra::SyncFailed{err->text});
  } else if (auto* up = std::get_if<cloud_update::SyncUpdate>(&msg)) {
    loop_log()->error("CUM: UNHANDLED {}", codec::debug(up->text));
  } else if (auto* ccm = std::get_if<cloud_update::CloudConnectMsg>(&msg)) {
    co_await on_relay_frame(std::move(*ccm));
  }
}

namespace {
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
// Failures after which the reconnect loop tries again.
bool retryable_text(std::string_view text) {
  // The relay's refusal arrives as text without an error kind, so its wording decides. The match
  // is case-sensitive and may be anywhere in the text.
  return !contains(text, "Not Authorized");
}
bool retryable(const CloudError& e) {
  using K = CloudError::Kind;
  // These four end the reconnect loop. The others, such as NoNetwork or QueueFull, lead to another
  // try.
  return e.kind() != K::NoToken && e.kind() != K::DatabaseError && e.kind() != K::NotAuthorized &&
         e.kind() != K::ReconnectDisabled;
}
}  // namespace

asio::awaitable<void> Manager::on_relay_frame(cloud_update::CloudConnectMsg msg) {
  loop_log()->debug("CUM: CCM");
  // Only the most recently started connection may change state or reach the pages. This also drops
  // frames of an older connection that was replaced without being closed.
  if (msg.connection != latest_relay_) {
    loop_log()->debug("CUM: CCM: report of an earlier connection {} ignored", msg.connection);
    co_return;
  }
  protocol::ResponseActions& action = msg.response.action;
  using namespace protocol;
  using pages::FlashStatus;
  if (std::holds_alternative<replies::Noop>(action)) {
    loop_log()->debug("Noop");
  } else if (auto* fj = std::get_if<replies::FailedJoin>(&action)) {
    loop_log()->warn("FailedJoin: {}", codec::debug(fj->reason));
    send_admin_msg(ra::FlashMessage{
        {FlashStatus::Warning, fj->reason.value_or("Session Join Failed"), true}});
  } else if (auto* g = std::get_if<replies::Guest>(&action)) {
    loop_log()->debug("CUM: CCM: Guest action {}", codec::debug(g->value));
    loop_log()->info("received guest action from cloud, NOT PASSING TO CLIENT");
  } else if (auto* p = std::get_if<replies::Player>(&action)) {
    loop_log()->debug("CUM: CCM:  PLAYER ACTION PASSING TO CLIENT");
    // Must run before the next line, which moves the reply's value out to the pages.
    song_ends_.saw(p->value);
    send_admin_msg(ra::CloudResponsePlayerAction{std::move(p->value)});
  } else if (std::holds_alternative<replies::Viewer>(action)) {
    loop_log()->warn("CUM: CCM:  VIEWER ACTION PASSING TO CLIENT");
    send_admin_msg(ra::CloudResponseAction{std::move(action)});
  } else if (auto* st = std::get_if<replies::Staff>(&action)) {
    StaffResponseAction& staff = st->value;
    if (auto* joined = std::get_if<staff_reply::JoinedKvr>(&staff)) {
      loop_log()->debug("CUM: CCM: JoinedKvr {}", joined->id.to_string());
      // The reply to the join can come after the connection's end report, which
      // does not queue behind the relay's frames, or after the connection was let
      // go: the connection is not there to be joined any more.
      if (relay_ != msg.connection) {
        loop_log()->debug("CUM: CCM: join of a connection that has ended ignored");
        co_return;
      }
      // The confirmed join, not the opened connection, ends the reconnect loop. Clearing the flag
      // also makes a tick that is still pending do nothing.
      reconnecting_ = false;
      reconnect_failures_ = 0;
      send_admin_msg(ra::CloudConnectionDump{
          {true, false, should_reconnect_cloud_, std::move(joined->sessions)}});
    } else if (auto* jerr = std::get_if<staff_reply::JoinKvrError>(&staff)) {
      loop_log()->error("CUM: CCM: JoinKvrError {}", jerr->value);
      send_admin_msg(ra::FlashMessage{{FlashStatus::Warning, jerr->value, true}});
      // A failure reported after the connection's end: the end has decided what
      // follows, and the pages have been told.
      if (closed_relay_ == msg.connection) {
        loop_log()->debug("CUM: CCM: failure of a connection that has ended");
        co_return;
      }
      drop_relay();
      loop_log()->debug("CUM: CCM: Cleared ws conn");
      send_admin_msg(ra::CloudConnectionStatus{status(false, true, should_reconnect_cloud_)});
      // A refused join is retried only within a reconnect loop. After a connect asked for by a
      // page, the pages get the message and nothing more is scheduled here.
      if (reconnecting_) {
        if (!retryable_text(jerr->value)) {
          end_reconnect(CloudError(CloudError::Kind::NotAuthorized));
        } else if (counted_failure_ != msg.connection) {
          // A connection can report both a failed join and its close, and the two count as one
          // failure. If connection 5 fails to join, its later close finds 5 recorded and neither
          // raises the count nor starts a second timer.
          counted_failure_ = msg.connection;
          reconnect_failed_again();
        }
      }
    } else if (auto* closed = std::get_if<staff_reply::ConnectionClosed>(&staff)) {
      loop_log()->debug("CUM: CCM: ConnectionClosed {}", codec::debug(closed->value));
      // Remembered so that a join error arriving after the close does not drop or schedule
      // anything a second time.
      closed_relay_ = msg.connection;
      drop_relay();
      // With reconnecting switched off, the loss is final, and end_reconnect tells the pages so.
      if (!should_reconnect_cloud_) {
        end_reconnect(CloudError(CloudError::Kind::ReconnectDisabled));
      } else {
        send_admin_msg(ra::CloudConnectionStatus{status(false, true, true)});
        // The first loss starts the loop with a wait of one second and a failure count of zero. A
        // loss during the loop goes through reconnect_failed_again and its longer waits.
        if (!reconnecting_) {
          reconnecting_ = true;
          reconnect_failures_ = 0;
          reconnect_started_ = setup_.clock.now();
          counted_failure_ = msg.connection;
          schedule_reconnect(std::chrono::seconds(1));
        } else if (counted_failure_ != msg.connection) {
          counted_failure_ = msg.connection;
          reconnect_failed_again();
        }
      }
    } else {
      loop_log()->warn("CUM: CCM: STAFF ACTION PASSING TO CLIENT");
      send_admin_msg(ra::CloudResponseStaffAction{std::move(staff)});
    }
  }
  co_return;
}

namespace {
// Sends a message instead of reconnecting by itself, so the attempt takes its place in the inbox
// like any other work. The arguments are copies because the coroutine runs detached.
asio::awaitable<void> reconnect_timer(ManagerClock clock, std::chrono::seconds delay,
                                      InboxSender inbox, std::uint64_t generation) {
  co_await clock.sleep(delay);
  co_await inbox.send(ManagerMessage(manager_message::ReconnectTick{generation}));
}
}  // namespace

void Manager::schedule_reconnect(std::chrono::seconds delay) {
  // Earlier timers are not cancelled; they are outdated. If a timer with generation 3 is pending
  // and this makes 4, the tick of 3 still arrives but is ignored.
  const std::uint64_t gen = ++reconnect_generation_;
  asio::co_spawn(ex_, reconnect_timer(setup_.clock, delay, setup_.manager_tx, gen), asio::detached);
}

void Manager::reconnect_failed_again() {
  ++reconnect_failures_;
  // The wait grows by two seconds per failure up to ten: 2, 4, 6, 8, 10, and then 10 again, as a
  // sixth failure gives min(12, 10).
  const auto secs = std::min<std::uint64_t>(2 * reconnect_failures_, 10);
  schedule_reconnect(std::chrono::seconds(secs));
}

void Manager::end_reconnect(const CloudError& e) {
  reconnecting_ = false;
  reconnect_failures_ = 0;
  // Raised without starting a timer, so a tick still under way no longer matches.
  ++reconnect_generation_;
  loop_log()->error("Cloud reconnect error: {}", e.debug());
  send_admin_msg(ra::CloudConnectionStatus{status(false, false, false)});
  send_admin_msg(ra::FlashMessage{
      {pages::FlashStatus::Warning, "Failed to reconnect to cloud", true}});
}

asio::awaitable<void> Manager::on_reconnect_tick(std::uint64_t generation) {
  // A tick counts only if it comes from the newest timer and the loop is still on. A join or a
  // final failure may have ended the loop during the wait.
  if (generation != reconnect_generation_ || !reconnecting_) co_return;
  // A lambda, so that each log line measures the time anew, including the time the connect took.
  const auto secs = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(setup_.clock.now() -
                                                            reconnect_started_)
        .count();
  };
  loop_log()->debug("reconnect loop: {}s", secs());
  const std::uint64_t attempt = ++cloud_connect_count_;
  // Something else, such as a page's CloudConnect or a forwarded action, may have connected during
  // the wait. Connecting again would replace that connection.
  if (relay_) {
    loop_log()->debug("on reconnect: already connected");
    loop_log()->debug("Cloud reconnect success");
    reconnecting_ = false;
    co_return;
  }
  // The setting can have been switched off since the timer was started, so it is checked again
  // just before connecting.
  if (!should_reconnect_cloud_) {
    loop_log()->debug("on reconnect: should_reconnect_cloud is false");
    end_reconnect(CloudError(CloudError::Kind::ReconnectDisabled));
    co_return;
  }
  loop_log()->info("reconnecting cloud {}", attempt);
  CloudResult<> r = co_await cloud_connect();
  if (r) {
    loop_log()->debug("on reconnect: cloud connect success {} - took: {}s", attempt, secs());
    loop_log()->debug("leaving reconnect");
    loop_log()->debug("Cloud reconnect success");
    // Connected means joined: the loop stays on until the relay says so.
    co_return;
  }
  const CloudError& e = r.error();
  loop_log()->debug("on reconnect: cloud connect error: {} - count: {} - took: {}s",
                    e.fmt(), attempt, secs());
  // Either the next timer is started or the loop is closed and the pages are told. Leaving out
  // both would keep reconnecting_ set with no tick to come.
  if (retryable(e)) {
    reconnect_failed_again();
  } else {
    end_reconnect(e);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Start

namespace {
// Holds the shared pointer in its own frame, which keeps the manager alive for as long as run() is
// going.
asio::awaitable<void> run_loop(std::shared_ptr<detail::Manager> m, InboxReceiver rx) {
  co_await m->run(std::move(rx));
}
asio::awaitable<void> token_task(std::shared_ptr<CloudPort> cloud) {
  co_await cloud->fetch_token();
}
asio::awaitable<void> ping_loop(std::shared_ptr<CloudPort> cloud) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    co_await cloud->ping();
    // Deadlines advance from the first start, not from the end of each ping, so they do not drift.
    // A ping that takes 5 seconds is followed by a wait of 55, and one that takes longer than a
    // minute by no wait.
    next += std::chrono::seconds(60);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}
}  // namespace

// Returns a text when the setup cannot be used, and by then nothing has been spawned. On success
// the manager belongs to the detached loop, and the caller holds just the inbox's sending end.
Expected<ManagerHandle, std::string> start_manager(asio::any_io_executor ex, ManagerSetup setup,
                                                   std::optional<InboxReceiver> rx) {
  // A receiver passed as an argument wins over the one in the setup. The latter has to be taken
  // here, before the setup is moved into the manager.
  if (!rx) {
    rx = std::move(setup.inbound_rx);
    setup.inbound_rx.reset();
  }
  if (!rx) return std::string("WS RX not set");
  // Tests whether there is an answer, not what it is: the caller may be on any thread, but the
  // executor must be of a kind that on_own_threads can ask.
  if (!detail::runs_in_this_thread(ex))
    return std::string("the manager needs the executor of an io_context or a thread pool");
  if (!setup.db_pool || !setup.blocking) return std::string("database or blocking pool not set");
  ManagerHandle h;
  h.tx_ = setup.manager_tx;
  // Copied, like the sender above, before the setup is moved away.
  std::shared_ptr<CloudPort> cloud = setup.cloud;
  auto m = std::make_shared<detail::Manager>(ex, std::move(setup));
  // This is the cloud side as the caller gave it, not the manager's replacement, so without one
  // neither the token task nor the ping loop is started.
  if (cloud) {
    asio::co_spawn(ex, token_task(cloud), asio::detached);
    asio::co_spawn(ex, ping_loop(cloud), asio::detached);
  }
  asio::co_spawn(ex, run_loop(std::move(m), std::move(*rx)), asio::detached);
  return h;
}

}  // namespace kovira::manager
