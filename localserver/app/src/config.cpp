/*
 * Turns the command line into a Config in stages: CLI11 fills plain texts and flags, a conversion
 * checks them and gives typed fields, and the CORS origin list is completed last. Bad values and
 * requests for help or the version travel back as a ConfigExit with text, stream and status, and
 * only the loader that may exit prints one and ends the process. The number limits stand both in
 * the CLI11 validators and in the conversion, so a change to one needs the other. The address to
 * listen on is worked out separately, from a finished Config.
 */
#include "kovira/app/config.hpp"

#include <CLI/CLI.hpp>

#include "kovira/codec/describe.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace kovira::app {

KOVIRA_RECORD(Config, snake_case().secret(&Config::apikey), address, localnet, port, workers, open,
              db_path, envfile, apikey, debug, server_address, zqa_base_url, version, serve_desktop,
              serve_media_local, serve_player, serve_client, use_ws, ret_tx, delay_open,
              cors_allowed_origins, cors_allow_any_origin)

namespace {

constexpr const char* kAppName = "Kovira App";
constexpr const char* kAppVersion = "2023.5.12-a";
constexpr const char* kAppAbout = "Local karaoke manager for Quellora and Kovira";
constexpr const char* kLocalOrigin = "http://localhost:3000";

// Decimal digits with an optional leading "+" (or "-" when `allow_minus`), within T.
template <class T>
std::optional<T> whole_number(std::string_view text, bool allow_minus) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || (negative && !allow_minus)) return std::nullopt;
  // Only digits may follow the one sign taken off. from_chars accepts a minus itself for signed
  // types, so without this loop "--5" would come out as 5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for T sets ec: 18446744073709551616, one past the 64-bit unsigned maximum,
  // gives nullopt instead of wrapping.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if constexpr (std::numeric_limits<T>::is_signed) value = -value;
  }
  return value;
}

// Takes the exact lower-case words only; "True", "1" and "yes" give nullopt, which callers report
// as an error instead of reading it as false.
std::optional<bool> boolean_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// A validator that answers CLI11's usual invalid-value error with `why`.
CLI::Validator accepting(std::string name, bool (*ok)(const std::string&), std::string why) {
  // CLI11 takes an empty string as accepted and any other text as the failure, so port 70000 gives
  // "expected a number from 0 to 65535: 70000". The lambda copies ok and why because it runs after
  // this call has returned.
  return CLI::Validator(
      [ok, why](std::string& value) { return ok(value) ? std::string() : why + ": " + value; },
      std::move(name));
}

// The signed parse reads "-1" as a number and leaves its refusal to the range test; "+80" passes
// as 80.
bool port_text(const std::string& v) {
  auto n = whole_number<long long>(v, true);
  return n && *n >= 0 && *n <= 65535;
}
bool workers_text(const std::string& v) {
  return whole_number<std::uint64_t>(v, false).has_value();
}
bool delay_text(const std::string& v) {
  auto n = whole_number<std::uint64_t>(v, false);
  return n && *n <= 255;
}
bool bool_text(const std::string& v) {
  return boolean_text(v).has_value();
}

// The command's declarations, filled into the texts that the conversion reads.
struct Matches {
  std::string address, port, workers, envfile;
  bool localnet = false, open = false, debug = false, cors_allow_any_origin = false;
  std::optional<std::string> db_path, apikey, server_address, zqa_base_url, version;
  // A positional value not given stays nullopt, which keeps "absent" apart from "false" until the
  // conversion.
  std::optional<std::string> serve_desktop, serve_media_local, serve_player, serve_client, use_ws,
      ret_tx, delay_open;
  std::vector<std::string> cors_allowed_origins;
};

