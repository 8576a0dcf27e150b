#include "answer_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>

#include <array>
#include <cerrno>
#include <memory>

namespace kovira::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The pieces a file is read in where the kernel cannot send it itself.
constexpr std::size_t kPiece = 64 * 1024;
// The most one call asks the kernel to send from a file. The socket takes what fits
// in its buffer and the call returns at once, so a large piece costs no waiting; a
// small one cost a call per 64 KiB, over forty for one MP3. The limit keeps one call
// from holding its loop for long where the buffer is larger still (nginx's
// sendfile_max_chunk is the same 2 MiB).
constexpr std::size_t kSendPiece = 2 * 1024 * 1024;

beast::error_code errno_code(int e) {
  return beast::error_code(e, boost::system::system_category());
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The writes below are tried at once and wait only when the socket is full.
beast::error_code make_non_blocking(tcp::socket& socket) {
  beast::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return ec;
}

// The deadline of one answer. Nothing is armed while every write goes out at once;
// at the first wait for room a timer starts, and each time it fires it checks that
// bytes moved since the last time: if they did it runs again, if not the wait is
// cancelled and the answer ends. A peer that stops reading is thus let go within
// one to two `idle` periods, one timer for the whole answer.
class Deadline {
 public:
  Deadline(tcp::socket& socket, IdleTime idle) : socket_(socket), idle_(idle) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    if (watch_) {
      watch_->done = true;
      watch_->timer.cancel();
    }
  }

  void moved(std::size_t n) {
    if (watch_) watch_->moved += n;
  }

  // Waits until the socket takes bytes again.
  asio::awaitable<beast::error_code> writable() {
    if (!watch_) {
      watch_ = std::make_shared<Watch>(socket_, idle_);
      arm(watch_);
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    if (watch_->expired) co_return beast::error::timeout;
    co_return ec;
  }

 private:
  struct Watch {
    Watch(tcp::socket& s, IdleTime i) : timer(s.get_executor()), socket(s), idle(i) {}
    asio::steady_timer timer;
    tcp::socket& socket;
    IdleTime idle;
    std::uint64_t moved = 0;
    std::uint64_t seen = 0;
    bool expired = false;
    bool done = false;
  };

  // The handler runs on the socket's strand, as the answer's coroutine does, and
  // touches the socket only while that coroutine waits on it.
  static void arm(std::shared_ptr<Watch> w) {
    w->timer.expires_after(w->idle);
    w->timer.async_wait([w](beast::error_code ec) {
      if (ec || w->done) return;
      if (w->moved != w->seen) {
        w->seen = w->moved;
        arm(w);
        return;
      }
      w->expired = true;
      beast::error_code ignored;
      w->socket.cancel(ignored);
    });
  }

  tcp::socket& socket_;
  IdleTime idle_;
  std::shared_ptr<Watch> watch_;
};

// Writes every byte of the pieces, waiting for room as needed. `more` tells the
// kernel that further bytes follow at once, so that a head and the body behind
// it leave in the same packets.
asio::awaitable<beast::error_code> write_all(tcp::socket& socket, Deadline& deadline,
                                             std::array<iovec, 2> pieces, bool more) {
  const int fd = socket.native_handle();
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = pieces.data() + first;
    msg.msg_iovlen = pieces.size() - first;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (!would_block(e)) co_return errno_code(e);
      if (auto ec = co_await deadline.writable()) co_return ec;
      continue;
    }
    deadline.moved(static_cast<std::size_t>(n));
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && first < pieces.size()) {
      iovec& p = pieces[first];
      const std::size_t take = std::min(left, p.iov_len);
      p.iov_base = static_cast<char*>(p.iov_base) + take;
      p.iov_len -= take;
      left -= take;
      if (p.iov_len == 0) ++first;
    }
  }
  co_return beast::error_code{};
}

iovec piece_of(const void* data, std::size_t size) {
  return iovec{const_cast<void*>(data), size};
}

// The file's bytes read and written by this process, for a file that the kernel
// will not send itself.
asio::awaitable<beast::error_code> read_and_write_out(tcp::socket& socket, Deadline& deadline,
                                                       int fd, std::uint64_t offset,
                                                       std::uint64_t left) {
  auto buffer = std::make_unique<std::array<char, kPiece>>();
  while (left > 0) {
    const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
    const ssize_t got = ::pread(fd, buffer->data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      co_return errno_code(errno);
    }
    if (got == 0) co_return bhttp::error::short_read;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
    const std::array<iovec, 2> pieces{piece_of(buffer->data(), static_cast<std::size_t>(got)),
                                      piece_of(nullptr, 0)};
    if (auto ec = co_await write_all(socket, deadline, pieces, left > 0)) co_return ec;
  }
  co_return beast::error_code{};
}

}  // namespace

asio::awaitable<beast::error_code> send_bytes_answer(tcp::socket& socket, std::string_view head,
                                                     std::span<const char> body, IdleTime idle) {
  if (auto ec = make_non_blocking(socket)) co_return ec;
  Deadline deadline(socket, idle);
  const std::array<iovec, 2> pieces{piece_of(head.data(), head.size()),
                                    piece_of(body.data(), body.size())};
  co_return co_await write_all(socket, deadline, pieces, false);
}

asio::awaitable<beast::error_code> send_file_answer(tcp::socket& socket, std::string_view head,
                                                    int fd, std::uint64_t offset,
                                                    std::uint64_t size, IdleTime idle) {
  if (auto ec = make_non_blocking(socket)) co_return ec;
  Deadline deadline(socket, idle);
  const std::array<iovec, 2> head_piece{piece_of(head.data(), head.size()), piece_of(nullptr, 0)};
  if (auto e = co_await write_all(socket, deadline, head_piece, size > 0)) co_return e;

  const int out = socket.native_handle();
  off_t at = static_cast<off_t>(offset);
  std::uint64_t left = size;
  bool sent_any = false;
  while (left > 0) {
    const std::size_t want = left < kSendPiece ? static_cast<std::size_t>(left) : kSendPiece;
    const ssize_t n = ::sendfile(out, fd, &at, want);
    if (n > 0) {
      sent_any = true;
      left -= static_cast<std::uint64_t>(n);
      deadline.moved(static_cast<std::size_t>(n));
      continue;
    }
    // The file ended before the range did: it shrank since it was measured.
    if (n == 0) co_return bhttp::error::short_read;
    const int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) {
      if (auto w = co_await deadline.writable()) co_return w;
      continue;
    }
    // A file system the kernel cannot send from: the bytes go through this process.
    if (!sent_any && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP))
      co_return co_await read_and_write_out(socket, deadline, fd,
                                             static_cast<std::uint64_t>(at), left);
    co_return errno_code(e);
  }
  co_return beast::error_code{};
}

std::string head_text(bhttp::response<bhttp::empty_body>& msg) {
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
      e = {};
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace kovira::http
