/*
 * Runs the duties beside the server on Desktop's thread pool: waiting for a signal, reading
 * control lines from standard input and checking once for an update. A setting in DesktopServices
 * switches each of them on. Signals and control lines arrive on pool threads and are posted to the
 * shell's main loop, which then makes the window, tray and exit calls. The update check stays on
 * the pool and only prints its result.
 */
#include "background.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <csignal>
#include <filesystem>
#include <istream>

#include "kovira/updater/updater.hpp"

namespace kovira::desktop {

namespace asio = boost::asio;

Desktop::Background::Background(Desktop& d, Shell& shell, const DesktopServices& services)
    : d_(d), shell_(shell), services_(services), signals_(d.pool_), input_(d.pool_) {}

// A pending wait or read completes with an error, on which its handler returns without touching
// the members.
Desktop::Background::~Background() {
  boost::system::error_code ec;
  signals_.cancel(ec);
  input_.cancel(ec);
  input_.close(ec);
}

void Desktop::Background::start() {
  if (services_.watch_signals) {
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    // The host closed the terminal the program was started from.
    signals_.add(SIGHUP);
    wait_signal();
  }
  if (services_.control_stdin) {
    // input_ owns a duplicate numbered 3 or higher, so closing it leaves descriptor 0 open.
    // Close-on-exec keeps the duplicate out of programs started later.
    int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) {
      input_.assign(fd);
      read_line();
    }
  }
  if (services_.check_updates && !d_.ctx_.update_endpoint.empty()) {
    asio::post(d_.pool_, [this] { check_updates(); });
  }
}

// The wait is not renewed after a signal, so a second signal starts no second exit.
void Desktop::Background::wait_signal() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    shell_.post([this] { d_.exit_in_order(0); });
  });
}

// The next read starts only after this line is posted, so lines are posted in the order they came.
// Bytes read past the newline stay in buffer_ for the next call; end of input ends the loop.
void Desktop::Background::read_line() {
  asio::async_read_until(input_, buffer_, '\n', [this](boost::system::error_code ec, std::size_t) {
    if (ec) return;
    std::istream in(&buffer_);
    std::string line;
    std::getline(in, line);
    shell_.post([this, line] { control(line); });
    read_line();
  });
}

// One control line: "tray <id>", "invoke <label> <command>", "eval <label> <script>",
// "snapshot <label> <png path>", "close <label>". Answers go to standard output.
void Desktop::Background::control(const std::string& line) {
  // "invoke main open_player_page" gives the verb invoke, the label main and the arg
  // open_player_page. Only the first two spaces split, so a script may contain spaces.
  const auto sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  const auto sp2 = rest.find(' ');
  const std::string label = rest.substr(0, sp2);
  const std::string arg = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
  Lines& lines = d_.lines_;
  if (verb == "tray") {
    handle_tray_event(shell_, TrayEvent{TrayEvent::Kind::MenuItemClick, rest}, d_.tray_);
  } else if (verb == "invoke") {
    Invocation call{arg, "{}", shell_.get_window(label), [&lines, arg](Answer r) {
                      lines.out("control: reply " + arg + (r ? " ok " + r.value() : " error " + r.error().message));
                    }};
    desktop_invoke_handler(shell_, d_.ctx_, d_.pool_, lines, std::move(call));
  } else if (verb == "eval") {
    shell_.evaluate(label, arg, [&lines](Answer r) {
      lines.out(r ? "control: eval " + r.value() : "control: eval-error " + r.error().message);
    });
  } else if (verb == "snapshot") {
    shell_.snapshot(label, arg, [&lines](Status s) {
      lines.out(s ? std::string("control: snapshot ok") : "control: snapshot-error " + s.error());
    });
  } else if (verb == "close") {
    if (auto w = shell_.get_window(label)) (void)w->close();
  } else {
    lines.out("control: unknown " + verb);
  }
}

void Desktop::Background::check_updates() {
  updater::UpdateSettings s;
  s.endpoint = d_.ctx_.update_endpoint;
  s.public_key = d_.ctx_.settings.update_pubkey;
  s.target = updater::current_target();
  s.current_version = d_.ctx_.version;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') s.ca_file = ca;
  s.download_dir = std::filesystem::temp_directory_path();
  auto found = updater::check_for_update(s);
  if (!found) {
    d_.lines_.err("update check failed: " + found.error());
  } else if (found.value()) {
    // Only reported here: nothing downloaded is installed or run.
    d_.lines_.out("update available: " + found.value()->version);
    // The file would otherwise stay in the temporary folder; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove(found.value()->file, ec);
  }
}

}  // namespace kovira::desktop
