// The stand-in's listener and its web-API and web-site routes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <future>
#include <random>
#include <type_traits>

#include "impl.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/relay/sync.hpp"
#include "kovira/relay/web_api.hpp"
#include "kovira/time.hpp"

namespace kovira::stand_in {

namespace {

constexpr std::string_view kRelayPath = "/9d0f3b6c2e8a4f1d7b35/";
constexpr std::string_view kSitePath = "/kvr/c4e1a7b3/";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Without a '?' find() gives npos, and substr() then keeps the whole target.
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

// Gives the word that answer() joins to the method as its key: "/kvr/ab12/vuat?x=1" gives "vuat".
// The site path also begins with "/kvr/", so it has to be tested before the last-segment rule,
// under which "signup/" with its closing slash would give an empty route.
std::string route_of(const std::string& target) {
  const std::string path = path_of(target);
  if (path.starts_with(kRelayPath)) return "relay";
  if (path.ends_with("/uatiss/")) return "uatiss";
  // The web site's pages: "signup/", "account/" and "account/<id>/".
  if (path.starts_with(kSitePath)) {
    const std::string rest = path.substr(kSitePath.size());
    return rest.substr(0, rest.find('/'));
  }
  if (!path.starts_with("/kvr/")) return "";
  return path.substr(path.rfind('/') + 1);
}

// Both kinds of quote are escaped as well, so the result fits in a quoted attribute as in text.
// One pass over the input means that the '&' of an entity just written is not escaped again.
std::string html_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here, but body goes in as it stands: callers pass markup and must put
// html_text() round the values inside it.
Reply html_page(int status, const std::string& title, const std::string& body) {
  Reply r{status,
          "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_text(title) +
              "</title></head>\n<body>\n<h1>" + html_text(title) + "</h1>\n" + body +
              "</body></html>\n"};
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// The decoded value of a query key, or none.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  // The first match that has a '=' wins: "state=" gives an empty string, while a bare "state" is
  // passed over.
  for (const auto& param : parsed->params())
    if (param.key == key && param.has_value) return param.value;
  return std::nullopt;
}

// The port an http(s) address names, its scheme's when it names none; 0 when it
// names no valid one. (Boost.URL's port_number() keeps only the low 16 bits of a
// larger number.)
std::uint16_t port_of(const boost::urls::url_view& u) {
  if (!u.has_port()) return u.scheme() == "https" ? 443 : 80;
  const std::string_view text = u.port();
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n > 65535) return 0;
  return static_cast<std::uint16_t>(n);
}

// A host that is this machine: 127.0.0.0/8, ::1, "localhost" or a name under it.
// A local server names itself in its callback by its loopback address or by the
// host name its own window uses.
bool loopback_host(const boost::urls::url_view& u) {
  using boost::urls::host_type;
  switch (u.host_type()) {
    case host_type::ipv4: return u.host_ipv4_address().is_loopback();
    case host_type::ipv6: return u.host_ipv6_address().is_loopback();
    case host_type::name: break;
    default: return false;
  }
  // As written: no percent-escapes, no empty labels, letters, digits and hyphens.
  const std::string name = lower(u.encoded_host());
  // Characters seen since the last dot; a dot that finds 0 here closes an empty label, as in
  // "a..localhost".
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  // The dot in ".localhost" matters: "app.localhost" passes, "mylocalhost" and "localhost.example"
  // do not.
  return name == "localhost" || name.ends_with(".localhost");
}

// The sign-in callback of the stand-in's own local server (the console's port on
// this machine): "http://<loopback host>:<port>/kvr/signin/<id>", nothing more. No
// user part, and the id one plain segment, so that no reading of the address by a
// browser (dot segments, escaped slashes) leads anywhere else.
bool callback_address(const std::string& text, const std::string& console_base) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  auto console = boost::urls::parse_absolute_uri(console_base);
  if (!parsed || !console) return false;
  const std::string scheme(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->has_userinfo() || !loopback_host(*parsed) || port_of(*parsed) == 0 ||
      port_of(*parsed) != port_of(*console) || parsed->has_query() || parsed->has_fragment())
    return false;
  // The segments are compared still encoded, so an escaped spelling of "kvr" or "signin" does not
  // match. "/kvr/signin/" also has three segments, the last one empty, which is why the id is
  // tested for emptiness below.
  const auto segments = parsed->encoded_segments();
  if (!parsed->is_path_absolute() || segments.size() != 3) return false;
  auto at = segments.begin();
  const std::string_view first = *at++, second = *at++, id = *at;
  if (first != "kvr" || second != "signin") return false;
  return !id.empty() && id != "." && id != ".." && id.find('%') == std::string_view::npos;
}

