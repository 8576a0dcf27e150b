// Raw bytes through the real HTTP server: a real router and a real manager over a
// database in a fresh folder, served on 127.0.0.1 and reused for every input. The
// server answers or closes each connection, and keeps serving afterwards.
//
// The first byte of an input picks its form, and with its top bit set the input
// comes from another machine of the network (which may need a login):
//   0  the rest is sent as it is, as HTTP requests;
//   1  a valid upgrade to the pages' socket first and, once it is answered, the rest
//      as raw frame bytes;
//   2  the upgrade, then the rest cut into frames: a byte of fin bit and opcode, two
//      bytes of length (little-endian), that many payload bytes; each is sent masked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kovira/db/executor.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/http/routes.hpp"
#include "kovira/http/server.hpp"
#include "kovira/manager/manager.hpp"
#include "kovira/runtime/blocking.hpp"
#include "targets.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kovira;
using namespace std::chrono_literals;

constexpr std::string_view kUpgrade =
    "GET /ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=t HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// How long one input may keep its connection open before the server is probed; a
// refused login makes its peer wait, so a few inputs legitimately run this long.
constexpr auto kInputDeadline = 3s;
// How long a probe of a server that is still serving may take on a loaded machine.
constexpr auto kProbeDeadline = 30s;

// Built once; its threads run until the process ends, or until a replay stops them.
struct Harness {
  Harness() {
    std::string pattern = (fs::temp_directory_path() / "kovira-fuzz-http-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(instance->dir, ec);
    });

    auto pool = db::open_db_pool((dir / "zdevdb").string());
    if (!pool) std::abort();
    {
      auto conn = pool->get();
      if (!conn || !db::execute_db_request(**conn, db::DbRequest::Init{"zdevdb"})) std::abort();
    }
    AppInitConfig init;
    init.app_version = "1.2.3";
    init.app_publish_version = "1.2.3";
    auto app_init = std::make_shared<manager::SharedAppInit>(init);

    auto [tx, rx] = manager::make_inbox();
    manager::ManagerSetup setup;
    setup.host_info = {"linux", "/", dir.string(), "1.2.3", "1.2.3", false};
    setup.db_pool = *pool;
    setup.blocking = blocking.handle();
    setup.app_init = app_init;
    setup.site_base = "https://maker.example/";
    setup.manager_tx = tx;
    auto handle = manager::start_manager(io.get_executor(), std::move(setup), std::move(rx));
    if (!handle) std::abort();
    manager = *handle;

    const http::ServerLimits limits;
    auto state = std::make_shared<http::AppState>(std::move(pool).value(), blocking.handle(),
                                                  app_init, manager.client(), limits.machines);
    // 127.128.0.0 and above stand for the other machines.
    state->is_host_peer = [](const asio::ip::address& a) {
      return a.is_v4() && a.to_v4().to_bytes()[1] < 128;
    };
    auto bound = http::Server::bind(io, {asio::ip::make_address("127.0.0.1"), 0},
                                    http::build_router(state, {}), limits);
    if (!bound) std::abort();
    server = *bound;
    server->start();
    for (int i = 0; i < 2; ++i)
      asio::post(io_threads.handle().get_executor(), [this] { io.run(); });
  }

  static Harness* instance;
  fs::path dir;
  runtime::BlockingPool blocking{2};
  runtime::BlockingPool io_threads{2};
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  manager::ManagerHandle manager;
  std::shared_ptr<http::Server> server;
  std::uint32_t next_peer = 0;
};
Harness* Harness::instance = nullptr;

Harness& harness() {
  if (!Harness::instance) Harness::instance = new Harness();
  return *Harness::instance;
}

// A connection from its own loopback address: each input is a new peer, so no
// input waits out the login delay an earlier one earned.
int connect_from_new_peer(Harness& h, bool remote) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const std::uint32_t first = remote ? 0x7F800000u : 0x7F010000u;
  from.sin_addr.s_addr = htonl(first + (h.next_peer++ % 0x7F0000u));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(h.server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    std::abort();
  return fd;
}

// Sends what the server still takes; a server that has closed ends the sending.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the server closes or the deadline passes; true when it closed.
bool drain_until_closed(int fd, std::chrono::steady_clock::duration within,
                        std::string* head = nullptr) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (head && head->size() < 64) head->append(buf, static_cast<std::size_t>(n));
  }
}

// The client's frames, each masked with a zero key so the payload goes as it is.
std::string frames_from(std::string_view rest) {
  std::string out;
  while (!rest.empty()) {
    const auto first = static_cast<unsigned char>(rest[0]);
    std::size_t len = 0;
    if (rest.size() >= 3)
      len = static_cast<unsigned char>(rest[1]) | (static_cast<unsigned char>(rest[2]) << 8);
    rest.remove_prefix(std::min<std::size_t>(3, rest.size()));
    len = std::min(len, rest.size());
    out += static_cast<char>(first & 0x8F);
    if (len < 126) {
      out += static_cast<char>(0x80 | len);
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xFF);
    }
    out.append(4, '\0');
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

// Reads the answer's head, up to its blank line; false when the server closed first
// or the deadline passed.
bool read_head(int fd, std::chrono::steady_clock::duration within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) <= 0) return false;
    head += c;
  }
  return true;
}

}  // namespace

void kovira_fuzz_http_server_stop() {
  Harness* h = Harness::instance;
  if (!h) return;
  h->server->stop();
  h->manager.stop();
  h->work.reset();
  h->io.stop();
  h->io_threads.stop();
  h->blocking.stop();
}

int kovira_fuzz_http_server(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int fd = connect_from_new_peer(h, (data[0] & 0x80) != 0);
  const int form = (data[0] & 0x7F) % 3;
  bool open = true;
  if (form == 0) {
    send_all(fd, rest);
  } else {
    // A client sends its frames once the upgrade is answered, not before.
    send_all(fd, kUpgrade);
    open = read_head(fd, kInputDeadline);
    if (open) send_all(fd, form == 1 ? std::string(rest) : frames_from(rest));
  }
  // Nothing more comes: the server must answer what it has and close.
  ::shutdown(fd, SHUT_WR);
  const bool closed = drain_until_closed(fd, kInputDeadline);
  ::close(fd);
  if (closed) return 0;

  // Still open at the deadline (a delayed login, a long answer): the server must
  // still serve a plain request from someone else.
  const int probe = connect_from_new_peer(h, false);
  send_all(probe, "GET /kvr/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string head;
  const bool answered = drain_until_closed(probe, kProbeDeadline, &head);
  ::close(probe);
  if (!answered || head.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
