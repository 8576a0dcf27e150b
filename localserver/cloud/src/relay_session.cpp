// The relay connection task: the WebSocket session with the relay (TLS, or plain
// to a loopback address), its reader, its writer and its ping and silence watch.
//
// Everything of one session runs on one strand: the reader, the writer and the
// control loop take turns on the socket there. Beast allows one read and one write
// at a time beside the control frames it sends itself; the control loop alone
// sends pings and the closing handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kovira/codec/codec.hpp"
#include "kovira/descriptors.hpp"
#include "kovira/sockets.hpp"
#include "kovira/time.hpp"
#include "tasks.hpp"

namespace kovira::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = true;
  std::string host;
  std::string port;
  // Path and query, "/" at least.
  std::string resource;
  // The Host header: the host, with the port when one was given.
  std::string host_header;
};

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Adds the certificates and revocation lists of the PEM text `pem` to `store`, as
// OpenSSL's loading of a file does; the number added.
int add_pem_roots(X509_STORE* store, const std::string& pem) {
  BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (text == nullptr) return 0;
  STACK_OF(X509_INFO)* found = PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr);
  BIO_free(text);
  int added = 0;
  for (int i = 0; found != nullptr && i < sk_X509_INFO_num(found); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(found, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(found, X509_INFO_free);
  return added;
}

// The relay's trust roots: the file SSL_CERT_FILE names, else the system's (OpenSSL's
// default file and folder). OpenSSL opens a file it is given by name without
// close-on-exec, so the files are read here through a close-on-exec descriptor and
// handed over from memory; the folder's look-ups of an issuer that the file does not
// hold are OpenSSL's own. Nothing, or why the roots could not be had.
std::optional<std::string> load_trust_roots(ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    const std::optional<std::string> pem = read_file(file);
    if (!pem) return std::string(file) + ": " + std::strerror(errno);
    if (add_pem_roots(store, *pem) == 0) return std::string(file) + ": no certificate found";
    return std::nullopt;
  }
  // As SSL_CTX_set_default_verify_paths, which takes what it finds and ignores the rest.
  if (const std::optional<std::string> pem = read_file(X509_get_default_cert_file()))
    add_pem_roots(store, *pem);
  if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();
  return std::nullopt;
}

Expected<Target, std::string> parse_target(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::string("not a URL: ") + u.error().message();
  Target t;
  const std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme == "ws") {
    t.tls = false;
  } else {
    return "unsupported scheme " + scheme;
  }
  t.host = std::string(u->host_address());
  if (t.host.empty()) return std::string("no host");
  if (!t.tls && !is_loopback(t.host)) return "plain ws only to a loopback address, not " + t.host;
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

template <class WS>
struct Session {
  template <class... Args>
  explicit Session(asio::strand<asio::any_io_executor> strand, RelayTimings timings,
                   Args&&... stream_args)
      : strand(strand), ws(strand, std::forward<Args>(stream_args)...), timer(strand),
        timings(timings) {}

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  // On the strand: a stop from the connection's owner.
  void stop() {
    quiet_end = true;
    if (!open) {
      beast::get_lowest_layer(ws).cancel();
      return;
    }
    close_requested = true;
    timer.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  WS ws;
  asio::steady_timer timer;
  RelayTimings timings;
  Clock::time_point last_frame = Clock::now();
  std::uint64_t start_us = timestamp_us();
  std::uint64_t last_heartbeat_ms = start_us / 1000;
  bool open = false;
  // The session is over: the writer reports instead of writing.
  bool over = false;
  bool close_requested = false;
  // Ended on purpose (stop, silence): not a failure of the connection.
  bool quiet_end = false;
  bool write_failed = false;
};

std::string since_text(std::uint64_t now, std::uint64_t then) {
  if (now < then) return "overflow";
  return std::to_string(now - then) + "ms";
}

template <class WS>
asio::awaitable<void> control_loop(std::shared_ptr<Session<WS>> s) {
  Clock::time_point next_ping = Clock::now() + s->timings.ping_interval;
  while (!s->over) {
    if (s->close_requested) {
      auto [ec] = co_await s->ws.async_close(websocket::close_code::normal, tuple_awaitable);
      if (ec) s->close_socket();
      break;
    }
    const auto now = Clock::now();
    if (now - s->last_frame >= s->timings.silence_limit) {
      log_relay().warn("no frame from the relay for {} ms, closing the session",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - s->last_frame)
                           .count());
      s->quiet_end = true;
      s->close_socket();
      break;
    }
    if (now >= next_ping) {
      next_ping = now + s->timings.ping_interval;
      auto [ec] = co_await s->ws.async_ping({}, tuple_awaitable);
      if (ec) log_relay().debug("ping failed: {}", ec.message());
      continue;
    }
    s->timer.expires_at(std::min(next_ping, s->last_frame + s->timings.silence_limit));
    co_await s->timer.async_wait(tuple_awaitable);
  }
}