// The alphabet must not be empty, or size() - 1 would wrap round to a huge upper bound.
std::string random_code(std::string_view alphabet, std::size_t length) {
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(device)];
  return out;
}

// The id in "/kvr/<id>/<word>".
std::string id_of(const std::string& target) {
  const std::string path = path_of(target);
  // For "/kvr/ab12/vuat" a is 4 and b is 9, so the four characters from 5 on are the id. If a is
  // npos, a + 1 wraps to 0 and b may still find a slash; the test below therefore looks at both.
  const auto a = path.find('/', 1);
  const auto b = path.find('/', a + 1);
  if (a == std::string::npos || b == std::string::npos) return {};
  return path.substr(a + 1, b - a - 1);
}

Reply json_reply(std::string body) {
  return {200, std::move(body)};
}

}  // namespace

// Names are compared without regard to case. Of repeated headers the first received is returned.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Once this returns the socket is listening, so a client may connect before accept_loop() runs:
// the connection waits in the backlog. A certificate or key that cannot be loaded, or a port that
// cannot be bound, throws.
StandInCloud::Impl::Impl(Options o)
    : options(std::move(o)),
      acceptor(pool),
      account_id(Uuid::random_v4().to_string()),
      session_id(Uuid::random_v4()),
      join_code(random_code("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4)) {
  tls.use_certificate_chain_file(options.cert_file);
  // Loaded after the certificate, so that OpenSSL can refuse a key that does not belong to it.
  tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // Read back from the socket, because with options.port at 0 the system picks the port during
  // bind().
  port = acceptor.local_endpoint().port();
}

// The lock is released before the notification, so that a woken waiter can take the mutex at once.
void StandInCloud::Impl::record_frame(Frame f) {
  {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }
  changed.notify_all();
}

// Picks the reply in a fixed order: the next scripted one for this key, then the hook's, then the
// built-in answer. Scripted replies are used up one at a time, and an emptied queue falls through
// to the hook.
Reply StandInCloud::Impl::answer(const Request& r) {
  const std::string key = r.method + " " + r.route;
  Hook hook;
  int index = 0;
  {
    std::lock_guard lock(mutex);
    // Counted from 0 for each key, scripted replies included: after two scripted replies the
    // hook's first call gets index 2.
    index = counts[key]++;
    if (auto s = scripts.find(key); s != scripts.end() && !s->second.empty()) {
      Reply reply = s->second.front();
      s->second.pop_front();
      return reply;
    }
    if (auto h = hooks.find(key); h != hooks.end()) hook = h->second;
  }
  // The hook was copied out and runs without the lock, so it may call the accessors that take the
  // mutex. Returning no reply leaves the request to the built-in answers.
  if (hook) {
    if (auto reply = hook(r, index)) return *reply;
  }
  if (key == "POST vuat")
    return json_reply(R"({"token":"stand-in-relay-token","location_id":")" + id_of(r.target) +
                      R"("})");
  if (key == "POST uatiss")
    return json_reply(R"({"data":{"id":")" + account_id + R"(","token":"stand-in-access-token"}})");
  if (key == "GET signup") return signin_page(r);
  if (key == "GET account") return account_page();
  if (key == "GET ping" || key == "POST checkin" || key == "GET cloudsync") return {200, "ok"};
  if (key != "POST cloudsync") return {404, "not found"};

  auto message = codec::read_json<relay::SyncInMessages>(r.body);
  if (!message) return {400, message.error().to_string()};
  using namespace relay;
  // A start opens a new upload and forgets the hashes and pages of the one before. The page count
  // is rounded up: 101 items at 50 a page give (101 + 49) / 50 = 3, and 0 items give 0.
  if (const auto* start = std::get_if<sync_in::StartSync>(&*message)) {
    const std::uint32_t ipp = options.items_per_page;
    sync_out::AcceptSync accept{Uuid::random_v4(),
                                start->cid,
                                ipp,
                                static_cast<std::uint32_t>((start->total_items + ipp - 1) / ipp),
                                start->total_items,
                                std::nullopt,
                                start->index.value_or(Uuid::random_v4())};
    std::lock_guard lock(mutex);
    upload_sync_id = accept.sync_id.to_string();
    synced_hashes.clear();
    synced_pages.clear();
    return json_reply(codec::to_json(SyncOutMessages(accept)));
  }
  const auto& page = std::get<sync_in::SyncPage>(*message);
  {
    std::lock_guard lock(mutex);
    // Only the latest accepted upload may go on; a page of an earlier one gets 409 and leaves the
    // records as they were.
    if (page.sync_id.to_string() != upload_sync_id) return {409, "unknown sync"};
    // Hashes are kept in order of arrival, and a page sent twice is recorded twice.
    for (const auto& song : page.data) synced_hashes.push_back(song.hash);
    synced_pages.push_back(page.page_no);
  }
  // Pages count from 0, so of three pages number 2 completes the upload. Only the number is looked
  // at: earlier pages that did not arrive do not hold it back.
  if (page.page_no + 1 == page.total_pages)
    return json_reply(codec::to_json(SyncOutMessages(sync_out::SyncComplete{
        page.sync_id, page.cid, page.page_no, page.total_pages, page.total_items, true,
        std::nullopt, std::nullopt})));
  return json_reply(codec::to_json(SyncOutMessages(sync_out::SyncPageResp{
      page.sync_id, page.cid, page.page_no, page.total_pages, page.total_items, true,
      std::nullopt})));
}

