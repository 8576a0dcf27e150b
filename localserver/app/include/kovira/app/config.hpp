#pragma once
// The local server's configuration, read from the command line.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/expected.hpp"

namespace kovira::app {

// Every option of the command line, in the order of the help page. The desktop
// shell overrides several fields before the server starts.
struct Config {
  std::string address = "127.0.0.1";
  bool localnet = false;
  std::uint16_t port = 22280;
  std::uint64_t workers = 0;
  bool open = false;
  std::optional<std::string> db_path;
  std::string envfile = ".env";
  std::optional<std::string> apikey;
  bool debug = false;
  std::optional<std::string> server_address;
  std::optional<std::string> zqa_base_url;
  std::optional<std::string> version;
  std::optional<bool> serve_desktop;
  std::optional<bool> serve_media_local;
  std::optional<bool> serve_player;
  std::optional<bool> serve_client;
  std::optional<bool> use_ws;
  std::optional<bool> ret_tx;
  std::optional<std::uint8_t> delay_open;
  std::vector<std::string> cors_allowed_origins;
  bool cors_allow_any_origin = false;
  bool operator==(const Config&) const = default;
};
KOVIRA_CODEC(Config)

// What parsing a command line ends in when it does not give a configuration:
// the text to print, where to print it and the process's exit status (0 for help,
// 2 for a refused command line).
struct ConfigExit {
  std::string message;
  bool to_stderr = true;
  int status = 2;
};

// Parses `argv` (argv[0] is the program's path) without the origin rule.
Expected<Config, ConfigExit> parse_config_args(int argc, const char* const* argv);

// Parses `argv` and applies the origin rule: "*" alone when any origin is allowed,
// otherwise the given origins followed by "http://localhost:3000".
Expected<Config, ConfigExit> load_config(int argc, const char* const* argv);

// The same for the process: prints the parser's text and exits (status 0 or 2)
// when the command line gives no configuration.
Config load_config_or_exit(int argc, const char* const* argv);

// The address the server binds: 0.0.0.0 with `localnet`, else `address`, with the
// port. Host names are not resolved: "failed to parse socket addr" when the text is
// not an IPv4 address or a bracketed IPv6 address.
Expected<boost::asio::ip::tcp::endpoint, std::string> listen_socket_addr(const Config& config);

}  // namespace kovira::app
