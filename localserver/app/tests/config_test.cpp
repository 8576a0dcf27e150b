/*
 * Runs command lines through load_config() and configurations through listen_socket_addr(), mostly
 * from tables of cases. The parser has two outcomes: a Config, or a ConfigExit with a status and a
 * message, where 0 is the help and 2 a refused command line. A table row states which outcome it
 * wants and, for a Config, which values to check. Further tests cover the help text and the
 * diagnostic form, which must not reveal the API key.
 */
#include "kovira/app/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kovira::app {
namespace {

Expected<Config, ConfigExit> load(std::vector<std::string> args) {
  // The parser expects the program's name in front, as in main(). The pointers refer to the
  // strings in args, which live until the call has returned.
  std::vector<const char*> argv{"kovira-server"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return load_config(static_cast<int>(argv.size()), argv.data());
}

struct Row {
  const char* name;
  std::vector<std::string> args;
  int status;  // -1: a configuration
  // Does nothing by default, so rows that expect a refusal can leave it out.
  std::function<void(const Config&)> check = [](const Config&) {};
};

TEST(Config, CommandLines) {
  const std::vector<std::string> localhost{"http://localhost:3000"};
  const std::vector<Row> rows = {
      {"no arguments", {}, -1,
       [&](const Config& c) {
         EXPECT_EQ(c.address, "127.0.0.1");
         EXPECT_EQ(c.port, 22280);
         EXPECT_EQ(c.workers, 0u);
         EXPECT_EQ(c.envfile, ".env");
         EXPECT_FALSE(c.localnet || c.open || c.debug || c.cors_allow_any_origin);
         // Absent is not the same as false here: these values are optional, and a command line
         // that leaves them out must not look like one that says "false".
         EXPECT_FALSE(c.db_path || c.apikey || c.server_address || c.zqa_base_url || c.version ||
                      c.serve_desktop || c.serve_media_local || c.serve_player ||
                      c.serve_client || c.use_ws || c.ret_tx || c.delay_open);
         EXPECT_EQ(c.cors_allowed_origins, localhost);
       }},
      {"short and long options", {"-a", "10.0.0.5", "-p", "8080", "-w", "+4", "-o", "--db-path", "x",
        "-e", "e.env", "--apikey", "k", "--debug", "-l"}, -1,
       [](const Config& c) {
         EXPECT_EQ(c.address, "10.0.0.5");
         EXPECT_EQ(c.port, 8080);
         // A leading plus sign is accepted: "+4" gives 4, while "-3" is refused.
         EXPECT_EQ(c.workers, 4u);
         EXPECT_TRUE(c.open && c.debug && c.localnet);
         EXPECT_EQ(c.db_path, "x");
         EXPECT_EQ(c.envfile, "e.env");
         EXPECT_EQ(c.apikey, "k");
       }},
      {"port 0", {"-p", "0"}, -1, [](const Config& c) { EXPECT_EQ(c.port, 0); }},
      {"port 65535", {"--port", "65535"}, -1, [](const Config& c) { EXPECT_EQ(c.port, 65535); }},
      {"port 65536", {"-p", "65536"}, 2},
      {"port -1", {"-p", "-1"}, 2},
      {"port text", {"-p", "http"}, 2},
      {"workers negative", {"-w", "-3"}, 2},
      {"workers past u64", {"-w", "18446744073709551616"}, 2},
      {"unknown option", {"--frobnicate"}, 2},
      {"missing value", {"--port"}, 2},
      {"help", {"--help"}, 0},
      {"one positional", {"srv"}, -1,
       [](const Config& c) {
         // Positional values fill their places from the left, so a single one sets the server
         // address and leaves the later ones absent.
         EXPECT_EQ(c.server_address, "srv");
         EXPECT_FALSE(c.zqa_base_url || c.version || c.serve_desktop);
       }},
      {"every positional", {"srv", "zqa", "v9", "true", "false", "true", "false", "true", "false",
        "255", "http://a:1", "http://b,c:2"}, -1,
       [](const Config& c) {
         EXPECT_EQ(c.zqa_base_url, "zqa");
         EXPECT_EQ(c.version, "v9");
         EXPECT_EQ(c.serve_desktop, true);
         EXPECT_EQ(c.serve_media_local, false);
         EXPECT_EQ(c.serve_player, true);
         EXPECT_EQ(c.serve_client, false);
         EXPECT_EQ(c.use_ws, true);
         EXPECT_EQ(c.ret_tx, false);
         // The highest delay accepted; the row with 256 is refused.
         EXPECT_EQ(c.delay_open, 255);
         // All values after the tenth are origins. They keep their order, a comma does not split
         // one, and the default origin is added at the end.
         EXPECT_EQ(c.cors_allowed_origins,
                   (std::vector<std::string>{"http://a:1", "http://b,c:2", "http://localhost:3000"}));
       }},
      {"version by name, positionals after it", {"--version", "0.17.8", "srv", "zqa", "true"}, -1,
       [](const Config& c) {
         // Giving the version by name removes its place from the positional values. "true", third
         // in the row, is therefore the desktop switch and not the version.
         EXPECT_EQ(c.version, "0.17.8");
         EXPECT_EQ(c.server_address, "srv");
         EXPECT_EQ(c.zqa_base_url, "zqa");
         EXPECT_EQ(c.serve_desktop, true);
       }},
      {"version by name without its value", {"--version"}, 2},
      {"boolean in capitals", {"s", "z", "v", "True"}, 2},
      {"boolean yes", {"s", "z", "v", "true", "yes"}, 2},
      {"boolean 1", {"s", "z", "v", "1"}, 2},
      {"delay 256", {"s", "z", "v", "true", "true", "true", "true", "true", "true", "256"}, 2},
      {"any origin drops the given ones",
       {"-c", "s", "z", "v", "true", "true", "true", "true", "true", "true", "1", "http://a", "http://b"},
       -1,
       [](const Config& c) {
         EXPECT_TRUE(c.cors_allow_any_origin);
         // With -c the list is a single "*": both the origins given and the default one are
         // dropped.
         EXPECT_EQ(c.cors_allowed_origins, std::vector<std::string>{"*"});
       }},
      {"values kept unchanged", {"-a", " spaced ", "--db-path", "a,b"}, -1,
       [](const Config& c) {
         // Neither trimmed here nor split at the comma in the next value.
         EXPECT_EQ(c.address, " spaced ");
         EXPECT_EQ(c.db_path, "a,b");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Failed EXPECTs let the remaining rows run, but a failed ASSERT ends the test at that row;
    // the trace gives its name.
    auto got = load(row.args);
    if (row.status < 0) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      row.check(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().status, row.status);
      EXPECT_FALSE(got.error().message.empty());
    }
  }
}

TEST(Config, HelpShowsTheCommandsTexts) {
  auto got = load({"--help"});
  ASSERT_FALSE(got.ok());
  const std::string& help = got.error().message;
  // The help comes back through the error side of the result, as a refusal does, so this flag
  // marks it as ordinary output.
  EXPECT_FALSE(got.error().to_stderr);
  for (const char* text : {"Kovira App", "Local karaoke manager for Quellora and Kovira",
                           "assign address, default: localhost", "serve scanned media locally",
                           "DELAY_OPEN", "CORS_ALLOWED_ORIGINS"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(Config, ListenAddress) {
  struct Case {
    std::string address;
    bool localnet;
    std::uint16_t port;
    std::string expected;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", false, 22280, "127.0.0.1:22280"},
           {"192.168.1.4", true, 8080, "0.0.0.0:8080"},
           {"localhost", true, 1, "0.0.0.0:1"},
           {"localhost", false, 22280, ""},
           {"[::1]", false, 9000, "[::1]:9000"},
           {"::1", false, 9000, ""},
           {"1.2.3", false, 9000, ""},
       }) {
    SCOPED_TRACE(c.address);
    Config config;
    config.address = c.address;
    config.localnet = c.localnet;
    config.port = c.port;
    auto got = listen_socket_addr(config);
    if (c.expected.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "failed to parse socket addr");
    } else {
      ASSERT_TRUE(got.ok());
      // to_string() gives an IPv6 address without brackets, so they are put back to match the
      // expected "[::1]:9000".
      std::string text = got->address().is_v6() ? "[" + got->address().to_string() + "]"
                                                : got->address().to_string();
      EXPECT_EQ(text + ":" + std::to_string(got->port()), c.expected);
    }
  }
}

TEST(Config, DiagnosticFormHidesTheApiKey) {
  auto got = load({"--apikey", "sekrit-key-123"});
  ASSERT_TRUE(got.ok());
  std::string text = codec::debug(*got);
  EXPECT_EQ(text.find("sekrit-key-123"), std::string::npos) << text;
  // The type and field names must still be there; without these checks an empty text would pass as
  // hiding the key.
  EXPECT_NE(text.find("Config"), std::string::npos);
  EXPECT_NE(text.find("apikey"), std::string::npos);
}

}  // namespace
}  // namespace kovira::app
