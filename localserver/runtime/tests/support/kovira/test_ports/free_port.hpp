#pragma once
// Loopback ports for tests that hand a server a port number.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <mutex>

namespace kovira::test_ports {

// A port that nothing uses on any address, kept until the test program ends: a
// socket stays bound to it on every address (address reuse on, not listening), so
// the kernel gives it to no other socket asking for any free port or connecting out,
// in this process or in a test running beside it, while a server binding it with
// address reuse, as ours do, still can. Without it, two tests could choose the same
// port before either bound it.
inline std::uint16_t free_port() {
  namespace ip = boost::asio::ip;
  static std::mutex mu;
  static boost::asio::io_context io;
  static std::deque<ip::tcp::socket> held;
  std::lock_guard lock(mu);
  ip::tcp::socket& s = held.emplace_back(io);
  s.open(ip::tcp::v4());
  s.set_option(boost::asio::socket_base::reuse_address(true));
  s.bind(ip::tcp::endpoint(ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

}  // namespace kovira::test_ports
