// The route table through real sockets: switches, router answers, CORS, HEAD and
// the layers every answer passes through.
#include "server_fixture.hpp"

#include "kovira/http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace kovira::http::testing {
namespace {

struct Expect {
  Call call;
  unsigned status;
  std::string body = "*";  // "*": not compared
  std::vector<std::pair<std::string, std::string>> headers = {};
};

void check(ServerFixture& f, const std::vector<Expect>& table) {
  for (const auto& e : table) {
    SCOPED_TRACE(std::string(bhttp::to_string(e.call.method)) + " " + e.call.target);
    const Reply r = f.call(e.call);
    EXPECT_EQ(r.status, e.status);
    if (e.body != "*") {
      EXPECT_EQ(r.body, e.body);
    }
    for (const auto& [k, v] : e.headers) EXPECT_EQ(r.header(k), v) << k;
  }
}

using bhttp::verb;

class RouterTest : public ServerFixture {};

TEST_F(RouterTest, DefaultSwitchesServePagesAndMedia) {
  start();
  check(*this,
        {
            {{verb::get, "/__ping"}, 200, "ok", {{"content-type", "text/plain; charset=utf-8"}}},
            {{verb::head, "/__ping"}, 200, "", {{"content-length", "2"}}},
            {{verb::put, "/__ping"}, 405, "", {{"allow", "GET,HEAD"}}},
            {{verb::get, "/no/such/path"}, 404, ""},
            {{verb::get, "/"}, 200, "*", {{"content-type", "text/html"}}},
            {{verb::head, "/"}, 200, ""},
            {{verb::post, "/assets/player.js"},
             200,
             "*",
             {{"content-type", "application/javascript"}}},
            {{verb::get, "/assets/"}, 404, ""},
            {{verb::get, "/player"}, 200, "*", {{"content-type", "text/html"}}},
            {{verb::get, "/player/"}, 200, "*", {{"content-type", "text/html"}}},
            {{verb::get, "/player//"}, 404, ""},
            {{verb::get, "/mediainfo/5"}, 405, "", {{"allow", "POST"}}},
            {{verb::get, "/media/p1/abc"}, 400},
            {{verb::get, "/ws/"}, 404},
            {{verb::get, "/ws/5/more"}, 404},
            {{verb::delete_, "/login/5"}, 405, "", {{"allow", "POST,GET,HEAD"}}},
            {{verb::get, "/getinfo/anything"}, 200},
            {{verb::get, "/__healthcheck"}, 404},
        });
}

TEST_F(RouterTest, SwitchesOffAnswerNoContent) {
  RouterOptions o;
  o.serve_desktop = false;
  o.serve_media_local = false;
  start(std::move(o));
  check(*this,
        {
            {{verb::get, "/"}, 204, ""},
            {{verb::get, "/index.html"}, 204, ""},
            {{verb::get, "/assets/player.js"}, 204, ""},
            {{verb::head, "/assets/player.js"}, 204, ""},
            {{verb::post, "/assets/player.js"}, 405, "", {{"allow", "GET,HEAD"}}},
            {{verb::get, "/player"}, 404},
            {{verb::get, "/player/"}, 404},
            {{verb::get, "/player/index.html"}, 404},
            {{verb::get, "/media/5/1"}, 204, ""},
            {{verb::post, "/mediainfo/5", {{"content-type", "application/json"}}, "{}"}, 204, ""},
            {{verb::get, "/mediainfo/5"}, 405},
        });
  EXPECT_FALSE(get("/").has("content-length") && get("/").header("content-length") != "0");
}

TEST_F(RouterTest, RouteAdderAddsThroughEveryLayer) {
  RouterOptions o;
  o.route_adder = add_healthcheck_route;
  o.cors.allowed_origins = {"http://app.example"};
  start(std::move(o));
  const Reply r = get("/__healthcheck", {{"Origin", "http://app.example"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://app.example");
}

TEST_F(RouterTest, CorsListAllowsOnlyItsOriginsAndDropsBadEntries) {
  LogCapture logs({"kovira::app_a"});
  RouterOptions o;
  o.cors.allowed_origins = {"http://a.example", "http://bad\n.example", "http://b.example"};
  start(std::move(o));
  EXPECT_EQ(router_->cors().allowed_origins,
            (std::vector<std::string>{"http://a.example", "http://b.example"}));
  struct Case {
    std::string origin;
    std::string allowed;
  };
  for (const auto& c : std::vector<Case>{{"http://a.example", "http://a.example"},
                                         {"http://b.example", "http://b.example"},
                                         {"http://c.example", ""},
                                         {"null", ""}}) {
    SCOPED_TRACE(c.origin);
    const Reply r = get("/getinfo/5", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed);
  }
  EXPECT_EQ(logs.text().find("CORS ALLOW ANY ORIGIN"), std::string::npos);
}

TEST_F(RouterTest, PreflightWithAnyOriginNamesTheAllowedMethodsAndHeaders) {
  LogCapture logs({"kovira::app_a"});
  RouterOptions o;
  o.cors.allow_any_origin = true;
  start(std::move(o));
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const Reply r = call({verb::options,
                          "/mediainfo/5",
                          {{"Origin", "http://anywhere.example"},
                           {"Access-Control-Request-Method", method},
                           {"Access-Control-Request-Headers", "x-zur-group-id"}}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(r.header("access-control-allow-headers"),
              "content-type,accept,authorization,x-zur-group-id");
  }
  // A preflight is answered on a path without a route as well.
  EXPECT_EQ(call({verb::options,
                  "/nothing",
                  {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}}})
                .status,
            200u);
  const std::string text = logs.text();
  const auto first = text.find("CORS ALLOW ANY ORIGIN");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("CORS ALLOW ANY ORIGIN", first + 1), std::string::npos);
}

TEST_F(RouterTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    bhttp::request<bhttp::string_body> req{i == 1 ? verb::head : verb::get, "/getinfo", 11};
    req.set(bhttp::field::host, "x");
    bhttp::write(socket, req);
    bhttp::response_parser<bhttp::string_body> p;
    if (i == 1) p.skip(true);
    bhttp::read(socket, buffer, p);
    EXPECT_EQ(p.get().result_int(), 200u);
    EXPECT_EQ(p.get().body().empty(), i == 1);
  }
}

TEST_F(RouterTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
  limits_.body_limit = 1024;
  limits_.header_limit = 2048;
  start();
  EXPECT_EQ(
      call({verb::post, "/login/5", {{"content-type", "application/json"}}, std::string(4096, 'x')})
          .status,
      413u);
  EXPECT_EQ(get("/getinfo", {{"X-Filler", std::string(4096, 'y')}}).status, 431u);
  EXPECT_EQ(get("/__ping").status, 200u);
}

// The process runs out of file descriptors (a crowd of connections, a scan holding
// files): a connection that cannot be taken yet waits in the queue; the listener
// neither spins nor floods the log meanwhile, and takes it once descriptors are free.
// Counts the listener's "accept failed" lines as the server's threads write them.
class AcceptFailures : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::size_t> count{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("accept failed") !=
        std::string_view::npos)
      ++count;
  }
  void flush_() override {}
};