// Options are bound to the fields of m by reference, so m has to live through the parse. CLI11
// fills positional values in the order they are added here: moving one of them changes the meaning
// of existing command lines.
void config_args(CLI::App& app, Matches& m) {
  app.name(kAppName);
  app.description(kAppAbout);
  app.set_version_flag("-V", kAppVersion);
  auto positional_bool = [&](const char* name, const char* value_name,
                             std::optional<std::string>& into, const char* help) {
    app.add_option(name, into, help)
        ->type_name(value_name)
        ->check(accepting(value_name, bool_text, "expected true or false"));
  };
  app.add_option("-a,--address", m.address, "assign address, default: localhost")
      ->type_name("ADDRESS")
      ->default_val("127.0.0.1");
  app.add_flag("-l,--localnet", m.localnet,
               "open to local network (overrides `address`), default: false");
  app.add_option("-p,--port", m.port, "assign local port number")
      ->type_name("PORT")
      ->default_val("22280")
      ->check(accepting("PORT", port_text, "expected a number from 0 to 65535"));
  app.add_option("-w,--workers", m.workers, "number for workers; 0 => num_cores")
      ->type_name("WORKERS")
      ->default_val("0")
      ->check(accepting("WORKERS", workers_text, "expected an unsigned number"));
  app.add_flag("-o,--open", m.open, "open browser on start");
  app.add_option("--db-path", m.db_path, "name db file")->type_name("DB_PATH");
  app.add_option("-e,--envfile", m.envfile)->type_name("ENVFILE")->default_val(".env");
  app.add_option("--apikey", m.apikey)->type_name("APIKEY");
  app.add_flag("--debug", m.debug, "enable debug logging");
  app.add_option("server-address", m.server_address)->type_name("SERVER_ADDRESS");
  app.add_option("zqa-base-url", m.zqa_base_url)->type_name("ZQA_BASE_URL");
  // Also by name: a start script passes the package's version without the two
  // positional values before it.
  app.add_option("version,--version", m.version)->type_name("VERSION");
  positional_bool("serve-desktop", "SERVE_DESKTOP", m.serve_desktop, "");
  positional_bool("serve-media-local", "SERVE_MEDIA_LOCAL", m.serve_media_local,
                  "serve scanned media locally");
  positional_bool("serve-player", "SERVE_PLAYER", m.serve_player, "");
  positional_bool("serve-client", "SERVE_CLIENT", m.serve_client, "serve client/singer app");
  positional_bool("use-ws", "USE_WS", m.use_ws, "");
  positional_bool("ret-tx", "RET_TX", m.ret_tx, "");
  app.add_option("delay-open", m.delay_open, "delay opening browser window by x seconds UNIMP")
      ->type_name("DELAY_OPEN")
      ->check(accepting("DELAY_OPEN", delay_text, "expected a number from 0 to 255"));
  // Stays last among the positionals: bound to a vector, it takes however many values are left.
  app.add_option("cors-allowed-origins", m.cors_allowed_origins)->type_name("CORS_ALLOWED_ORIGINS");
  app.add_flag("-c,--cors-allow-any-origin", m.cors_allow_any_origin);
}

// Converts the texts to the types of Config and stops at the first bad one, with a ConfigExit that
// names the option and repeats its text.
Expected<Config, ConfigExit> config_from_matches(const Matches& m) {
  Config c;
  c.address = m.address;
  c.localnet = m.localnet;
  auto port = whole_number<long long>(m.port, true);
  if (!port || *port < 0 || *port > 65535) {
    return ConfigExit{"Invalid value for port: " + m.port};
  }
  // The range test above keeps this cast from losing bits; without it 65536 would become port 0.
  c.port = static_cast<std::uint16_t>(*port);
  auto workers = whole_number<std::uint64_t>(m.workers, false);
  if (!workers) return ConfigExit{"Invalid value for workers: " + m.workers};
  c.workers = *workers;
  c.open = m.open;
  c.db_path = m.db_path;
  c.envfile = m.envfile;
  c.apikey = m.apikey;
  c.debug = m.debug;
  c.server_address = m.server_address;
  c.zqa_base_url = m.zqa_base_url;
  c.version = m.version;
  // Holds references, so the loop below reads from m and writes straight into c even though the
  // list holds copies of the Flag itself.
  struct Flag {
    const char* name;
    const std::optional<std::string>& text;
    std::optional<bool>& field;
  };
  for (Flag f : {Flag{"serve-desktop", m.serve_desktop, c.serve_desktop},
                 Flag{"serve-media-local", m.serve_media_local, c.serve_media_local},
                 Flag{"serve-player", m.serve_player, c.serve_player},
                 Flag{"serve-client", m.serve_client, c.serve_client},
                 Flag{"use-ws", m.use_ws, c.use_ws}, Flag{"ret-tx", m.ret_tx, c.ret_tx}}) {
    // With no text given, the field keeps the value that a new Config has.
    if (!f.text) continue;
    auto b = boolean_text(*f.text);
    if (!b) return ConfigExit{std::string("Invalid value for ") + f.name + ": " + *f.text};
    f.field = *b;
  }
  if (m.delay_open) {
    auto n = whole_number<std::uint64_t>(*m.delay_open, false);
    if (!n || *n > 255) return ConfigExit{"Invalid value for delay-open: " + *m.delay_open};
    c.delay_open = static_cast<std::uint8_t>(*n);
  }
  c.cors_allowed_origins = m.cors_allowed_origins;
  c.cors_allow_any_origin = m.cors_allow_any_origin;
  return c;
}

}  // namespace

