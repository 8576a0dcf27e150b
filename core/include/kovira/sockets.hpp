#pragma once
// Asio's sockets made close-on-exec from the start: Asio opens them with socket()
// and accept() and no flag, so they are opened here and handed to it.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>
#include <type_traits>

#include "kovira/descriptors.hpp"

namespace kovira {

// Opens `socket` (a socket or an acceptor, closed) for `protocol`.
template <class Socket>
void open_socket(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
  const int fd = open_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// The next connection of `acceptor`, a socket on `where`. As Asio's own accept, it
// waits on past a connection that went before it was taken.
template <class Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, Executor where) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return std::tuple(ec, tcp::socket(where));
  for (;;) {
    const int fd = accept_descriptor(acceptor.native_handle());
    if (fd >= 0) {
      tcp::socket socket(where);
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e != EAGAIN && e != EWOULDBLOCK)
      co_return std::tuple(boost::system::error_code(e, boost::system::system_category()), tcp::socket(where));
    // Asio's wait arms the listener again, so a connection already waiting wakes it.
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple);
    if (wec) co_return std::tuple(wec, tcp::socket(where));
  }
}

// Connects `stream` (a socket, or a stream whose socket() is one, such as Beast's
// tcp_stream with its timeout) to the first of `endpoints` that takes the connection,
// each try on a socket of open_socket. Asio's connect over a range would open each
// try's socket itself. The endpoint connected to, or the last try's error.
template <class Stream, class Endpoints>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::endpoint>> connect_to_first(
    Stream& stream, const Endpoints& endpoints) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto socket = [&stream]() -> boost::asio::ip::tcp::socket& {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>)
      return stream;
    else
      return stream.socket();
  };
  boost::system::error_code last = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const boost::asio::ip::tcp::endpoint ep = entry;
    boost::system::error_code ec;
    socket().close(ec);
    open_socket(socket(), ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await stream.async_connect(ep, tuple);
    if (!cec) co_return std::tuple(cec, ep);
    last = cec;
    // The next address is tried after a refusal or a network's error; a try that
    // ended otherwise (cancelled, or a stream's time ran out) ends them all.
    if (cec == boost::asio::error::operation_aborted || cec.category() != boost::system::system_category()) break;
  }
  boost::system::error_code ignored;
  socket().close(ignored);
  co_return std::tuple(last, boost::asio::ip::tcp::endpoint());
}

}  // namespace kovira
