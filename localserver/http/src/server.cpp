// The listener and the HTTP session of each connection.
#include "kovira/http/server.hpp"
#include "http_log.hpp"

#include "kovira/log.hpp"
#include "kovira/sockets.hpp"
#include "answer_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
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

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace kovira::http {

bool BodyBudget::take(const asio::ip::address& peer, std::size_t bytes) {
  if (bytes <= small_) return true;
  std::lock_guard lock(mutex_);
  auto [share, added] = peers_.try_emplace(peer);
  const std::size_t peer_held = share->second.held;
  const asio::ip::address& key = share->first;
  // What is held never passes its bound, so neither difference wraps.
  if (bytes > peer_limit_ - peer_held) {
    if (!std::exchange(share->second.warned, true))
      http_log()->warn("{}{} holds {} bytes of request bodies: refusing its further ones",
                       key.to_string(), key.is_v6() ? "/64" : "", peer_held);
    if (added) peers_.erase(share);
    return false;
  }
  if (bytes > limit_ - held_) {
    if (!std::exchange(warned_, true))
      http_log()->warn("request bodies of other machines hold {} bytes: refusing more", held_);
    if (added) peers_.erase(share);
    return false;
  }
  share->second.held += bytes;
  held_ += bytes;
  return true;
}

void BodyBudget::give_back(const asio::ip::address& peer, std::size_t bytes) {
  if (bytes <= small_) return;
  std::lock_guard lock(mutex_);
  if (auto it = peers_.find(peer); it != peers_.end()) {
    it->second.held -= bytes;
    if (it->second.held == 0) peers_.erase(it);
  }
  held_ -= bytes;
  if (held_ <= limit_ / 2) warned_ = false;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One request body's share of what other machines' bodies may hold; it goes with
// the body.
class BodyClaim {
 public:
  BodyClaim() = default;
  ~BodyClaim() { release(); }
  BodyClaim(const BodyClaim&) = delete;
  BodyClaim& operator=(const BodyClaim&) = delete;

  // Takes `bytes` for a body of `peer`; false, taking nothing, when they do not fit.
  bool take(const std::shared_ptr<BodyBudget>& budget, const asio::ip::address& peer,
            std::size_t bytes) {
    if (!budget->take(peer, bytes)) return false;
    budget_ = budget;
    peer_ = peer;
    bytes_ = bytes;
    return true;
  }

  void release() {
    if (!budget_) return;
    budget_->give_back(peer_, bytes_);
    budget_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  asio::ip::address peer_;
  std::size_t bytes_ = 0;
};

// The completion of a long-lived task: logs how it failed.
auto log_failure(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      http_log()->error("{} ended: {}", what, ex.what());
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

std::size_t soft_descriptor_limit() {
  rlimit rl{};
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
             ? static_cast<std::size_t>(rl.rlim_cur)
             : std::numeric_limits<std::size_t>::max();
}

// What each request of a connection is told of it.
struct RequestSetup {
  std::function<std::optional<std::shared_ptr<void>>()> count_descriptor;
  std::string loopback_host;
};

// `hold` stands for the connection's descriptor and its place among its peer's
// until the connection, WebSocket included, ends.
asio::awaitable<void> run_session(std::shared_ptr<SessionStream> st,
                                  std::shared_ptr<const Router> router, ServerLimits limits,
                                  std::shared_ptr<ConnectionSet> connections,
                                  [[maybe_unused]] std::shared_ptr<void> hold, RequestSetup setup,
                                  std::shared_ptr<BodyBudget> bodies) {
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
  const bool from_host = limits.is_host_peer(unmapped(peer.address()));
  beast::flat_buffer buffer;

  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.head_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    BodyClaim body_claim;
    if (!ec && !parser.is_done()) {
      // A body of unknown length may grow to the limit.
      if (!from_host && !body_claim.take(bodies, peer.address(),
                                         parser.content_length().value_or(limits.body_limit))) {
        std::string().swap(parser.get().body());
        Response refused =
            plain_response(bhttp::status::service_unavailable, "Too many unfinished requests");
        co_await write_response(stream, refused, 11, false, false, limits.write_timeout);
        break;
      }
      stream.expires_after(limits.read_timeout);
      std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    }
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      Response refused = plain_response(
          ec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                         : bhttp::status::request_header_fields_too_large,
          ec == bhttp::error::body_limit ? "Request body too large" : "Request headers too large");
      co_await write_response(stream, refused, 11, false, false, limits.write_timeout);
      break;
    }
    if (ec) break;

    Request req{parser.release(), peer, local, {}, {}, setup.count_descriptor, setup.loopback_host};
    const unsigned version = req.raw.version();
    bool keep_alive = req.raw.keep_alive();
    const bool head_only = req.raw.method() == bhttp::verb::head;
    Response res;
    try {
      res = co_await router->serve(req);
    } catch (const std::exception& e) {
      http_log()->error("request {} failed: {}", log::escaped(req.path()), e.what());
      res = plain_response(bhttp::status::internal_server_error, "Internal Server Error");
    }
    // The body has been used: its memory and its share go before the answer is
    // written or the connection becomes a WebSocket.
    std::string().swap(req.raw.body());
    body_claim.release();
    if (res.upgrade) {
      st->handed_over = true;
      connections->remove(id);
      stream.expires_never();
      Upgrade upgrade = std::move(res.upgrade);
      co_await upgrade(std::move(stream), std::move(req.raw), connections);
      co_return;
    }
    keep_alive = keep_alive && !res.close;
    ec = co_await write_response(stream, res, version, keep_alive, head_only, limits.write_timeout);
    if (ec || !keep_alive) break;
  }
  connections->remove(id);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The descriptors that this process's servers hold, their connections and the
// files they send, counted as they come and go; beside them, the rest of the
// process's as the last listing of the descriptor table found them. A listing
// reads every entry of the table, so it is made only when the free descriptors so
// estimated come near the reserve, when the limit has changed, or when the last
// one is a second old. Thread-safe.
class DescriptorCount {
 public:
  // Descriptors are the process's: one count serves all its servers. Never
  // destroyed, as connections may end after static objects are.
  static DescriptorCount& of_process() {
    static auto* const count = new DescriptorCount;
    return *count;
  }

  // Counts a descriptor that has just been opened, kept until the handle is let
  // go. Another machine's (not `for_host`) that leaves fewer than `reserve` free
  // is not counted: none, and the caller closes it.
  std::optional<std::shared_ptr<void>> take(bool for_host, std::size_t reserve) {
    held_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<void> hold(nullptr,
                               [this](void*) { held_.fetch_sub(1, std::memory_order_relaxed); });
    if (for_host || fits(reserve)) return hold;
    return std::nullopt;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Free descriptors estimated nearer the reserve than this are listed.
  static constexpr std::size_t kNear = 64;
  // A shortage ends once this many more than the reserve are free: only then may
  // its warning be logged again, so that a crowd whose descriptors come and go at
  // the reserve is logged once.
  static constexpr std::size_t kEnough = 32;
  static constexpr std::chrono::seconds kListingAge{1};

  bool fits(std::size_t reserve) {
    const auto now = Clock::now();
    const std::size_t limit = soft_descriptor_limit();
    std::lock_guard lock(mutex_);
    if (limit != limit_ || free_now(limit) < reserve + kNear || now - listed_ >= kListingAge) {
      const DescriptorUse use = descriptor_use();
      const std::size_t held = held_.load(std::memory_order_relaxed);
      rest_ = use.open > held ? use.open - held : 0;
      limit_ = use.limit;
      listed_ = now;
    }
    const std::size_t free = free_now(limit_);
    if (free >= reserve + kEnough) warned_ = false;
    if (free >= reserve) return true;
    if (!std::exchange(warned_, true))
      http_log()->warn(
          "{} of {} descriptors in use: closing new connections of other machines and refusing "
          "the files they ask for",
          limit_ - free, limit_);
    return false;
  }

  std::size_t free_now(std::size_t limit) const {
    const std::size_t open = rest_ + held_.load(std::memory_order_relaxed);
    return open < limit ? limit - open : 0;
  }

  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  std::size_t rest_ = 0;
  std::size_t limit_ = 0;
  Clock::time_point listed_{};
  bool warned_ = false;
};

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

DescriptorUse descriptor_use() {
  DescriptorUse use;
  use.limit = soft_descriptor_limit();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    // Not even the listing's descriptor is left; without /proc nothing is known.
    use.open = errno == EMFILE || errno == ENFILE ? use.limit : 0;
    return use;
  }
  std::size_t entries = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++entries;
  ::closedir(dir);
  // The listing's own descriptor is among them.
  use.open = entries > 0 ? entries - 1 : 0;
  return use;
}

std::pair<std::size_t, std::size_t> raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {0, 0};
  const auto before = static_cast<std::size_t>(rl.rlim_cur);
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return {before, static_cast<std::size_t>(rl.rlim_cur)};
}

std::optional<std::shared_ptr<void>> PeerConnections::take(const asio::ip::address& peer) {
  const asio::ip::address key = MachineTable<Entry>::key(peer);
  std::lock_guard lock(mutex_);
  auto it = peers_.find(key);
  if (it != peers_.end() && it->second.open >= per_peer_) {
    if (!std::exchange(it->second.warned, true))
      http_log()->warn("{}{} holds {} connections: closing its new ones", key.to_string(),
                       key.is_v6() ? "/64" : "", it->second.open);
    return std::nullopt;
  }
  if (per_peer_ == 0) return std::nullopt;
  ++peers_[key].open;
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    std::lock_guard lock(self->mutex_);
    auto it = self->peers_.find(key);
    if (it != self->peers_.end() && --it->second.open == 0) self->peers_.erase(it);
  });
}

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits)
    : io_(io),
      acceptor_(asio::make_strand(io)),
      loopback6_(asio::make_strand(io)),
      peers_(std::make_shared<PeerConnections>(limits.machines.connections)),
      router_(std::move(router)),
      limits_(std::move(limits)),
      connections_(std::make_shared<ConnectionSet>()),
      bodies_(std::make_shared<BodyBudget>(limits_.machines)) {
  if (!limits_.is_host_peer) limits_.is_host_peer = is_loopback_peer;
  ignore_sigpipe();
}

