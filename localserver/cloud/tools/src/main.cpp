// kovira-stand-in-cloud: the stand-in cloud as a program, on 127.0.0.1.
//
//   kovira-stand-in-cloud [--port N] [--cert-dir DIR] [--items-per-page N]
//                         [--console URL] [--session] [--control] [--exit-with PID]
//
// Without --cert-dir it makes a certificate authority and a server certificate in
// a fresh temporary folder. It prints the environment that points the server at it:
// the web site's base over plain http, where a browser opens its pages.
//
// With --session it plays one karaoke session of its own, and prints its join code.
//
// With --control another program plays the cloud's side of the sessions: every text
// frame the relay receives is printed as a line "relay-frame <connection> <text>", and
// each line "relay <text>" read from standard input is sent as a text frame on the
// relay's current connection ("relay-none" is printed when there is none).
//
// It ends on SIGINT or SIGTERM, and with --exit-with PID once that process has ended,
// however it ended: a start script hands it the server's id, so that the stand-in
// goes with the server whatever stops the server.
#include <CLI/CLI.hpp>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>
#include <unistd.h>

#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"

int main(int argc, char** argv) {
  CLI::App app{"A stand-in for the maker's cloud on 127.0.0.1, over TLS."};
  std::uint16_t port = 0;
  std::string cert_dir;
  std::uint32_t items_per_page = 100;
  bool control = false;
  bool session = false;
  pid_t exit_with = 0;
  std::string console_base = kovira::stand_in::Options{}.console_base;
  app.add_option("-p,--port", port, "Port on 127.0.0.1 (0: any free port)");
  app.add_option("--cert-dir", cert_dir,
                 "Folder with ca.pem, server.pem and server-key.pem (made when missing)");
  app.add_option("--items-per-page", items_per_page, "Page size of library uploads")
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--console", console_base,
                 "The local server's address, ending in /, that the account page's sign-in goes to "
                 "and whose sign-in callback (at its port, on loopback) the sign-in page takes");
  app.add_flag("--session", session, "Play one karaoke session on the relay");
  app.add_flag("--control", control,
               "Print the relay's received text frames; send the lines \"relay <text>\" of stdin");
  app.add_option("--exit-with", exit_with, "End once the process with this id has ended")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  // The stop signals are read from a descriptor, beside the others the program waits
  // on; blocked before the cloud's threads start, which inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::cerr << "stand-in cloud: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Readable once the process has ended, even when it was killed and never said so.
  int watched = -1;
  if (exit_with > 0) {
    // Through syscall(): glibc's <sys/pidfd.h> declares its wrapper without C linkage.
    watched = static_cast<int>(syscall(SYS_pidfd_open, exit_with, 0));
    if (watched < 0) {
      std::cerr << "stand-in cloud: process " << exit_with << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  namespace fs = std::filesystem;
  try {
    if (cert_dir.empty()) {
      std::string templ = (fs::temp_directory_path() / "kovira-stand-in-XXXXXX").string();
      if (!mkdtemp(templ.data())) {
        std::cerr << "cannot make a temporary folder\n";
        return 1;
      }
      cert_dir = templ;
    }
    fs::create_directories(cert_dir);
    kovira::stand_in::TestPki pki{cert_dir + "/ca.pem", cert_dir + "/server.pem",
                                  cert_dir + "/server-key.pem"};
    if (!fs::exists(pki.ca_file) || !fs::exists(pki.cert_file) || !fs::exists(pki.key_file))
      pki = kovira::stand_in::make_test_pki(cert_dir);

    kovira::stand_in::Options options;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    options.port = port;
    options.items_per_page = items_per_page;
    options.console_base = console_base;
    options.play_session = session;
    kovira::stand_in::StandInCloud cloud(options);
    std::cout << "stand-in cloud listening on " << cloud.api_base() << "\n";
    if (session) std::cout << "stand-in session join code: " << cloud.session_join_code() << "\n";
    std::cout << "export SSL_CERT_FILE=" << pki.ca_file << "\n"
              << "export KOVIRA_API_BASE=" << cloud.api_base() << "\n"
              << "export KOVIRA_SITE_BASE=" << cloud.plain_site_base() << "\n"
              << "export KOVIRA_RELAY_BASE=" << cloud.relay_base() << std::endl;
    using kovira::stand_in::Frame;
    using kovira::stand_in::RelayCommand;
    std::size_t printed = 0;
    std::string pending;
    bool input_open = control;
    for (;;) {
      std::vector<pollfd> fds{{stop_fd, POLLIN, 0}};
      if (watched >= 0) fds.push_back({watched, POLLIN, 0});
      if (input_open) fds.push_back({STDIN_FILENO, POLLIN, 0});
      // With --control the relay's frames are looked at every 50 ms.
      if (poll(fds.data(), fds.size(), control ? 50 : -1) < 0 && errno != EINTR) {
        std::cerr << "stand-in cloud: poll: " << std::strerror(errno) << "\n";
        return 1;
      }
      if (fds[0].revents != 0) break;
      if (watched >= 0 && fds[1].revents != 0) break;
      if (input_open && fds.back().revents != 0) {
        char buf[65536];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) input_open = false;
        else pending.append(buf, static_cast<std::size_t>(n));
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
          std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          if (line.rfind("relay ", 0) == 0 &&
              !cloud.relay(RelayCommand{RelayCommand::Kind::Text, line.substr(6)}))
            std::cout << "relay-none" << std::endl;
        }
      }
      if (!control) continue;
      const auto frames = cloud.frames();
      for (; printed < frames.size(); ++printed)
        if (frames[printed].kind == Frame::Kind::Text)
          std::cout << "relay-frame " << frames[printed].connection << " " << frames[printed].data
                    << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "stand-in cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
