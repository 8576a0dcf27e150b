// The stand-in's relay: one WebSocket session per connection, answering the join
// and following the test's commands.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "impl.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/time.hpp"

namespace kovira::stand_in {

namespace {

namespace websocket = beast::websocket;

// The player's options of the session the stand-in plays: the join code shows.
PlayerOptions session_options() {
  PlayerOptions o;
  o.display_name = "Stand-in session";
  o.show_playlist = true;
  o.show_qrcode = true;
  o.show_url = true;
  o.show_join_code = true;
  o.show_infobar = true;
  o.show_volume = true;
  o.show_progress = true;
  o.show_announcements = true;
  o.max_song_list_length = 5;
  return o;
}

constexpr std::string_view kLocationCode = "STAND-IN";
constexpr std::uint8_t kVolume = 50;

// The session as the host's pages list it; `host` is the installation's user.
protocol::StaffPlayerSessionUpdate session_update(const StandInCloud::Impl& im, const Uuid& host) {
  protocol::StaffPlayerSessionUpdate s;
  s.player_state.options = session_options();
  s.player_state.join_code = im.join_code;
  s.player_state.location_code = std::string(kLocationCode);
  s.player_state.volume = kVolume;
  s.player_state.session_id = im.session_id;
  s.player_state.player_id = host.to_string();
  s.player_state.last_active = timestamp();
  s.playlist = {im.session_id, "Stand-in session", {}, 0, timestamp()};
  // A copy of the empty playlist made above, with the same time.
  s.requested_songs = s.playlist;
  return s;
}

// The session's player state as the player page takes it.
PlayerState session_player_state(const StandInCloud::Impl& im, const Uuid& host) {
  PlayerState p;
  p.last_active_s = timestamp();
  p.options = session_options();
  p.join_code = im.join_code;
  p.volume = kVolume;
  p.session_id = im.session_id;
  p.location_id = host.to_string();
  p.location_code = std::string(kLocationCode);
  p.player_id = host.to_string();
  return p;
}

// The answer of the stand-in's session to a request, when it has one.
std::optional<protocol::ResponseActions> session_answer(const StandInCloud::Impl& im,
                                                        const relay::ClientRequest& request) {
  using namespace protocol;
  if (const auto* staff = std::get_if<actions::Staff>(&request.msg)) {
    if (std::holds_alternative<staff::RequestSnapshots>(staff->value))
      return replies::Staff{StaffResponseAction(
          staff_reply::UpdateAllSessions{{session_update(im, request.sender_id)}})};
  } else if (const auto* player = std::get_if<actions::Player>(&request.msg)) {
    if (std::holds_alternative<protocol::player::RequestSnapshot>(player->value))
      return replies::Player{PlayerResponseActions(
          player_reply::UpdateState{session_player_state(im, request.sender_id)})};
    if (std::holds_alternative<protocol::player::PlayerJoin>(player->value))
      return replies::Player{PlayerResponseActions(
          player_reply::Joined{session_player_state(im, request.sender_id)})};
  }
  return std::nullopt;
}

// One relay connection, run by two coroutines: run() reads, write_loop() writes. What is to be
// sent goes through commands_, because a Beast stream allows only one write at a time. wake_
// serves as a signal, not a clock: it is set to the end of time and cancelled to wake the writer.
// A Link must be held by a shared_ptr, since run() calls shared_from_this().
class Link : public RelayLink, public std::enable_shared_from_this<Link> {
 public:
  Link(StandInCloud::Impl& im, TlsStream stream, int id)
      : im_(im), ws_(std::move(stream)), wake_(ws_.get_executor()), id_(id) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // Has to be called on the pool, as commands_ has no lock. If the writer is busy the cancel wakes
  // nobody, but nothing is lost: it looks at the queue again before it waits.
  void command(RelayCommand c) override {
    commands_.push_back(std::move(c));
    wake_.cancel();
  }

  void send_text(std::string text) { command({RelayCommand::Kind::Text, std::move(text)}); }

  asio::awaitable<void> run(HttpRequest req) {
    // Set before the handshake, so that no early control frame is missed. Beast calls it from
    // within reads, so control frames are recorded only while run() is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view data) {
      Frame::Kind k = kind == websocket::frame_type::ping   ? Frame::Kind::Ping
                      : kind == websocket::frame_type::pong ? Frame::Kind::Pong
                                                            : Frame::Kind::Close;
      im_.record_frame({k, std::string(data), id_});
    });
    // The upgrade request has already been read by serve_requests(), so it is passed in rather
    // than read from the stream.
    auto [aec] = co_await ws_.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    // Started only after the handshake; commands given earlier wait in the queue until then. The
    // writer holds its own shared_ptr, so the link outlives run() if a write is still under way.
    asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
    beast::flat_buffer buffer;
    while (!silent_) {
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (ec) break;
      const bool text = ws_.got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      // The next read appends to the buffer, so it has to be emptied between messages.
      buffer.consume(buffer.size());
      im_.record_frame({text ? Frame::Kind::Text : Frame::Kind::Binary, data, id_});
      if (text) answer(data);
    }
    // write_loop() sets silent_ before it cancels the pending read, so the failed read that ended
    // the loop is told apart here from a real disconnect.
    if (silent_) {
      // Neither reads nor writes: the client sees a connection gone quiet.
      asio::steady_timer forever(ws_.get_executor());
      forever.expires_at(asio::steady_timer::time_point::max());
      co_await forever.async_wait(tuple_awaitable);
    }
    // Set before the cancel: the waiting writer wakes, sees ended_ and leaves, giving up its hold
    // on the link. Without this it would wait for good.
    ended_ = true;
    wake_.cancel();
    {
      std::lock_guard lock(im_.mutex);
      ++im_.relay_ended;
    }
    im_.changed.notify_all();
  }