template <class WS>
asio::awaitable<void> relay_writer_loop(std::shared_ptr<Session<WS>> s,
                                        runtime::Receiver<relay::ClientRequest> outgoing,
                                        runtime::Sender<relay::ClientResponse> responses) {
  while (auto request = co_await outgoing.receive()) {
    log_relay().debug("Sending {}", codec::debug(*request));
    std::string failure;
    if (s->over || s->write_failed) {
      failure = "the session has ended";
    } else {
      const std::string text = codec::to_json(*request);
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), tuple_awaitable);
      if (!ec) {
        log_relay().debug("Sent msg");
        continue;
      }
      failure = ec.message();
      // A socket that failed a write is not written to again.
      s->write_failed = true;
      if (!s->over) s->close_socket();
    }
    log_relay().error("Failed to send msg: {}", failure);
    relay::ClientResponse report = relay::new_error_response_message("connection failed");
    (void)co_await responses.send(std::move(report));
  }
}

template <class WS>
asio::awaitable<void> handle_text(Session<WS>& s, std::string text,
                                  runtime::Sender<relay::ClientResponse>& responses) {
  if (text == "ka") {
    s.last_heartbeat_ms = timestamp_ms();
    co_return;
  }
  auto response = codec::read_json<relay::ClientResponse>(text);
  if (!response) {
    log_relay().debug("Failed to parse msg {}", response.error().to_string());
    // The text itself may carry anything; its size is enough to find it.
    log_relay().warn("Got poorly formed request: {} bytes", text.size());
    co_return;
  }
  if (co_await responses.send(std::move(response).value()))
    log_relay().debug("Sent msg");
  else
    log_relay().error("Failed to send msg: {}", "channel closed");
}

// Opens the session, starts the writer and reads until the session ends; an empty
// error for an ordinary end.
template <class WS>
asio::awaitable<beast::error_code> connect_and_read_relay(
    std::shared_ptr<Session<WS>> s, Target target,
    runtime::Receiver<relay::ClientRequest> outgoing,
    runtime::Sender<relay::ClientResponse> responses) {
  auto& lowest = beast::get_lowest_layer(s->ws);
  tcp::resolver resolver(s->strand);
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  if (rec) co_return rec;
  if (s->quiet_end) co_return asio::error::operation_aborted;
  lowest.expires_after(s->timings.connect_timeout);
  auto [cec, ep] = co_await connect_to_first(lowest, results);
  if (cec) co_return cec;
  if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
    auto& tls = s->ws.next_layer();
    beast::error_code not_literal;
    (void)asio::ip::make_address(target.host, not_literal);
    // Server names only: an address is not sent as one.
    if (not_literal) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    lowest.expires_after(s->timings.handshake_timeout);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return hec;
  }
  // The standard handshake and nothing more.
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  lowest.expires_after(s->timings.handshake_timeout);
  auto [wec] = co_await s->ws.async_handshake(target.host_header, target.resource, tuple_awaitable);
  if (wec) co_return wec;
  lowest.expires_never();
  s->ws.set_option(
      websocket::stream_base::timeout{s->timings.handshake_timeout, websocket::stream_base::none(),
                                      false});
  s->open = true;
  s->last_frame = Clock::now();
  log_relay().debug("Connected WS took: {}us", timestamp_us() - s->start_us);

  Session<WS>* raw = s.get();
  s->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    raw->last_frame = Clock::now();
    if (kind == websocket::frame_type::ping)
      raw->last_heartbeat_ms = timestamp_ms();
    else if (kind == websocket::frame_type::pong)
      log_relay().debug("Got pong msg");
  });
  asio::co_spawn(s->strand, relay_writer_loop(s, std::move(outgoing), responses),
                 asio::detached);
  asio::co_spawn(s->strand, control_loop(s), asio::detached);

  beast::flat_buffer buffer;
  beast::error_code result;
  while (true) {
    auto [ec, n] = co_await s->ws.async_read(buffer, tuple_awaitable);
    if (ec == websocket::error::closed) {
      log_relay().warn("Got close msg");
      break;
    }
    if (ec) {
      if (!s->quiet_end && ec != asio::error::eof) result = ec;
      break;
    }
    s->last_frame = Clock::now();
    if (s->ws.got_text()) {
      co_await handle_text(*s, beast::buffers_to_string(buffer.data()), responses);
    } else {
      log_relay().debug("Got binary msg: {} bytes", buffer.size());
    }
    buffer.consume(buffer.size());
  }
  s->over = true;
  s->timer.cancel();
  if (!result) {
    const std::uint64_t now_ms = timestamp_ms();
    log_relay().info("ws close, conn open for {}, last hb: {}", since_text(now_ms, s->start_us / 1000),
                     since_text(now_ms, s->last_heartbeat_ms));
  }
  co_return result;
}

