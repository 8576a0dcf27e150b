#pragma once
// The desktop's background duties beside the server: signals, the control lines
// on standard input, and the update check.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>

#include "kovira/desktop/desktop.hpp"

namespace kovira::desktop {

struct Desktop::Background {
  Background(Desktop& d, Shell& shell, const DesktopServices& services);
  ~Background();
  // Called once the set-up step started the server.
  void start();

 private:
  void wait_signal();
  void read_line();
  void control(const std::string& line);
  void check_updates();

  Desktop& d_;
  Shell& shell_;
  const DesktopServices& services_;
  // Asio makes its signal pipe with pipe() and sets close-on-exec on it afterwards:
  // the set is made in the start, before the windows and the server's task, while no
  // other thread of the program starts a process.
  boost::asio::signal_set signals_;
  boost::asio::posix::stream_descriptor input_;
  boost::asio::streambuf buffer_;
};

}  // namespace kovira::desktop