// The page of the maker's sign-in: the browser goes on to the callback address it
// names, with a code and the state it was given, as the stand-in's account.
Reply StandInCloud::Impl::signin_page(const Request& r) const {
  const auto callback = query_value(r.target, "cb_url");
  // Checked before the address is put into the form, so the page only sends the browser to a
  // callback on the console's port of this machine.
  if (!callback || !callback_address(*callback, options.console_base))
    return html_page(400, "Stand-in sign-in",
                     "<p>This sign-in address names no sign-in callback of a local server.</p>\n");
  const std::string state = query_value(r.target, "state").value_or("");
  // Made afresh for each page and not stored; answer() has nothing to compare it with later.
  const std::string code = random_code("0123456789abcdef", 32);
  return html_page(
      200, "Stand-in sign-in",
      "<p>The stand-in cloud has one account, <code>" + html_text(account_id) +
          "</code>. Signing in with it asks for no password.</p>\n"
          "<form method=\"get\" action=\"" + html_text(*callback) + "\">\n"
          "<input type=\"hidden\" name=\"code\" value=\"" + code + "\">\n"
          "<input type=\"hidden\" name=\"state\" value=\"" + html_text(state) + "\">\n"
          "<input type=\"hidden\" name=\"user_id\" value=\"" + html_text(account_id) + "\">\n"
          "<button type=\"submit\">Sign in</button>\n</form>\n");
}

// The account page: the stand-in keeps no account settings; a sign-in starts at the
// local server, which makes the sign-in address with its callback and state.
Reply StandInCloud::Impl::account_page() const {
  // Stays empty when console_base does not parse; the page is then served without a sign-in link.
  std::string link;
  if (auto base = boost::urls::parse_absolute_uri(options.console_base)) {
    boost::urls::url u(*base);
    // The word is appended to the base's path as it stands, so the base has to end in a slash: "/"
    // gives "/loginservice", "/app" would give "/apploginservice".
    u.set_encoded_path(std::string(u.encoded_path()) + "loginservice");
    u.params().assign(
        {{"w", "5"}, {"d", std::to_string(timestamp_ms())}, {"hn", u.host()}, {"action", "login"}});
    // The parameters are joined with '&', which has to be escaped inside the attribute.
    link = "<p><a href=\"" + html_text(u.buffer()) + "\">Sign in</a> to the stand-in's account.</p>\n";
  }
  return html_page(200, "Stand-in account",
                   "<p>The stand-in cloud has one account, <code>" + html_text(account_id) +
                       "</code>, and keeps no settings for it.</p>\n" + link);
}

