#pragma once
// A stand-in for the maker's cloud on 127.0.0.1, over TLS: the web API's routes
// (token exchange "vuat", "ping", "checkin", "cloudsync" GET and POST), the web
// site's "uatiss/" token route and the relay WebSocket. It records every request
// and frame, answers as the real services do by default, and follows a script
// for the cases tests need: other statuses and bodies, a request left hanging, a
// dropped connection, and on the relay refused upgrades, silence, close frames,
// dropped connections, "ka", pings, binary, malformed and unfinished frames.
//
// The web site's routes answer on the same port over plain http as well, since a
// browser does not trust the stand-in's certificate authority: its sign-in page
// ("signup/") sends the browser back to the local server's sign-in callback as the
// stand-in's one account, and its account page ("account/") links to the local
// server's sign-in. Over plain http nothing else is answered.
//
// It runs on a thread pool of its own; every method is safe to call from the test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovira::stand_in {

struct Request {
  std::string method;
  std::string target;
  // As sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The route's word: "vuat", "ping", "checkin", "cloudsync", "uatiss", "signup",
  // "account", "relay", or "".
  std::string route;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Mode { Answer, Hang, Drop };
  int status = 200;
  std::string body;
  Mode mode = Mode::Answer;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // The content type, when there is one.
  std::string content_type;

  static Reply hang() { return {0, {}, Mode::Hang}; }
  static Reply drop() { return {0, {}, Mode::Drop}; }
};

// What a relay connection received, or did.
struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;
  // The relay connection it came on, counted from 1.
  int connection = 0;
};

// What the relay does to its current (latest) connection.
struct RelayCommand {
  // HalfFrame: the start of a text frame, then silence as for Silence.
  enum class Kind { Text, Binary, Ping, Close, Drop, Silence, Malformed, HalfFrame };
  Kind kind = Kind::Text;
  std::string data;
};

struct Options {
  std::string cert_file;
  std::string key_file;
  // 0: any free port.
  std::uint16_t port = 0;
  // The page size of accepted uploads.
  std::uint32_t items_per_page = 100;
  // The local server's address, ending in "/", that the account page's sign-in
  // link goes to. The sign-in page sends its code only to that server's sign-in
  // callback: at this address's port, on a loopback host.
  std::string console_base = "http://localhost:22280/";
  // Plays one karaoke session of its own on the relay: the join lists it, and the
  // host's snapshot request and the player's are answered with it. No guest ever
  // joins it, and the session's commands change nothing.
  bool play_session = false;
};

class StandInCloud {
 public:
  // Listens on 127.0.0.1 at once; throws when it cannot.
  explicit StandInCloud(Options options);
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>/": the web API's base.
  std::string api_base() const;
  // The web site's base, ".../kvr/c4e1a7b3/".
  std::string site_base() const;
  // The same over plain http, for a browser: "http://127.0.0.1:<port>/kvr/c4e1a7b3/".
  std::string plain_site_base() const;
  // The id of the one account that the sign-in page signs in and "uatiss/" names.
  std::string account_id() const;
  // The join code of the session it plays.
  std::string session_join_code() const;
  // The relay's base, "wss://127.0.0.1:<port>/9d0f3b6c2e8a4f1d7b35/".
  std::string relay_base() const;

  // A hook for one route and method ("POST vuat", "GET cloudsync", "POST checkin",
  // "GET ping", "POST uatiss"): called with each request and its index on that key
  // (from 0); a reply it returns replaces the default answer.
  using Hook = std::function<std::optional<Reply>(const Request&, int index)>;
  void on(const std::string& key, Hook hook);
  // Answers the next request on `key` with `reply`, once.
  void script(const std::string& key, Reply reply);

  // Relay: answer upgrades with 403 while set.
  void refuse_relay(bool refuse);
  // Relay: whether the join is answered with JOINED_KVR (on by default).
  void answer_join(bool answer);
  // Relay: text frames answered, one per request after the join, in order.
  void reply_to_requests(std::vector<std::string> texts);
  // Acts on the current relay connection; false when there is none.
  bool relay(RelayCommand command);

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& route) const;
  std::vector<Frame> frames() const;
  // Connections accepted, of every route.
  int connections() const;
  int relay_connections() const;
  // Relay connections whose socket has gone.
  int relay_connections_ended() const;
  // The songs stored by the last accepted upload, in page order.
  std::vector<std::string> synced_song_hashes() const;
  std::vector<std::uint32_t> synced_page_numbers() const;

  // Waits until `pred` holds over the records, or the time-out; true when it held.
  bool wait_for(const std::function<bool(const StandInCloud&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovira::stand_in
