// kovira-stand-in-cloud: the stand-in cloud as a program, on 127.0.0.1.
//
//   kovira-stand-in-cloud [--port N] [--cert-dir DIR] [--items-per-page N]
//
// Without --cert-dir it makes a certificate authority and a server certificate in
// a fresh temporary folder. It prints the environment that points the server at it.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A stand-in for the maker's cloud on 127.0.0.1, over TLS."};
  std::uint16_t port = 0;
  std::string cert_dir;
  std::uint32_t items_per_page = 100;
  app.add_option("-p,--port", port, "Port on 127.0.0.1 (0: any free port)");
  app.add_option("--cert-dir", cert_dir,
                 "Folder with ca.pem, server.pem and server-key.pem (made when missing)");
  app.add_option("--items-per-page", items_per_page, "Page size of library uploads")
      ->check(CLI::Range(1u, 100000u));
  CLI11_PARSE(app, argc, argv);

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
    kovira::stand_in::StandInCloud cloud(options);
    std::cout << "stand-in cloud listening on " << cloud.api_base() << "\n"
              << "export SSL_CERT_FILE=" << pki.ca_file << "\n"
              << "export KOVIRA_API_BASE=" << cloud.api_base() << "\n"
              << "export KOVIRA_SITE_BASE=" << cloud.site_base() << "\n"
              << "export KOVIRA_RELAY_BASE=" << cloud.relay_base() << std::endl;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) pause();
  } catch (const std::exception& e) {
    std::cerr << "stand-in cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