Server::~Server() = default;

Expected<void, std::string> Server::hold_ipv6_loopback() {
  beast::error_code ec;
  const tcp::endpoint at = acceptor_.local_endpoint(ec);
  if (ec || !at.address().is_v4()) return {};
  const auto v4 = at.address().to_v4();
  if (!v4.is_loopback() && !v4.is_unspecified()) return {};
  const tcp::endpoint ep(asio::ip::address_v6::loopback(), at.port());
  open_socket(loopback6_, tcp::v6(), ec);
  if (!ec) loopback6_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) loopback6_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) loopback6_.bind(ep, ec);
  if (!ec) loopback6_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  beast::error_code ignored;
  loopback6_.close(ignored);
  if (ec == asio::error::address_in_use)
    return "cannot listen on " + endpoint_text(ep) + ": " + ec.message();
  http_log()->warn("not listening on {}: {}", endpoint_text(ep), ec.message());
  return {};
}

void Server::note_loopback_host() {
  beast::error_code ec;
  const tcp::endpoint at = acceptor_.local_endpoint(ec);
  if (ec) return;
  const asio::ip::address a = unmapped(at.address());
  if (a.is_v4()) {
    // On every address, 127.0.0.1 is among them; on one of 127/8, that one.
    if (a.to_v4().is_loopback()) loopback_host_ = a.to_string();
    return;
  }
  asio::ip::v6_only v6_only(false);
  if (a.to_v6().is_unspecified()) acceptor_.get_option(v6_only, ec);
  // IPv6 loopback alone, or every IPv6 address without the IPv4 ones.
  if (a.to_v6().is_loopback() || (a.to_v6().is_unspecified() && !ec && v6_only.value()))
    loopback_host_ = "[::1]";
}

