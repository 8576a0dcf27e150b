// The listener and the HTTP session of each connection.
#include "kovira/http/server.hpp"

#include "kovira/log.hpp"
#include "answer_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace kovira::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::target("kovira::http");
  return l;
}

// The completion of a long-lived task: logs how it failed.
auto log_failure(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->error("{} ended: {}", what, ex.what());
    }
  };
}

// The connection's stream, shared with the closer that a shutdown may call.
struct SessionStream {
  explicit SessionStream(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool handed_over = false;
};

// The kernel's file sending has no flag that keeps a peer gone mid-answer from
// raising SIGPIPE; a program that has not chosen otherwise gets it ignored.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction quiet {};
    quiet.sa_handler = SIG_IGN;
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, nullptr);
  });
}

bool has_no_body(bhttp::status s) {
  const unsigned code = static_cast<unsigned>(s);
  return code < 200 || code == 204 || code == 304;
}

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response& res,
                                                  unsigned version, bool keep_alive, bool head_only,
                                                  std::chrono::seconds timeout) {
  bhttp::response<bhttp::empty_body> msg;
  msg.result(res.status);
  msg.version(version);
  for (const auto& f : res.headers) msg.insert(f.name_string(), f.value());
  if (!has_no_body(res.status)) msg.content_length(res.body_size());
  msg.keep_alive(keep_alive);
  const std::string head = head_text(msg);
  const bool body = !head_only && !has_no_body(res.status);
  tcp::socket& socket = stream.socket();
  if (auto* file = std::get_if<FileRange>(&res.body))
    co_return co_await send_file_answer(socket, head, file->file.native_handle(), file->offset,
                                        body ? file->size : 0, timeout);
  std::span<const char> bytes;
  if (!body)
    bytes = {};
  else if (auto* text = std::get_if<std::string>(&res.body))
    bytes = {text->data(), text->size()};
  else
    bytes = std::get<std::span<const char>>(res.body);
  co_return co_await send_bytes_answer(socket, head, bytes, timeout);
}

asio::awaitable<void> run_session(std::shared_ptr<SessionStream> st,
                                  std::shared_ptr<const Router> router, ServerLimits limits,
                                  std::shared_ptr<ConnectionSet> connections) {
  beast::tcp_stream& stream = st->stream;
  const auto executor = stream.get_executor();
  const std::uint64_t id = connections->add([w = std::weak_ptr<SessionStream>(st), executor] {
    asio::post(executor, [w] {
      if (auto s = w.lock(); s && !s->handed_over) {
        beast::error_code ec;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        s->stream.socket().close(ec);
      }
    });
  });
  beast::error_code ec;
  const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  const tcp::endpoint local = stream.socket().local_endpoint(ec);
  // Answers leave whole (a head and its small body in one write, file bodies marked
  // as continuing), so nothing waits on the peer's acknowledgement of the last one.
  stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;

  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.read_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      Response refused = plain_response(
          ec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                         : bhttp::status::request_header_fields_too_large,
          ec == bhttp::error::body_limit ? "Request body too large" : "Request headers too large");
      co_await write_response(stream, refused, 11, false, false, limits.write_timeout);
      break;
    }
    if (ec) break;

    Request req{parser.release(), peer, local, {}, {}};
    const unsigned version = req.raw.version();
    const bool keep_alive = req.raw.keep_alive();
    const bool head_only = req.raw.method() == bhttp::verb::head;
    Response res;
    try {
      res = co_await router->serve(req);
    } catch (const std::exception& e) {
      logger()->error("request {} failed: {}", std::string(req.path()), e.what());
      res = plain_response(bhttp::status::internal_server_error, "Internal Server Error");
    }
    if (res.upgrade) {
      st->handed_over = true;
      connections->remove(id);
      stream.expires_never();
      Upgrade upgrade = std::move(res.upgrade);
      co_await upgrade(std::move(stream), std::move(req.raw), connections);
      co_return;
    }
    ec = co_await write_response(stream, res, version, keep_alive, head_only, limits.write_timeout);
    if (ec || !keep_alive) break;
  }
  connections->remove(id);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::uint64_t ConnectionSet::add(Closer close) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_++;
  if (closed_) {
    lock.unlock();
    close();
    return id;
  }
  closers_.emplace(id, std::move(close));
  return id;
}

void ConnectionSet::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  closers_.erase(id);
}

void ConnectionSet::close_all() {
  std::unordered_map<std::uint64_t, Closer> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(closers_);
  }
  for (auto& [id, close] : all) close();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return closers_.size();
}

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits)
    : io_(io),
      acceptor_(asio::make_strand(io)),
      router_(std::move(router)),
      limits_(limits),
      connections_(std::make_shared<ConnectionSet>()) {
  ignore_sigpipe();
}

Server::~Server() = default;

Expected<std::shared_ptr<Server>, std::string> Server::bind(asio::io_context& io,
                                                            const tcp::endpoint& endpoint,
                                                            std::shared_ptr<const Router> router,
                                                            ServerLimits limits) {
  std::shared_ptr<Server> s(new Server(io, std::move(router), limits));
  beast::error_code ec;
  s->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(endpoint, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::string("cannot listen on " + endpoint_text(endpoint) + ": " + ec.message());
  s->port_ = s->acceptor_.local_endpoint(ec).port();
  return s;
}

Expected<std::shared_ptr<Server>, std::string> Server::adopt(asio::io_context& io,
                                                             tcp::acceptor listener,
                                                             std::shared_ptr<const Router> router,
                                                             ServerLimits limits) {
  std::shared_ptr<Server> s(new Server(io, std::move(router), limits));
  beast::error_code ec;
  if (!listener.is_open()) return std::string("the listener is not open");
  const tcp::endpoint at = listener.local_endpoint(ec);
  if (ec) return std::string("the listener is not bound: " + ec.message());
  const auto handle = listener.release(ec);
  if (ec) return std::string("cannot take over the listener: " + ec.message());
  s->acceptor_.assign(at.protocol(), handle, ec);
  if (ec) return std::string("cannot take over the listener: " + ec.message());
  s->port_ = at.port();
  return s;
}

void Server::start() {
  asio::co_spawn(
      acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
      log_failure("listener"));
}

void Server::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
  connections_->close_all();
}

asio::awaitable<void> Server::accept_loop() {
  // A failed accept (out of descriptors, say) leaves the connection queued and the
  // listener ready at once: the next try waits, longer each time up to a second,
  // and the failure is logged once until an accept succeeds again.
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  asio::steady_timer pause(acceptor_.get_executor());
  std::chrono::milliseconds waited{0};
  while (true) {
    // Chosen before the co_await: GCC 12 mishandles a conditional inside one.
    asio::any_io_executor where;
    if (connection_executor_)
      where = connection_executor_();
    else
      where = asio::make_strand(io_);
    auto [ec, socket] = co_await acceptor_.async_accept(where, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      if (waited.count() == 0) logger()->warn("accept failed: {}", ec.message());
      waited = std::clamp(waited * 2, kFirstPause, kLongestPause);
      pause.expires_after(waited);
      std::ignore = co_await pause.async_wait(kTuple);
      continue;
    }
    waited = std::chrono::milliseconds(0);
    auto st = std::make_shared<SessionStream>(std::move(socket));
    auto executor = st->stream.get_executor();
    asio::co_spawn(executor, run_session(std::move(st), router_, limits_, connections_),
                   log_failure("connection"));
  }
}

}  // namespace kovira::http