 private:
  // Queues at most one reply to a text frame. A join is answered by its own rule and does not use
  // up a text of relay_replies; for other frames a queued text comes before the session's own
  // answer.
  void answer(const std::string& text) {
    std::optional<std::string> reply;
    bool is_join = false;
    const auto request = codec::read_json<relay::ClientRequest>(text);
    // A reply frame to the request's sender.
    auto to_sender = [&](protocol::ResponseActions action) {
      relay::ClientResponse r;
      r.mid = Uuid::random_v4();
      r.dst = request->sender_id;
      r.action = std::move(action);
      r.cmi = request->cmi;
      return codec::to_json(r);
    };
    if (request) {
      if (const auto* staff = std::get_if<protocol::actions::Staff>(&request->msg))
        is_join = std::holds_alternative<protocol::staff::KoviraJoin>(staff->value);
      if (is_join) {
        std::lock_guard lock(im_.mutex);
        if (im_.join_answer) {
          protocol::staff_reply::JoinedKvr joined{request->sender_id, {}};
          // Without play_session the join is still answered, with an empty list of sessions.
          if (im_.options.play_session) joined.sessions.push_back(session_update(im_, request->sender_id));
          reply = to_sender(protocol::replies::Staff{protocol::StaffResponseAction(std::move(joined))});
        }
      }
    }
    if (!is_join) {
      std::lock_guard lock(im_.mutex);
      // This does not need a readable request: a frame that failed to parse takes the next text
      // too.
      if (!im_.relay_replies.empty()) {
        reply = im_.relay_replies.front();
        im_.relay_replies.pop_front();
      } else if (request && im_.options.play_session) {
        if (auto action = session_answer(im_, *request)) reply = to_sender(std::move(*action));
      }
    }
    if (reply) send_text(std::move(*reply));
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Link> self) {
    while (!self->ended_) {
      // Tested again after each wake-up, as the cancel may mean a new command or the end of the
      // link.
      if (self->commands_.empty()) {
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(tuple_awaitable);
        continue;
      }
      // Moved into the coroutine's own frame, because the write below refers to c.data until it
      // completes.
      RelayCommand c = std::move(self->commands_.front());
      self->commands_.pop_front();
      auto& ws = self->ws_;
      beast::error_code ec;
      switch (c.kind) {
        case RelayCommand::Kind::Text:
        case RelayCommand::Kind::Binary: {
          // Sets the opcode for the message that follows, so it has to be set again for each one.
          ws.text(c.kind == RelayCommand::Kind::Text);
          auto [wec, n] = co_await ws.async_write(asio::buffer(c.data), tuple_awaitable);
          ec = wec;
          break;
        }
        case RelayCommand::Kind::Ping: {
          auto [pec] = co_await ws.async_ping({}, tuple_awaitable);
          ec = pec;
          break;
        }
        case RelayCommand::Kind::Close: {
          // Sends a close frame and waits for the client's; the read in run() then ends as well.
          auto [cec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
          ec = cec;
          break;
        }
        case RelayCommand::Kind::Drop:
          // Closes the TCP socket with neither a close frame nor a TLS shutdown. The pending read
          // fails, and run() ends.
          beast::get_lowest_layer(ws).socket().close(ec);
          break;
        case RelayCommand::Kind::HalfFrame: {
          // A text frame of 100 bytes, of which 10 are sent.
          static const unsigned char part[] = {0x81, 100, 'h', 'a', 'l', 'f', ' ', 'f', 'r', 'a', 'm', 'e'};
          auto [hec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(part),
                                                     tuple_awaitable);
          if (hec) break;
          self->silent_ = true;
          // Cancelling ends the read pending in run(), which then sees silent_ and keeps the
          // socket open. The writer returns, so later commands stay in the queue.
          beast::get_lowest_layer(ws).socket().cancel(ec);
          co_return;
        }
        case RelayCommand::Kind::Silence:
          self->silent_ = true;
          beast::get_lowest_layer(ws).socket().cancel(ec);
          co_return;
        case RelayCommand::Kind::Malformed: {
          // A frame with a reserved opcode: no client may accept it.
          static const unsigned char bad[] = {0x83, 0x00};
          auto [rec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(bad),
                                                     tuple_awaitable);
          ec = rec;
          break;
        }
      }
      // Ends only the writing; run() goes on until its own read fails.
      if (ec) break;
    }
  }

  StandInCloud::Impl& im_;
  websocket::stream<TlsStream> ws_;
  asio::steady_timer wake_;
  std::deque<RelayCommand> commands_;
  int id_;
  // Set by write_loop() to make run() stop reading but keep the connection open.
  bool silent_ = false;
  // Set by run() when reading is over, to let write_loop() finish.
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> run_relay(StandInCloud::Impl& im, TlsStream stream, HttpRequest req) {
  bool refuse = false;
  int id = 0;
  {
    // The refusal and the number are settled under one lock. Links are numbered from 1, and a
    // refused connection takes no number.
    std::lock_guard lock(im.mutex);
    refuse = im.refuse;
    if (!refuse) id = ++im.relay_count;
  }
  im.changed.notify_all();
  if (refuse) {
    // The upgrade is answered with an ordinary HTTP 403, so the client's WebSocket handshake
    // fails; the connection then ends without a Link.
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.body() = "relay refused";
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
    co_return;
  }
  auto link = std::make_shared<Link>(im, std::move(stream), id);
  // From here on StandInCloud::relay() commands this link. An earlier one that is still open goes
  // on reading and answering but gets no more commands from the test.
  im.current = link;
  co_await link->run(std::move(req));
}

}  // namespace kovira::stand_in