Expected<std::shared_ptr<Server>, std::string> Server::bind(asio::io_context& io,
                                                            const tcp::endpoint& endpoint,
                                                            std::shared_ptr<const Router> router,
                                                            ServerLimits limits) {
  std::shared_ptr<Server> s(new Server(io, std::move(router), std::move(limits)));
  // A port of the system's choice may be held on [::1] by another program: a few
  // tries find one that is free on both.
  for (int attempt = 0;; ++attempt) {
    beast::error_code ec;
    open_socket(s->acceptor_, endpoint.protocol(), ec);
    if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor_.bind(endpoint, ec);
    if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::string("cannot listen on " + endpoint_text(endpoint) + ": " + ec.message());
    s->port_ = s->acceptor_.local_endpoint(ec).port();
    auto held = s->hold_ipv6_loopback();
    if (held) {
      s->note_loopback_host();
      return s;
    }
    s->acceptor_.close(ec);
    if (endpoint.port() != 0 || attempt == 15) return std::move(held).error();
  }
}

Expected<std::shared_ptr<Server>, std::string> Server::adopt(asio::io_context& io,
                                                             tcp::acceptor listener,
                                                             std::shared_ptr<const Router> router,
                                                             ServerLimits limits) {
  std::shared_ptr<Server> s(new Server(io, std::move(router), std::move(limits)));
  beast::error_code ec;
  if (!listener.is_open()) return std::string("the listener is not open");
  const tcp::endpoint at = listener.local_endpoint(ec);
  if (ec) return std::string("the listener is not bound: " + ec.message());
  const auto handle = listener.release(ec);
  if (ec) return std::string("cannot take over the listener: " + ec.message());
  s->acceptor_.assign(at.protocol(), handle, ec);
  if (ec) return std::string("cannot take over the listener: " + ec.message());
  s->port_ = at.port();
  if (auto held = s->hold_ipv6_loopback(); !held) return std::move(held).error();
  s->note_loopback_host();
  return s;
}