template <class WS>
void install_stop(const std::shared_ptr<Session<WS>>& s, RelayControl& control) {
  std::weak_ptr<Session<WS>> weak = s;
  control.on_stop([weak, strand = s->strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->stop();
    });
  });
}

asio::awaitable<void> relay_connection_task(RelayStart start) {
  log_relay().debug("Connecting to {}", start.url);
  runtime::Sender<relay::ClientResponse> kept = start.responses;
  const auto strand = co_await asio::this_coro::executor;
  std::string failure;
  auto target = parse_target(start.url);
  if (!target) {
    failure = target.error();
  } else if (target->tls) {
    ssl::context ctx(ssl::context::tls_client);
    if (auto why = load_trust_roots(ctx)) {
      failure = "trust roots: " + *why;
    } else {
      using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto s = std::make_shared<Session<WS>>(asio::strand<asio::any_io_executor>(strand),
                                              start.timings, ctx);
      install_stop(s, *start.control);
      auto ec = co_await connect_and_read_relay(s, *target, std::move(start.outgoing),
                                                std::move(start.responses));
      if (ec && !s->quiet_end) failure = ec.message();
    }
  } else {
    using WS = websocket::stream<beast::tcp_stream>;
    auto s = std::make_shared<Session<WS>>(asio::strand<asio::any_io_executor>(strand),
                                            start.timings);
    install_stop(s, *start.control);
    auto ec = co_await connect_and_read_relay(s, *target, std::move(start.outgoing),
                                              std::move(start.responses));
    if (ec && !s->quiet_end) failure = ec.message();
  }
  std::string outcome = "Ok(())";
  if (!failure.empty()) {
    log_relay().warn("Error during the websocket connection occurred: {} ERROR WITH 4WS CONN",
                     failure);
    relay::ClientResponse report = relay::new_error_response_message("Disconnected from cloud");
    const bool sent = co_await kept.send(std::move(report));
    if (!sent) log_relay().warn("Failed to send error msg: {}", "channel closed");
    log_relay().warn("? sent err msg {}", sent);
    outcome = "Err(" + CloudError::Other("Error Connecting to cloud").debug() + ")";
  } else {
    log_relay().debug("Websocket handshake has been successfully completed");
  }
  kept = {};
  log_connection().info("ENDED: connection to cloud ws: {}", outcome);
  // Named before the co_await: GCC 12 mishandles braced temporaries inside one.
  CloudUpdateMessage closed =
      cloud_update::CloudConnectMsg{start.id, relay::new_connection_closed_message("Cloud connection closed")};
  if (!co_await start.manager->send(std::move(closed)))
    log_connection().error("Failed to send error msg to manager: {}", "channel closed");
}

}  // namespace

void RelayControl::stop() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    f = stop_;
  }
  if (f) f();
}

bool RelayControl::stop_requested() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void RelayControl::on_stop(std::function<void()> f) {
  bool run_now = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = f;
    run_now = stopped_;
  }
  if (run_now) f();
}

void spawn_relay_connection(asio::any_io_executor ex, RelayStart start) {
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, relay_connection_task(std::move(start)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log_relay().error("relay connection ended by a failure: {}", x.what());
    } catch (...) {
    }
  });
}

}  // namespace kovira::cloud