// Parses without printing or exiting, so a caller can inspect the outcome. m is read only after
// the parse has succeeded.
Expected<Config, ConfigExit> parse_config_args(int argc, const char* const* argv) {
  CLI::App app;
  Matches m;
  config_args(app, m);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    // CLI11 throws for help and version requests too, with the Success code. Those go to stdout
    // with status 0; real errors go to stderr with status 2, whatever code CLI11 gave them.
    const bool help = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    if (help) return ConfigExit{out.str(), false, 0};
    return ConfigExit{err.str(), true, 2};
  }
  return config_from_matches(m);
}

Expected<Config, ConfigExit> load_config(int argc, const char* const* argv) {
  auto parsed = parse_config_args(argc, argv);
  if (!parsed) return parsed;
  Config& c = *parsed;
  // Allowing any origin replaces the given list with "*" alone. Otherwise the local origin is
  // added after the given ones, so one given origin makes a list of two and none still leaves the
  // local one.
  if (c.cors_allow_any_origin) {
    c.cors_allowed_origins = {"*"};
  } else {
    c.cors_allowed_origins.emplace_back(kLocalOrigin);
  }
  return parsed;
}

Config load_config_or_exit(int argc, const char* const* argv) {
  auto loaded = load_config(argc, argv);
  if (loaded) return std::move(loaded).value();
  const ConfigExit& e = loaded.error();
  std::fputs(e.message.c_str(), e.to_stderr ? stderr : stdout);
  // Conversion messages carry no line end while CLI11's texts usually do, so one is added only
  // where it is missing. An empty message prints nothing.
  if (!e.message.empty() && e.message.back() != '\n')
    std::fputc('\n', e.to_stderr ? stderr : stdout);
  std::exit(e.status);
}

// Builds "host:port" and takes it apart again, so the form of the host decides between IPv4 and
// IPv6. Only numeric addresses pass, as no name lookup is done: "localhost" fails. With localnet
// set, the configured address is ignored and the IPv4 wildcard is used.
Expected<boost::asio::ip::tcp::endpoint, std::string> listen_socket_addr(const Config& config) {
  const std::string host = config.localnet ? std::string("0.0.0.0") : config.address;
  const std::string text = host + ":" + std::to_string(config.port);
  const std::string failed = "failed to parse socket addr";
  std::string_view addr, port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return failed;
    // For "[::1]:22280" the "]:" is found at 4, so the address is the 3 characters from 1, "::1",
    // and the port starts at 6. Both views point into text, which must outlive them.
    addr = std::string_view(text).substr(1, close - 1);
    port = std::string_view(text).substr(close + 2);
    v6 = true;
  } else {
    // A colon is always found, as one was put in above. An IPv6 address without brackets lands
    // here as well and is refused by the IPv4 parser.
    auto colon = text.rfind(':');
    addr = std::string_view(text).substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
  }
  auto p = whole_number<std::uint32_t>(port, false);
  // An empty port has already failed the first test when front() is reached. The sign test is
  // needed because whole_number accepts a leading "+".
  if (!p || *p > 65535 || port.front() == '+') return failed;
  boost::system::error_code ec;
  boost::asio::ip::address ip;
  if (v6) {
    ip = boost::asio::ip::make_address_v6(std::string(addr), ec);
  } else {
    ip = boost::asio::ip::make_address_v4(std::string(addr), ec);
  }
  if (ec) return failed;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(*p));
}

}  // namespace kovira::app