namespace {

// Answers the requests of one connection, over TLS or plain http.
template <class Stream>
asio::awaitable<void> serve_requests(StandInCloud::Impl& im, Stream stream, beast::flat_buffer buffer) {
  constexpr bool tls = std::is_same_v<Stream, TlsStream>;
  while (true) {
    // Lifts the ten-second limit http_session() set for detection and handshake; otherwise it
    // would also cut off idle keep-alive connections and slow requests.
    beast::get_lowest_layer(stream).expires_never();
    // A parser takes one message, so each round needs a new one. The limit is raised to 512 MiB,
    // because Beast's default for a request body is 1 MiB.
    http::request_parser<http::string_body> parser;
    parser.body_limit(512u << 20);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (rec) co_return;
    HttpRequest req = parser.release();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    r.body = req.body();
    r.route = route_of(r.target);
    {
      std::lock_guard lock(im.mutex);
      // Recorded before it is answered, and whatever the outcome: relay upgrades, dropped requests
      // and those refused over plain http are in the list too.
      im.requests.push_back(r);
    }
    im.changed.notify_all();
    // run_relay() takes a TlsStream only, so this branch must not be compiled for the plain one.
    // The stream is moved away, which is why the coroutine has to end here.
    if constexpr (tls) {
      if (beast::websocket::is_upgrade(req) && r.route == "relay") {
        co_await run_relay(im, std::move(stream), std::move(req));
        co_return;
      }
    }
    // Over plain http only the web site's routes answer.
    const bool site = path_of(r.target).starts_with(kSitePath);
    // A refusal here does not reach answer(), so it neither raises the key's count nor uses up a
    // scripted reply.
    Reply reply = tls || site ? im.answer(r) : Reply{404, "not found over plain http"};
    asio::steady_timer wait(stream.get_executor());
    // The delay comes first in every mode: a reply can wait and then hang, drop or be sent.
    if (reply.delay.count() > 0) {
      wait.expires_after(reply.delay);
      co_await wait.async_wait(tuple_awaitable);
    }
    if (reply.mode == Reply::Mode::Hang) {
      // The connection stays open without an answer for an hour, or until the pool is stopped.
      wait.expires_after(std::chrono::hours(1));
      co_await wait.async_wait(tuple_awaitable);
      co_return;
    }
    if (reply.mode == Reply::Mode::Drop) {
      // Closes the TCP socket with no response and no TLS shutdown, so the client sees the
      // connection break off.
      beast::get_lowest_layer(stream).socket().close();
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    // Sets the length header from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) break;
  }
  if constexpr (tls) {
    co_await stream.async_shutdown(tuple_awaitable);
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

// A connection whose first bytes are a TLS handshake is served over TLS, any other
// over plain http.
asio::awaitable<void> http_session(StandInCloud::Impl& im, asio::ip::tcp::socket socket) {
  beast::tcp_stream tcp(std::move(socket));
  beast::flat_buffer buffer;
  // One limit for both the detection and the TLS handshake, so a client that connects and sends
  // nothing is let go.
  tcp.expires_after(std::chrono::seconds(10));
  auto [dec, is_tls] = co_await beast::async_detect_ssl(tcp, buffer, tuple_awaitable);
  if (dec) co_return;
  if (!is_tls) {
    co_await serve_requests(im, std::move(tcp), std::move(buffer));
    co_return;
  }
  TlsStream stream(std::move(tcp), im.tls);
  // Detection has already read the start of the handshake into buffer. Those bytes are handed over
  // here, and the number used is then removed, so that they are not read again as HTTP.
  auto [hec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                     buffer.data(), tuple_awaitable);
  if (hec) co_return;
  buffer.consume(used);
  co_await serve_requests(im, std::move(stream), std::move(buffer));
}

asio::awaitable<void> accept_loop(StandInCloud::Impl& im) {
  while (true) {
    auto [ec, socket] = co_await im.acceptor.async_accept(tuple_awaitable);
    // Closing the acceptor, as the destructor does, makes the accept fail and ends the loop.
    if (ec) co_return;
    {
      std::lock_guard lock(im.mutex);
      // No notification follows; wait_for() sees the new count at its next look.
      ++im.connection_count;
    }
    // The session runs on its own, so a slow or hanging connection does not hold up the next
    // accept.
    asio::co_spawn(im.pool, http_session(im, std::move(socket)), asio::detached);
  }
}

}  // namespace

StandInCloud::StandInCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  asio::co_spawn(impl_->pool, accept_loop(*impl_), asio::detached);
}

// The coroutines hold references to Impl, so the pool must be stopped and its threads joined
// before impl_ is destroyed.
StandInCloud::~StandInCloud() {
  // Stop accepting, then drop every connection with the pool.
  asio::post(impl_->pool, asio::use_future([this] {
               beast::error_code ignored;
               impl_->acceptor.close(ignored);
               impl_->current.reset();
             }))
      .wait();
  impl_->pool.stop();
  impl_->pool.join();
}

std::uint16_t StandInCloud::port() const {
  return impl_->port;
}

std::string StandInCloud::api_base() const {
  return "https://127.0.0.1:" + std::to_string(port()) + "/";
}

std::string StandInCloud::site_base() const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(kSitePath);
}

std::string StandInCloud::plain_site_base() const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(kSitePath);
}