void Server::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      acceptor_.get_executor(), [self] { return self->accept_loop(self->acceptor_); },
      log_failure("listener"));
  if (loopback6_.is_open())
    asio::co_spawn(
        loopback6_.get_executor(), [self] { return self->accept_loop(self->loopback6_); },
        log_failure("listener"));
}

void Server::stop() {
  for (tcp::acceptor* a : {&acceptor_, &loopback6_}) {
    asio::post(a->get_executor(), [self = shared_from_this(), a] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  connections_->close_all();
}

std::optional<std::shared_ptr<void>> Server::admit(const asio::ip::address& peer, bool host) {
  std::optional<std::shared_ptr<void>> place;
  if (!host) {
    place = peers_->take(peer);
    if (!place) return std::nullopt;
  }
  auto descriptor = DescriptorCount::of_process().take(host, limits_.machines.reserved_descriptors);
  if (!descriptor) return std::nullopt;
  if (!place) return descriptor;
  return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      std::move(*place), std::move(*descriptor));
}

asio::awaitable<void> Server::accept_loop(tcp::acceptor& acceptor) {
  // A failed accept (out of descriptors, say) leaves the connection queued and the
  // listener ready at once: the next try waits, longer each time up to a second,
  // and the failure is logged once until an accept succeeds again.
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds waited{0};
  while (true) {
    // Chosen before the co_await: GCC 12 mishandles a conditional inside one.
    asio::any_io_executor where;
    if (connection_executor_)
      where = connection_executor_();
    else
      where = asio::make_strand(io_);
    auto [ec, socket] = co_await accept_connection(acceptor, where);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (waited.count() == 0) http_log()->warn("accept failed: {}", ec.message());
      waited = std::clamp(waited * 2, kFirstPause, kLongestPause);
      pause.expires_after(waited);
      std::ignore = co_await pause.async_wait(kTuple);
      continue;
    }
    waited = std::chrono::milliseconds(0);
    beast::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const bool host = !peer_ec && limits_.is_host_peer(unmapped(peer.address()));
    auto hold = peer_ec ? std::nullopt : admit(peer.address(), host);
    if (!hold) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    RequestSetup setup;
    setup.count_descriptor = [host, reserve = limits_.machines.reserved_descriptors] {
      return DescriptorCount::of_process().take(host, reserve);
    };
    setup.loopback_host = loopback_host_;
    auto st = std::make_shared<SessionStream>(std::move(socket));
    auto executor = st->stream.get_executor();
    asio::co_spawn(executor,
                   run_session(std::move(st), router_, limits_, connections_, std::move(*hold),
                               std::move(setup), bodies_),
                   log_failure("connection"));
  }
}

}  // namespace kovira::http
