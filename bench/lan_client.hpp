#pragma once
// Another machine on the host's network, as the benches that need one play it: a
// connection from one of this machine's own addresses that is not loopback (so that the
// server takes it for another machine), the login with a first start's passcode, and
// WebSocket sessions spoken over the plain socket.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::bench {

constexpr const char* kPasscode = "karaoke";  // a first start's passcode

// The first IPv4 address of an interface that is up and not loopback, as text.
inline std::optional<std::string> network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A blocking TCP connection from `from` to `from`:`port`, as another machine on the
// network connects to the host's address; -1 on failure.
inline int connect_from(const std::string& from, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local = a;
  local.sin_port = 0;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the end of a response's head; the head, empty on failure.
inline std::string read_head(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// The IPv4 address `n` after `from`, as text; empty when `from` is not one.
inline std::string address_after(const std::string& from, std::uint32_t n) {
  in_addr a{};
  if (::inet_pton(AF_INET, from.c_str(), &a) != 1) return {};
  a.s_addr = htonl(ntohl(a.s_addr) + n);
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : std::string();
}

// Logs in from `from` with the passcode; the cookie ("ZUQ_TOKEN=..."), empty on failure.
inline std::string log_in(const std::string& from, std::uint16_t port) {
  const int fd = connect_from(from, port);
  if (fd < 0) return {};
  const std::string body = std::string(R"({"username":"phone","password":")") + kPasscode + "\"}";
  const std::string req = "POST /login/room HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string head = send_all(fd, req) ? read_head(fd) : std::string();
  ::close(fd);
  const auto at = head.find("ZUQ_TOKEN=");
  if (at == std::string::npos) return {};
  return head.substr(at, head.find_first_of(";\r", at) - at);
}

// Upgrades the connection `fd` to `host`:`port` to a WebSocket, with the login's
// `cookie` when one is given; whether the server switched.
inline bool upgrade(int fd, const std::string& host, std::uint16_t port, const std::string& cookie) {
  const std::string req = "GET /ws/flood HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n" +
                          (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "\r\n";
  const std::string head = send_all(fd, req) ? read_head(fd) : std::string();
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

// A WebSocket session of the attacker, upgraded with the login's cookie; -1 on failure.
inline int open_session(const std::string& from, std::uint16_t port, const std::string& cookie) {
  const int fd = connect_from(from, port);
  if (fd < 0) return -1;
  if (!upgrade(fd, from, port, cookie)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One masked client text frame (a zero mask leaves the text as it is).
inline std::string client_frame(const std::string& text) {
  std::string frame{static_cast<char>(0x81)};
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    const int bytes = text.size() <= 0xffff ? 2 : 8;
    frame += static_cast<char>(0x80 | (bytes == 2 ? 126 : 127));
    for (int b = bytes - 1; b >= 0; --b) frame += static_cast<char>((text.size() >> (8 * b)) & 0xff);
  }
  frame.append(4, '\0');
  return frame + text;
}

// A listing of `kind` with its `payload` (JSON: null for the whole library's).
inline std::string list_request(const std::string& cmi, std::string_view kind = "GET_ALL_SONGS",
                                std::string_view payload = "null") {
  return R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":")" + std::string(kind) +
         R"(","payload":)" + std::string(payload) + R"(},"page":null})";
}

// Reads one frame of the server's through `recv` (as ::recv on the socket, without
// its descriptor and flags): whether it ends its message, and its payload; false when
// the socket ends or its receive timeout passes first.
template <class Recv>
inline bool read_frame_from(Recv&& recv, bool& fin, std::string& payload) {
  const auto take = [&](std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  std::string head;
  if (!take(head, 2)) return false;
  fin = static_cast<unsigned char>(head[0]) & 0x80;
  std::size_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  if (length >= 126) {
    std::string ext;
    if (!take(ext, length == 126 ? 2 : 8)) return false;
    length = 0;
    for (const char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  return take(payload, length);
}

inline bool read_frame(int fd, bool& fin, std::string& payload) {
  return read_frame_from([fd](char* at, std::size_t n) { return ::recv(fd, at, n, 0); }, fin,
                         payload);
}

// The message id ("cmi") a reply's first frame names, empty when it names none.
inline std::string reply_cmi(std::string_view first_frame) {
  constexpr std::string_view key = R"("cmi":")";
  const auto head = first_frame.substr(0, 64);
  const auto at = head.find(key);
  if (at == std::string_view::npos) return {};
  const auto end = head.find('"', at + key.size());
  return end == std::string_view::npos ? std::string()
                                       : std::string(head.substr(at + key.size(), end - at - key.size()));
}

// Reads frames through `recv` (as for read_frame_from) until the last one of the reply
// whose message id is `cmi`; whether it came (the socket's receive timeout ends a wait
// that is too long). `start`, when given, receives the first 256 bytes of the reply,
// and `size` its size.
template <class Recv>
inline bool read_reply_from(Recv&& recv, const std::string& cmi, std::string* start = nullptr,
                            std::size_t* size = nullptr) {
  bool in_reply = false, fin = false, first = true;
  std::string payload;
  if (size) *size = 0;
  while (read_frame_from(recv, fin, payload)) {
    if (!in_reply && first) {
      in_reply = reply_cmi(payload) == cmi;
      if (in_reply && start) *start = payload.substr(0, 256);
    }
    if (in_reply && size) *size += payload.size();
    if (in_reply && fin) return true;
    first = fin;
  }
  return false;
}

inline bool read_reply(int fd, const std::string& cmi, std::string* start = nullptr,
                       std::size_t* size = nullptr) {
  return read_reply_from([fd](char* at, std::size_t n) { return ::recv(fd, at, n, 0); }, cmi,
                         start, size);
}

// The addresses `count` machines of the network connect from: `from` and those after
// it, each one of this machine's own (add one with `ip addr add ADDRESS/24 dev IFACE`);
// empty, having said which is missing, when one is not.
inline std::vector<std::string> machine_addresses(const std::string& from, int count) {
  std::vector<std::string> out;
  for (int m = 0; m < count; ++m) {
    const std::string a = address_after(from, static_cast<std::uint32_t>(m));
    const int fd = a.empty() ? -1 : connect_from(a, 9);
    // Refused at port 9 is fine: the address is this machine's. Not one of it fails the bind.
    if (fd >= 0) ::close(fd);
    if (a.empty() || (fd < 0 && errno == EADDRNOTAVAIL)) {
      std::fprintf(stderr, "%s is not an address of this machine: add it (ip addr add %s/24 dev "
                   "IFACE) or name another first one with --from\n",
                   a.c_str(), a.c_str());
      return {};
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace kovira::bench