std::string StandInCloud::account_id() const {
  return impl_->account_id;
}

std::string StandInCloud::session_join_code() const {
  return impl_->join_code;
}

std::string StandInCloud::relay_base() const {
  return "wss://127.0.0.1:" + std::to_string(port()) + std::string(kRelayPath);
}

// The key is the method and the route, such as "POST cloudsync". A second hook for a key replaces
// the first, and an empty one turns it off.
void StandInCloud::on(const std::string& key, Hook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hooks[key] = std::move(hook);
}

// Replies queue up behind those already given for the key; each answers one request.
void StandInCloud::script(const std::string& key, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[key].push_back(std::move(reply));
}

// Looked at when a relay connection begins, so one that is already open goes on.
void StandInCloud::refuse_relay(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse = refuse;
}

// When false, a join is recorded but gets no reply, as from a relay that stays mute.
void StandInCloud::answer_join(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->join_answer = answer;
}

// Replaces what is left of an earlier list. Each text answers one text frame that is not a join,
// whatever that frame says.
void StandInCloud::reply_to_requests(std::vector<std::string> texts) {
  std::lock_guard lock(impl_->mutex);
  impl_->relay_replies.assign(texts.begin(), texts.end());
}

// Runs on the pool, because the link's command queue has no lock, and waits for the result. True
// means that the latest link took the command, not that it has been written; false, that there has
// been no link yet.
bool StandInCloud::relay(RelayCommand command) {
  return asio::post(impl_->pool, asio::use_future([this, command] {
                      if (!impl_->current) return false;
                      impl_->current->command(command);
                      return true;
                    }))
      .get();
}

std::vector<Request> StandInCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Request> StandInCloud::requests(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  for (const auto& r : impl_->requests)
    if (r.route == route) out.push_back(r);
  return out;
}

std::vector<Frame> StandInCloud::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

// Counts accepted TCP connections, those whose TLS handshake later fails among them.
int StandInCloud::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

// Counts connections let through to the relay; refused ones are left out.
int StandInCloud::relay_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->relay_count;
}

// Counts links whose WebSocket handshake succeeded and whose reading has ended. A silenced link is
// not counted, since it stays open.
int StandInCloud::relay_connections_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->relay_ended;
}

std::vector<std::string> StandInCloud::synced_song_hashes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->synced_hashes;
}

std::vector<std::uint32_t> StandInCloud::synced_page_numbers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->synced_pages;
}

bool StandInCloud::wait_for(const std::function<bool(const StandInCloud&)>& pred,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Called without the lock, because the predicate uses accessors that take it. It is tried at
  // least once, even with a timeout of 0.
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    // A change between the predicate and this wait would go unnoticed, so the wait is cut to 20 ms
    // and the predicate tried again. The timeout can be overrun by about that much.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kovira::stand_in
