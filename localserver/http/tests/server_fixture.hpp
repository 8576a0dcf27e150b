#pragma once
// A real server on 127.0.0.1 with a real database in a fresh folder, and a Beast
// client that speaks to it over loopback.
#include "../../db/tests/db_fixture.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/http/routes.hpp"
#include "kovira/http/server.hpp"
#include "kovira/log.hpp"
#include "kovira/manager/manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovira::http::testing {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using db::testing::LogCapture;

// A fresh folder that also takes the test's media files.
class TempDir : public db::testing::TempDir {
 public:
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path() / name, std::ios::binary) << bytes;
    return file(name);
  }
};

struct Reply {
  unsigned status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Call {
  bhttp::verb method = bhttp::verb::get;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

// Sends one request on a fresh connection from `from` (a loopback address) to `to`
// (by default 127.0.0.1, or from "::1" the server's [::1]).
inline Reply send_request(unsigned short port, const Call& call,
                          const std::string& from = "127.0.0.1", std::string to = {}) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  const auto source = boost::asio::ip::make_address(from);
  if (to.empty()) to = source.is_v6() ? "::1" : "127.0.0.1";
  socket.open(source.is_v6() ? tcp::v6() : tcp::v4());
  socket.bind({source, 0});
  socket.connect({boost::asio::ip::make_address(to), port});
  bhttp::request<bhttp::string_body> req{call.method, call.target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // A Host of the call's own takes the place of the default one.
  for (const auto& [k, v] : call.headers) {
    if (boost::beast::iequals(k, "host"))
      req.set(bhttp::field::host, v);
    else
      req.insert(k, v);
  }
  req.body() = call.body;
  if (!call.body.empty() || call.method == bhttp::verb::post) req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 31);
  if (call.method == bhttp::verb::head) parser.skip(true);
  bhttp::read(socket, buffer, parser);
  auto res = parser.release();
  Reply out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(f.value()));
  }
  return out;
}

// Whether this machine can listen on [::1] at all.
inline bool has_ipv6_loopback() {
  boost::asio::io_context io;
  tcp::acceptor a(io);
  boost::beast::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// A server with its own database, run on two threads.
class ServerFixture : public ::testing::Test {
 public:
  // Starts the server; tests change `options_` or the state first when they need to.
  void start(RouterOptions options = {}) {
    auto pool = db::open_db_pool(dir_.file("zdevdb"));
    ASSERT_TRUE(pool) << pool.error();
    {
      auto conn = pool->get();
      ASSERT_TRUE(conn);
      auto r = db::execute_db_request(**conn, db::DbRequest::Init{"zdevdb"});
      ASSERT_TRUE(r);
    }
    AppInitConfig init;
    init.app_version = "1.2.3";
    init.app_publish_version = "1.2.3-pub";
    init_ = std::make_shared<manager::SharedAppInit>(init);
    if (real_manager_) {
      auto [tx, rx] = manager::make_inbox();
      manager::ManagerSetup s;
      s.host_info = {"linux", "/", dir_.path().string(), "1.2.3", "1.2.3-pub", false};
      s.db_pool = *pool;
      s.blocking = blocking_.handle();
      s.app_init = init_;
      s.site_base = "https://maker.example/";
      s.manager_tx = tx;
      s.stall_limit = stall_limit_;
      s.waiting_bytes_limit = waiting_bytes_limit_;
      auto h = manager::start_manager(io_.get_executor(), std::move(s), std::move(rx));
      ASSERT_TRUE(h) << h.error();
      manager_handle_ = h.value();
      manager_ = manager_handle_.client();
    }
    state_ = std::make_shared<AppState>(std::move(pool).value(), blocking_.handle(), init_,
                                        manager_, limits_.machines, [this] { return now_.load(); });
    if (tweak_state_) tweak_state_(*state_);
    router_ = build_router(state_, std::move(options));
    auto server =
        Server::bind(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}, router_, limits_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(server).value();
    server_->start();
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Starts anew on the same database, with the limits as they are now.
  void restart(RouterOptions options = {}) {
    server_->stop();
    if (real_manager_) manager_handle_.stop();
    start(std::move(options));
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (real_manager_) manager_handle_.stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Database work still running resumes on io_, which goes before the pool does.
    blocking_.stop();
  }

  Reply call(const Call& c, const std::string& from = "127.0.0.1") {
    return send_request(server_->port(), c, from);
  }
  Reply get(const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({bhttp::verb::get, target, std::move(headers)});
  }

  // A song with one media row per given path (ids from `first_media_id`).
  void add_song(std::uint64_t song_id, const std::vector<std::string>& paths,
                std::optional<std::string> sidecar = std::nullopt, std::uint64_t first_media_id = 0,
                const std::string& media_type = "mp3") {
    auto conn = state_->db_pool.get();
    ASSERT_TRUE(conn);
    (*conn)->execute("INSERT INTO _songs(id, title) VALUES (?, ?)",
                     static_cast<std::int64_t>(song_id), std::string("song"));
    std::uint64_t id = first_media_id ? first_media_id : song_id * 10;
    for (const auto& p : paths) {
      (*conn)->execute(
          "INSERT INTO _song_medias(id, path, filename, hash, duration, media_type, song_id, "
          "sidecar_path, sidecar_media_type) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?)",
          static_cast<std::int64_t>(id), p, fs::path(p).filename().string(),
          "h" + std::to_string(id), media_type, static_cast<std::int64_t>(song_id), sidecar,
          sidecar ? std::optional<std::string>("cdg") : std::nullopt);
      --id;
    }
  }

  TempDir dir_;
  runtime::BlockingPool blocking_{2};
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> now_{1'700'000'000};
  manager::ManagerClient manager_;
  // Set before start(): the server talks to a real manager on the same database.
  bool real_manager_ = false;
  // The manager's limit for a session that stops reading its replies: long, so that
  // no page is dropped for a pause of its test on a loaded machine; the tests of
  // stalled pages set their own.
  std::chrono::milliseconds stall_limit_{std::chrono::minutes(5)};
  // The bytes of replies that may wait for one page.
  std::size_t waiting_bytes_limit_ = manager::kWaitingBytesLimit;
  manager::ManagerHandle manager_handle_;
  std::function<void(AppState&)> tweak_state_;
  ServerLimits limits_;
  std::shared_ptr<manager::SharedAppInit> init_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Server> server_;
};

}  // namespace kovira::http::testing