class ListenerTest : public ServerFixture {
 protected:
  // The sink is in place before the server's threads run and leaves after they stop;
  // the target writes warnings whatever level an earlier test of this process left.
  void SetUp() override {
    const auto logger = log::target("kovira::http");
    level_ = logger->level();
    logger->set_level(std::min(level_, spdlog::level::warn));
    logger->sinks().push_back(failures_);
  }
  void TearDown() override {
    ServerFixture::TearDown();
    const auto logger = log::target("kovira::http");
    std::erase(logger->sinks(), failures_);
    logger->set_level(level_);
  }
  std::shared_ptr<AcceptFailures> failures_ = std::make_shared<AcceptFailures>();
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// The process runs out of file descriptors (a crowd of connections, a scan holding
// files): a connection that cannot be taken yet waits in the queue; the listener
// neither spins nor floods the log meanwhile, and takes it once descriptors are free.
TEST_F(ListenerTest, OutOfDescriptorsTheListenerWaitsAndThenServes) {
  start();
  // Served once first: the paths that run without descriptors have run before.
  ASSERT_EQ(get("/__ping").status, 200u);
  // Each step takes milliseconds; one limit for all of them keeps a listener that
  // never answers from holding the run.
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto in_time = [&] { return std::chrono::steady_clock::now() < hang_guard; };
  const auto no_connections = [&] {
    while (server_->connections()->size() != 0 && in_time())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);

  boost::asio::io_context io;
  std::optional<tcp::socket> socket;
  bool out_of_descriptors = false;
  std::size_t failures = 0;
  // A descriptor that the server's threads free after the test took the rest (the
  // end of the connection above, say) lets the accept succeed; the try is made again.
  for (int attempt = 0; attempt < 20 && !out_of_descriptors && in_time(); ++attempt) {
    no_connections();
    socket.emplace(io);
    socket->open(tcp::v4());
    const std::size_t before = failures_->count;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);

    socket->connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    while (failures_->count == before && server_->connections()->size() == 0 && in_time())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out_of_descriptors = failures_->count > before;
    // Time for a spinning listener to show itself.
    if (out_of_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    failures = failures_->count - before;
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (!out_of_descriptors) socket.reset();
  }
  ASSERT_TRUE(out_of_descriptors);
  EXPECT_EQ(failures, 1u);

  bhttp::request<bhttp::string_body> req{verb::get, "/__ping", 11};
  req.set(bhttp::field::host, "x");
  bhttp::write(*socket, req);
  // Once descriptors are free the listener's next try comes within a second.
  pollfd p{socket->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(*socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
}

TEST(RouterUnit, PatternsMatchLiteralsParamsAndRest) {
  Router r;
  auto echo = [](std::string tag) -> Handler {
    return [tag](Request& req) -> asio::awaitable<Response> {
      std::string out = tag;
      for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
      co_return plain_response(bhttp::status::ok, out);
    };
  };
  r.route(verb::get, "/getinfo", echo("info"))
      .route(verb::get, "/getinfo/:rid", echo("info-rid"))
      .route(verb::get, "/media/:p/:m", echo("media"))
      .any("/assets/*file", echo("asset"));
  EXPECT_THROW(r.route(verb::get, "/getinfo", echo("again")), std::logic_error);
  EXPECT_THROW(r.route(verb::post, "/assets/*file", echo("again")), std::logic_error);

  boost::asio::io_context io;
  auto serve = [&](verb m, std::string target) {
    Request req;
    req.raw = RawRequest(m, target, 11);
    std::string out;
    unsigned status = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Response res = co_await r.serve(req);
          status = static_cast<unsigned>(res.status);
          if (auto* s = std::get_if<std::string>(&res.body)) out = *s;
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return std::to_string(status) + " " + out;
  };
  struct Case {
    verb m;
    std::string target;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {verb::get, "/getinfo", "200 info"},
           {verb::get, "/getinfo?x=1", "200 info"},
           {verb::get, "/getinfo/5", "200 info-rid rid=5"},
           {verb::get, "/getinfo/a%20b", "200 info-rid rid=a b"},
           {verb::get, "/getinfo/", "404 "},
           {verb::get, "/media/p1/42", "200 media p=p1 m=42"},
           {verb::get, "/media/p1", "404 "},
           {verb::get, "/media/p1/42/x", "404 "},
           {verb::delete_, "/assets/a/b.js", "200 asset file=a/b.js"},
           {verb::get, "/assets", "404 "},
           {verb::post, "/getinfo", "405 "},
       }) {
    EXPECT_EQ(serve(c.m, c.target), c.expected) << c.target;
  }
}

}  // namespace
}  // namespace kovira::http::testing
