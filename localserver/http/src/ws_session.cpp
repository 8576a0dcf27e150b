// A page's WebSocket connection: it announces itself to the manager, forwards each
// request frame into the manager's inbox and writes the manager's replies.
#include "ws_session.hpp"
#include "http_log.hpp"

#include "kovira/codec/codec.hpp"
#include "kovira/http/app_state.hpp"
#include "kovira/http/server.hpp"
#include "kovira/log.hpp"
#include "kovira/manager/notices.hpp"
#include "kovira/pages/request_action.hpp"
#include "kovira/time.hpp"
#include "kovira/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <deque>
#include <atomic>
#include <limits>

namespace kovira::http {

namespace {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes off the reply being written as the socket takes its bytes, so that what
// waits for the page counts only what has not gone yet, and the manager sees a page
// that reads slowly go on reading. It never holds a transfer back.
class WriteProgress {
 public:
  // The claim of the reply being written; none between replies.
  manager::WaitingClaim* claim = nullptr;
  // Every byte the socket has taken from this stream.
  std::uint64_t sent = 0;
  // Of those, the most the page had taken when last looked at.
  std::uint64_t taken = 0;

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const { return kAll; }
  std::size_t available_write_bytes() const { return kAll; }
  void transfer_read_bytes(std::size_t) {}
  void transfer_write_bytes(std::size_t n) {
    sent += n;
    if (claim) claim->written(n);
  }
  void on_timer() {}
};

using ProgressStream = beast::basic_stream<tcp, asio::any_io_executor, WriteProgress>;
using WsStream = websocket::stream<ProgressStream>;

// The stream, shared with the closers that the manager and a shutdown may call.
struct WsConnection {
  explicit WsConnection(beast::tcp_stream s) : ws(ProgressStream(s.release_socket())) {}
  WsStream ws;
  // Looks at what the page takes while a reply is being written.
  asio::steady_timer look{ws.get_executor()};
  bool looking = false;
  // Wakes the writer while it waits for its queue: a notice has come out, or the
  // heartbeat is due. Held here, so that it stays open while the connection lasts.
  std::pair<manager::WakeSender, manager::WakeReceiver> wake = manager::make_writer_wake();
  // A heartbeat is due and not written yet: one at most, whatever the time it waits.
  bool heartbeat_due = false;
  // Set on the connection's strand once a shutdown has sent the page its close
  // frame: the closing handshake ends the connection then.
  bool going_away = false;
};

// Closes the socket on the connection's own strand, from any thread.
manager::CloseConnection closer(const std::shared_ptr<WsConnection>& c) {
  return [w = std::weak_ptr<WsConnection>(c), ex = c->ws.get_executor()] {
    asio::post(ex, [w] {
      if (auto c = w.lock()) {
        beast::error_code ec;
        c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
        c->ws.next_layer().socket().close(ec);
      }
    });
  };
}

// A shutdown's closer: the page is told with a close frame ("going away"), on the
// connection's own strand, from any thread; the closing handshake (which the page's
// reader answers) or its time limit ends the connection.
manager::CloseConnection closer_going_away(const std::shared_ptr<WsConnection>& c) {
  return [w = std::weak_ptr<WsConnection>(c), ex = c->ws.get_executor()] {
    asio::post(ex, [w] {
      auto c = w.lock();
      if (!c || c->going_away || !c->ws.is_open()) return;
      c->going_away = true;
      c->ws.async_close(websocket::close_code::going_away, [c](beast::error_code) {
        beast::error_code ec;
        c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
        c->ws.next_layer().socket().close(ec);
      });
    });
  };
}

asio::awaitable<void> receive_loop(WsConnection& c, Uuid session_id, manager::ManagerClient& client,
                                   std::shared_ptr<MachineRequests> requests) {
  beast::flat_buffer buffer;
  std::uint32_t seq = 0;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await c.ws.async_read(buffer, kTuple);
    if (ec || !c.ws.got_text()) co_return;
    // Another machine's request waits for its place among those its machine, and all
    // other machines, have asked: meanwhile no further message of this socket is read.
    std::shared_ptr<const manager::Asked> asked;
    if (requests) asked = co_await MachineRequests::place(requests, &c, buffer.size());
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    manager::WsRxMessage m;
    m.env.session_id = session_id;
    m.env.asked = std::move(asked);
    if (auto frame = pages::read_request_frame(text)) {
      m.env.seq = seq++;
      // Checked first: the escaped text would be made for nothing at every request.
      if (ws_log()->should_log(spdlog::level::debug))
        ws_log()->debug("[IN] {} {} - {}", m.env.seq, log::escaped(frame->cmi.value_or("-")),
                        pages::request_tag_text(frame->action));
      m.action = std::move(frame->action);
      m.env.page = std::move(frame->page);
      m.env.cmi = std::move(frame->cmi);
      m.env.cst = frame->cst;
    } else if (auto envelope = codec::read_json<relay::ClientRequest>(text)) {
      ws_log()->debug("client request: sender {} dest {} sent at {} cmi {}",
                      envelope->sender_id.to_string(), envelope->dest_id.to_string(),
                      envelope->sent_at, log::escaped(envelope->cmi.value_or("-")));
      ws_log()->debug("rewrapping and forwarding to kman");
      m.env.seq = seq++;
      m.env.cmi = envelope->cmi;
      m.env.cst = envelope->sent_at;
      m.action = pages::request_action::CloudAction{std::move(*envelope)};
    } else {
      // The text itself may hold a passcode or a token: only its size is logged.
      ws_log()->error("failed to deserialize ws message");
      ws_log()->debug("ws recv: unreadable at line {} column {} ({} bytes)", frame.error().line,
                      frame.error().column, text.size());
      continue;
    }
    m.env.received_us = timestamp_us();
    if (!co_await client.send(std::move(m))) {
      ws_log()->info("ws channel closed on send {}", session_id.to_string());
      co_return;
    }
  }
}

// Tells the manager of the bytes the page has taken off the socket since it last
// looked, seen as the system's send queue (what it has not sent or the page has not
// acknowledged) shrinking. The socket itself may take no new byte for many seconds
// while the page reads on: the system lets a send buffer grow to megabytes and wakes
// a writer only once about a third of it has gone.
void report_taken(WsConnection& c, manager::WaitingClaim& claim) {
  int queued = 0;
  if (::ioctl(c.ws.next_layer().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
    return;
  auto& progress = c.ws.next_layer().rate_policy();
  // Bytes the socket held before this stream was made may still be queued: then less
  // is seen taken, never more.
  const std::uint64_t q = static_cast<std::uint64_t>(queued);
  const std::uint64_t taken = progress.sent > q ? progress.sent - q : 0;
  if (taken > progress.taken) {
    claim.taken_by_page(taken - progress.taken);
    progress.taken = taken;
  }
}

// Looks at what the page takes as often as its claim asks, while a reply is being
// written: started by a write, it runs on from one write to the next and stops at the
// first look that finds none being written. Many small replies in a row cost one wait
// of the timer a look, not one each.
void look_while_writing(const std::shared_ptr<WsConnection>& c) {
  manager::WaitingClaim* claim = c->ws.next_layer().rate_policy().claim;
  if (c->looking || !claim) return;
  c->looking = true;
  c->look.expires_after(claim->look_every());
  c->look.async_wait([c](beast::error_code ec) {
    c->looking = false;
    manager::WaitingClaim* claim = c->ws.next_layer().rate_policy().claim;
    if (ec || !claim) return;
    report_taken(*c, *claim);
    look_while_writing(c);
  });
}

const std::shared_ptr<const std::string>& heartbeat_text() {
  static const auto text = std::make_shared<const std::string>("ka");
  return text;
}

// Makes the heartbeat "ka" due every `every` and wakes the writer for it. It waits in
// no queue: the writer sends it as soon as the message being written (if any) has
// ended, ahead of the replies that wait. One not yet written is not joined by another.
// It ends only when cancelled.
asio::awaitable<void> heartbeat_loop(WsConnection& c, std::chrono::milliseconds every) {
  asio::steady_timer timer(c.ws.get_executor());
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += every;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    c.heartbeat_due = true;
    c.wake.first.try_send(manager::WriterWake{});
  }
}

// Writes one message: the frame's text, and the shared listing after it.
asio::awaitable<bool> write_frame(const std::shared_ptr<WsConnection>& connection,
                                  manager::OutFrame& frame) {
  WsConnection& c = *connection;
  if (!frame.text) {
    ws_log()->error("failed to serialize ws message");
    co_return true;
  }
  c.ws.text(true);
  c.ws.next_layer().rate_policy().claim = frame.waiting.get();
  look_while_writing(connection);
  // A shared listing goes after the reply's own head, in the same message and the
  // same frames as one text of both would.
  const std::string_view shared = frame.listing ? frame.listing->text() : std::string_view();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(*frame.text),
                                                asio::buffer(shared.data(), shared.size())};
  auto [ec, n] = co_await c.ws.async_write(parts, kTuple);
  c.ws.next_layer().rate_policy().claim = nullptr;
  // Written, or failed: its claim goes.
  frame.waiting.reset();
  if (ec) {
    ws_log()->error("websocket send error: {}", ec.message());
    co_return false;
  }
  co_return true;
}

// Writes, between two messages, first a heartbeat that is due (but never two with
// nothing between while replies wait), then the replies of the queue in their order,
// and when the queue is empty the notices that have come out since the last look.
asio::awaitable<void> send_loop(std::shared_ptr<WsConnection> connection,
                                manager::OutboundReceiver& rx,
                                std::shared_ptr<manager::NoticeReader> notices) {
  WsConnection& c = *connection;
  std::deque<manager::OutFrame> taken;
  bool heartbeat_last = false;
  while (true) {
    std::optional<manager::OutFrame> frame;
    if (c.heartbeat_due && !heartbeat_last) {
      c.heartbeat_due = false;
      heartbeat_last = true;
      manager::OutFrame ka{heartbeat_text(), nullptr, std::nullopt, 0, nullptr};
      if (!co_await write_frame(connection, ka)) co_return;
      continue;
    }
    const auto got = rx.try_receive(frame);
    if (got == runtime::ReceiveStatus::closed) co_return;
    if (!frame && !taken.empty()) {
      frame = std::move(taken.front());
      taken.pop_front();
    }
    if (!frame && notices) {
      for (auto& n : notices->take()) taken.push_back(std::move(n));
      if (!taken.empty()) continue;
    }
    if (!frame && c.heartbeat_due) {
      heartbeat_last = false;
      continue;
    }
    if (!frame) {
      // Nothing to write: wait for a reply, a notice or the heartbeat.
      auto woken = co_await runtime::select(rx, c.wake.second);
      if (auto* f = std::get_if<1>(&woken)) {
        frame = std::move(*f);
      } else {
        if (rx.finished()) co_return;
        continue;
      }
    }
    heartbeat_last = false;
    if (ws_log()->should_log(spdlog::level::debug)) {
      const std::uint64_t now = timestamp_us();
      ws_log()->debug("[OUT] {} took: {} us", log::escaped(frame->cmi.value_or("-")),
                      frame->received_us && now > frame->received_us ? now - frame->received_us : 0);
    }
    if (!co_await write_frame(connection, *frame)) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_ws_session(beast::tcp_stream stream, RawRequest req,
                                     std::shared_ptr<ConnectionSet> connections,
                                     manager::ManagerClient client, std::string rid,
                                     OnAccepted on_accepted,
                                     std::shared_ptr<manager::PeerShare> share,
                                     std::chrono::milliseconds heartbeat,
                                     std::shared_ptr<MachineRequests> requests) {
  auto c = std::make_shared<WsConnection>(std::move(stream));
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.read_message_max(kWsMessageLimit);
  // A large reply stays one message, written in frames of this size straight from its
  // text; between two frames the stream may send a control frame (a close, a pong).
  c->ws.write_buffer_bytes(kWsFrameBytes);
  auto [ec] = co_await c->ws.async_accept(req, kTuple);
  if (ec) co_return;

  const std::uint64_t registration = connections->add(closer_going_away(c));
  const std::function<void()> release = on_accepted ? on_accepted(closer(c)) : nullptr;
  const Uuid session_id = Uuid::random_v4();
  auto [tx, rx] = manager::make_outbound_queue();
  auto notices = std::make_shared<manager::NoticeReader>(c->wake.first);
  const manager::UserType role = manager::UserType::Admin;
  ws_log()->warn("Adding ws session {} as {} token {}", session_id.to_string(),
                 manager::user_type_text(role), log::escaped(rid));
  manager::Connect hello{session_id, tx, role, "Guest", closer(c), timestamp_us()};
  hello.share = std::move(share);
  hello.notices = notices;
  if (!co_await client.connect(std::move(hello)))
    ws_log()->error("error sending message to manager: {}", "channel closed");

  if (heartbeat.count() > 0) {
    co_await (receive_loop(*c, session_id, client, requests) || send_loop(c, rx, notices) ||
              heartbeat_loop(*c, heartbeat));
  } else {
    co_await (receive_loop(*c, session_id, client, requests) || send_loop(c, rx, notices));
  }
  c->look.cancel();

  ws_log()->info("ws disconnected: {}", session_id.to_string());
  // The queue's receiver goes first: the manager then sees the queue closed for the
  // requests that still wait in its inbox, and what waited in the queue is freed now.
  { manager::OutboundReceiver gone = std::move(rx); }
  connections->remove(registration);
  if (release) release();
  co_await client.disconnected(session_id);
  // Once the close frame has gone, its handshake closes the socket.
  if (c->going_away) co_return;
  beast::error_code ignored;
  c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->ws.next_layer().socket().close(ignored);
}

}  // namespace kovira::http
