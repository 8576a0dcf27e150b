// Other machines on the host's network ask for the whole library and read it slowly or
// not at all: the real kovira-server listens on every address (--localnet) with a
// 100,000-song database, and the attackers connect from this machine's own addresses
// on the network (not loopback), so that the server takes them for other machines.
//
// One machine (the default) logs in with the passcode as a LAN device does, opens 16
// WebSocket sessions, sends 4 GET_ALL_SONGS on each at once and reads nothing; after
// 20 s it closes every socket.
//
// The server's resident memory is sampled every 100 ms from the first request until 30 s
// after the close; the peak and the value 30 s after the close are printed against the
// server's idle memory. Meanwhile the host's own console (loopback) asks for the whole
// library again and again, and its time is printed against the same on the idle server
// before the attack. Beside each of the host's listings, alternated with it, the floor:
// `sqlite3 -json` of the same SELECT on the same file.
//
//   kovira_bench_listing_flood [path/to/kovira-server] [--sessions N] [--requests N]
//                              [--hold SECONDS] [--after SECONDS] [--runs N] [--songs N]
//                              [--from ADDRESS] [--addresses N] [--read KIB] [--timeline]
//                              [--first-minute] [--unasked N] [--cycle] [--tv MB_PER_S]
//
// --from: the attacker's address (by default the first IPv4 address of this machine
// that is not loopback); --runs: the host's listings on the idle server; --timeline:
// every sample. --addresses N: the attacker is N machines, the N addresses from --from
// on (each must be this machine's: `ip addr add ADDRESS/24 dev IFACE`), each logged in
// with 3 sessions (--sessions) asking one GET_ALL_SONGS each (--requests) and reading
// 256 KiB a second of each (--read; 0, the default of one machine, reads nothing);
// the next address is an honest device that logs in 4 s into the attack and asks for
// the library once, reading it whole. Its time is printed against its idle time: the
// same device's listing on the idle server before the attack (--runs of them, each
// beside the floor).
// With --addresses:
// --unasked N: the last N of the attackers ask GET_ALL_SONGS_ORDER_BY_TITLE, a listing
//   no page asks, instead.
// --cycle: each attacker's sessions (1 unless --sessions) ask one listing, read
//   nothing and close 3 s after its first bytes came (at once when the server closed
//   them first), then ask again on a new session, until the close.
// --tv MB_PER_S: the address after the honest device's is a TV on a slow link that logs
//   in 4 s into the attack, asks for the library and reads it at that many megabytes
//   (10^6 bytes) a second; a session the server drops it opens again and asks again, as
//   its page does. Its drops and the time of its whole listing are printed against its
//   size at its rate. The attack then lasts 90 s unless --hold.
// --artist-flood: the attackers ask GET_ALL_SONGS_BY_ARTIST_NAME of an artist that 90 %
//   of the songs are given before the server starts (a listing of some 35 MB on
//   100,000 songs, made for that key), read at --read KiB/s (16 as the issue measured
//   it), and the honest device asks for the songs of an artist that 20 songs are given
//   (some 8 KB): its idle time and its time during the attack, against `sqlite3 -json`
//   of its SELECT. Goal: answered within 2 s.
// --first-minute: a server in its first minute, as a user meets one after a start:
//   every counted start is of a fresh data folder (a copy of the stored library) and
//   the attack begins as the server answers, before any listing was made in its
//   process; the honest device's idle time is its first listing on such a start (one
//   start for each of --runs), and the host lists nothing during the attack (its
//   listing would be the process's first).
// Goals: the RSS never passes 1 GiB, is within 64 MiB of idle 30 s after the close;
// every listing of the host during the attack takes at most twice its median on the
// idle server; the honest device's listing within 3 times its idle median and within
// 30 s; the TV never dropped and its listing whole within its size at its rate + 20 %;
// at most one build of each listing asked (the library does not change meanwhile; read
// from the server's log, lines that say "listing built" and the listing's tag).
// Before the attack (but in a first minute), a title changed by the `sqlite3` shell in
// the database file is in the host's next listing.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lan_client.hpp"
#include "listing_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira::bench;
using Clock = std::chrono::steady_clock;

// Reads one session's replies at `rate` bytes a second, in tenths, until `stop`.
void read_slowly(int fd, std::size_t rate, const std::atomic<bool>& stop) {
  std::vector<char> buf(std::max<std::size_t>(rate / 10, 1));
  auto next = Clock::now();
  while (!stop.load()) {
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::recv(fd, buf.data(), left, MSG_DONTWAIT);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
}

// The whole library as a device of the network asks for it: from `at`, a login, a
// session and one listing read whole, waited for at most `wait` seconds; its time from
// before the login.
struct Listed {
  bool ok = false;
  double ms = 0;
  std::size_t bytes = 0;
};

Listed device_listing(const std::string& at, std::uint16_t port, int wait,
                      std::string_view kind = "GET_ALL_SONGS", std::string_view payload = "null") {
  Listed out;
  const auto asked = Clock::now();
  const std::string cookie = log_in(at, port);
  const int fd = cookie.empty() ? -1 : open_session(at, port, cookie);
  if (fd < 0) return out;
  timeval limit{wait, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (send_all(fd, client_frame(list_request("device", kind, payload))) &&
      read_reply(fd, "device", nullptr, &out.bytes)) {
    out.ms = ms_since(asked);
    out.ok = true;
  }
  ::close(fd);
  return out;
}

// Takes a socket's bytes at `rate` bytes a second at most, a tenth of it in each tenth
// of a second, as a page behind a slow link does: a tenth it has waited through (the
// server sending nothing) is not made up later. A wait for bytes goes on until
// `give_up`.
class PacedReceiver {
 public:
  PacedReceiver(int fd, std::size_t rate, Clock::time_point give_up)
      : fd_(fd), tenth_(std::max<std::size_t>(rate / 10, 1)), give_up_(give_up) {}

  ssize_t operator()(char* at, std::size_t n) {
    if (left_ == 0) {
      std::this_thread::sleep_until(next_);
      next_ = std::max(next_, Clock::now()) + std::chrono::milliseconds(100);
      left_ = tenth_;
    }
    while (true) {
      const ssize_t r = ::recv(fd_, at, std::min(n, left_), 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
          Clock::now() < give_up_)
        continue;
      if (r > 0) left_ -= static_cast<std::size_t>(r);
      return r;
    }
  }

 private:
  int fd_;
  std::size_t tenth_, left_ = 0;
  Clock::time_point next_ = Clock::now();
  Clock::time_point give_up_;
};

// The TV on a slow link: logs in from `at`, asks for the whole library and reads it at
// `rate` bytes a second; a session the server closes before the listing is whole it
// opens again and asks again, until the listing has come or `give_up`.
struct TvRun {
  int asks = 0, drops = 0;
  bool ok = false;
  double ms = 0;  // from the first ask to the listing's last byte
  std::size_t bytes = 0;
};

TvRun tv_listing(const std::string& at, std::uint16_t port, std::size_t rate,
                 Clock::time_point give_up) {
  TvRun out;
  const std::string cookie = log_in(at, port);
  if (cookie.empty()) return out;
  const auto first = Clock::now();
  while (Clock::now() < give_up) {
    const int fd = open_session(at, port, cookie);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The receive timeout only wakes the reader to look at the time.
    timeval tick{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    const std::string cmi = "tv-" + std::to_string(++out.asks);
    const bool whole = send_all(fd, client_frame(list_request(cmi))) &&
                       read_reply_from(PacedReceiver(fd, rate, give_up), cmi, nullptr, &out.bytes);
    ::close(fd);
    if (whole) {
      out.ok = true;
      out.ms = ms_since(first);
      return out;
    }
    if (Clock::now() < give_up) ++out.drops;
  }
  return out;
}

// One session of a cycling attacker at `at`, again and again until `end`: it asks one
// listing of `kind`, reads nothing, and closes 3 s after the reply's first bytes came
// (at once when the server closed it first).
void cycle_sessions(const std::string& at, std::uint16_t port, const std::string& cookie,
                    std::string_view kind, Clock::time_point end, std::atomic<int>& asks,
                    std::atomic<int>& refused) {
  for (int n = 0; Clock::now() < end; ++n) {
    const int fd = open_session(at, port, cookie);
    if (fd < 0) {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (send_all(fd, client_frame(list_request("c" + std::to_string(n), kind)))) {
      ++asks;
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      char byte;
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
          ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::seconds(3)));
    }
    ::close(fd);
  }
}

// A data folder of its own for one start: a copy of `stored`'s files but its log.
fs::path fresh_folder(const fs::path& stored, const fs::path& parent, int n) {
  const fs::path to = parent / ("start-" + std::to_string(n));
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(stored))
    if (e.is_regular_file() && e.path().filename() != "server.log")
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
  return to;
}

constexpr std::string_view kUnaskedKind = "GET_ALL_SONGS_ORDER_BY_TITLE";

// The artist flood: the artist most songs are given, which the attackers ask for, and
// the one a few are given, which the honest device searches.
constexpr std::string_view kFloodArtist = "Flood Artist";
constexpr std::string_view kFewArtist = "Few Artist";
constexpr int kFewSongs = 20;

std::string json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Gives 9 songs in 10 the flood's artist and 20 others the few's, with the `sqlite3`
// shell, before the server starts; whether the shell did.
bool give_artists(const fs::path& db) {
  const std::string sql =
      "UPDATE _songs SET artist_name = '" + std::string(kFloodArtist) + "' WHERE id % 10 != 0; " +
      "UPDATE _songs SET artist_name = '" + std::string(kFewArtist) +
      "' WHERE id IN (SELECT id FROM _songs WHERE id % 10 = 0 LIMIT " + std::to_string(kFewSongs) +
      "); SELECT count(*) FROM _songs WHERE artist_name = '" + std::string(kFloodArtist) + "';";
  return run_sqlite3(db, sql) > 0;
}

// Another program's write: the `sqlite3` shell changes a title in the database file
// while the host's listing is current, and the host lists again. Whether the new title
// is in that listing (printed).
bool sqlite3_write_is_seen(ListingConsole& host, const fs::path& db) {
  const std::string title = "Changed by the sqlite3 shell";
  const bool written =
      host.ask("GET_ALL_SONGS", "null") > 0 &&
      run_sqlite3(db, "UPDATE _songs SET title = '" + title +
                          "' WHERE id = (SELECT min(id) FROM _songs); SELECT changes();") > 0;
  const bool seen = written && host.ask("GET_ALL_SONGS", "null") > 0 &&
                    host.reply().find(title) != std::string_view::npos;
  std::printf("a title changed by the sqlite3 shell in the database file: %s\n",
              !written ? "the shell's write FAILED"
              : seen   ? "in the host's next listing"
                       : "NOT in the host's next listing");
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = KOVIRA_SERVER_PATH;
  int sessions = 0, requests = 0, hold = 0, after = 30, runs = 5, addresses = 0, read_kib = -1,
      unasked = 0;
  double tv_mbps = 0;
  bool cycle = false, first_minute = false, artist_flood = false;
  std::size_t songs = 100'000;
  std::optional<std::string> from;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--sessions" && more) sessions = std::max(1, std::atoi(argv[++i]));
    else if (a == "--requests" && more) requests = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hold" && more) hold = std::max(1, std::atoi(argv[++i]));
    else if (a == "--after" && more) after = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && more) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--songs" && more) songs = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--from" && more) from = argv[++i];
    else if (a == "--addresses" && more) addresses = std::max(1, std::atoi(argv[++i]));
    else if (a == "--read" && more) read_kib = std::max(0, std::atoi(argv[++i]));
    else if (a == "--unasked" && more) unasked = std::max(0, std::atoi(argv[++i]));
    else if (a == "--tv" && more) tv_mbps = std::max(0.0, std::atof(argv[++i]));
    else if (a == "--cycle") cycle = true;
    else if (a == "--first-minute") first_minute = true;
    else if (a == "--artist-flood") artist_flood = true;
    else if (a == "--timeline") timeline = true;
    else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else program = a;
  }
  if (addresses == 0 && (unasked > 0 || cycle || tv_mbps > 0 || artist_flood)) {
    std::fprintf(stderr, "--unasked, --cycle, --tv and --artist-flood need other machines "
                         "(--addresses N)\n");
    return 2;
  }
  unasked = std::min(unasked, addresses);
  if (!from) from = network_address();
  if (!from) {
    std::fprintf(stderr,
                 "this machine has no IPv4 address but loopback: the attacker needs one for the "
                 "server to take it for another machine (name one with --from ADDRESS)\n");
    return 2;
  }
  // One machine: 16 sessions x 4 listings, reading nothing; many: 3 x 1 each, read;
  // cycling: 1 each, read by nobody.
  if (sessions == 0) sessions = cycle ? 1 : addresses ? 3 : 16;
  if (requests == 0) requests = addresses ? 1 : 4;
  if (read_kib < 0) read_kib = addresses && !cycle ? 256 : 0;
  if (hold == 0) hold = tv_mbps > 0 ? 90 : 20;
  const int machines = std::max(addresses, 1);
  // With many, the address after the attackers' is the honest device's, and the TV's
  // after it.
  const int tv = tv_mbps > 0 ? 1 : 0;
  std::vector<std::string> attackers =
      machine_addresses(*from, machines + (addresses > 0 ? 1 : 0) + tv);
  if (attackers.empty()) return 2;
  std::string honest, tv_at;
  if (tv) {
    tv_at = attackers.back();
    attackers.pop_back();
  }
  if (addresses > 0) {
    honest = attackers.back();
    attackers.pop_back();
  }
  const auto kind_of = [&](std::size_t attacker) {
    if (artist_flood) return std::string_view("GET_ALL_SONGS_BY_ARTIST_NAME");
    return attacker + static_cast<std::size_t>(unasked) >= attackers.size() ? kUnaskedKind
                                                                           : std::string_view("GET_ALL_SONGS");
  };
  const std::string flood_payload = artist_flood ? json_text(kFloodArtist) : "null";
  // What the honest device asks for.
  const std::string_view device_kind =
      artist_flood ? std::string_view("GET_ALL_SONGS_BY_ARTIST_NAME") : "GET_ALL_SONGS";
  const std::string device_payload = artist_flood ? json_text(kFewArtist) : "null";
  // Absolute: the server is started in its data folder.
  program = fs::absolute(program).string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / ("kovira-flood-bench-" + std::to_string(::getpid()));
  const fs::path stored = folder / "stored";
  fs::create_directories(stored);
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  if (!fill_library(program, stored, songs)) {
    std::fprintf(stderr, "could not store the %zu songs (see %s)\n", songs,
                 (stored / "server.log").c_str());
    return 1;
  }
  const fs::path db = stored / "zdevdb-4";
  const std::string sql = shell_sql(kovira::db::DbRequest{kovira::db::DbRequest::GetAllSongs{}});
  if (artist_flood && !give_artists(db)) {
    std::fprintf(stderr, "the sqlite3 shell could not give the songs their artists\n");
    cleanup();
    return 1;
  }
  const std::string device_sql =
      artist_flood ? shell_sql(kovira::db::DbRequest{kovira::db::DbRequest::GetAllSongsByArtistName{
                         std::string(kFewArtist)}})
                   : sql;
  int starts = 0;

  std::printf("listing flood: %zu songs; the attacker at %d address(es) from %s, each %d sessions x "
              "%d listing(s) (%s), %s, closed after %d s; memory until %d s after the close\n",
              songs, machines, from->c_str(), sessions, requests,
              artist_flood ? "GET_ALL_SONGS_BY_ARTIST_NAME of the artist 9 songs in 10 are given"
              : unasked > 0 ? (std::to_string(unasked) + " of them " + std::string(kUnaskedKind) +
                               ", the others GET_ALL_SONGS")
                                  .c_str()
                            : "GET_ALL_SONGS",
              cycle ? "each session closed 3 s after its reply's first bytes and asked again"
                    : ("reading " + std::to_string(read_kib) + " KiB/s of each").c_str(),
              hold, after);
  if (tv) std::printf("a TV at %s reads its listing at %.2f MB/s\n", tv_at.c_str(), tv_mbps);
  if (first_minute)
    std::printf("a server in its first minute: a fresh data folder each start, no listing made "
                "before the attack\n");
  std::printf("uptime: %s\n", uptime_text().c_str());

  // The honest device's first listing on idle servers of their own, each start beside
  // the floor; in a warm server's run, on the attacked server before the attack.
  Timings device_idle;
  const auto time_device = [&](std::uint16_t port) {
    const Listed l = device_listing(honest, port, 120, device_kind, device_payload);
    const auto t0 = Clock::now();
    const std::size_t floor = run_sqlite3(db, device_sql);
    device_idle.floor_ms.push_back(ms_since(t0));
    if (!l.ok || !floor) device_idle.failed = true;
    device_idle.server_ms.push_back(l.ms);
    device_idle.reply = std::max(device_idle.reply, l.bytes);
  };
  if (first_minute && addresses > 0) {
    for (int r = 0; r < runs && !device_idle.failed; ++r) {
      const fs::path at = fresh_folder(stored, folder, ++starts);
      const Server idle_server = spawn_server(program, at, {"--localnet"});
      ListingConsole up;
      if (idle_server.pid != 0 && up.open(idle_server.port)) time_device(idle_server.port);
      else device_idle.failed = true;
      stop_server(idle_server);
      std::error_code ec;
      fs::remove_all(at, ec);
    }
    if (device_idle.failed) {
      std::fprintf(stderr, "the honest device's listing failed on an idle server\n");
      cleanup();
      return 1;
    }
  }

  const fs::path data = first_minute ? fresh_folder(stored, folder, ++starts) : stored;
  const fs::path log_file = data / "server.log";
  const Server s = spawn_server(program, data, {"--localnet"});
  ListingConsole host;
  if (s.pid == 0 || !host.open(s.port)) {
    std::fprintf(stderr, "the server did not start (see %s)\n", log_file.c_str());
    stop_server(s);
    return 1;
  }
  int failed = 0;
  Timings quiet;
  double idle = 0, idle_listed = 0;
  if (first_minute) {
    idle = idle_listed = rss_mib(s.pid);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = rss_mib(s.pid);
    // The host on the idle server; one untimed round of each warms the caches.
    if (host.ask("GET_ALL_SONGS", "null") == 0 || run_sqlite3(db, sql) == 0) {
      std::fprintf(stderr, "the host's listing failed on the idle server\n");
      stop_server(s);
      cleanup();
      return 1;
    }
    int left = runs;
    quiet = time_host(host, db, sql, [&] { return --left > 0; });
    if (addresses > 0)
      for (int r = 0; r < runs && !device_idle.failed; ++r) time_device(s.port);
    if (!sqlite3_write_is_seen(host, db)) ++failed;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_listed = rss_mib(s.pid);
  }

  std::map<std::string, int> asked;  // listings asked during the attack, by kind
  std::vector<int> open;
  std::vector<std::string_view> open_kinds;
  std::vector<std::string> cookies;
  for (std::size_t m = 0; m < attackers.size(); ++m) {
    const std::string& at = attackers[m];
    const std::string cookie = log_in(at, s.port);
    if (cookie.empty()) {
      std::fprintf(stderr, "the attacker could not log in from %s (see %s)\n", at.c_str(),
                   log_file.c_str());
      stop_server(s);
      cleanup();
      return 1;
    }
    cookies.push_back(cookie);
    if (cycle) continue;
    for (int i = 0; i < sessions; ++i) {
      const int fd = open_session(at, s.port, cookie);
      if (fd < 0) {
        std::fprintf(stderr, "session %d of the attacker at %s was refused\n", i + 1, at.c_str());
        ++failed;
        continue;
      }
      open.push_back(fd);
      open_kinds.push_back(kind_of(m));
    }
  }

  // The samples, from the first request on.
  const std::uintmax_t log_from = file_size_or_0(log_file);
  RssSampler sampler(s.pid);
  const auto t0 = sampler.t0();
  const auto close_at = t0 + std::chrono::seconds(hold);
  int sent = 0;
  for (std::size_t i = 0; i < open.size(); ++i)
    for (int r = 0; r < requests; ++r)
      if (send_all(open[i], client_frame(list_request("f" + std::to_string(i) + "-" + std::to_string(r),
                                                      open_kinds[i], flood_payload)))) {
        ++sent;
        ++asked[std::string(open_kinds[i])];
      }
  std::atomic<bool> stop_reading{false};
  std::vector<std::thread> readers;
  if (read_kib > 0)
    for (const int fd : open)
      readers.emplace_back(read_slowly, fd, static_cast<std::size_t>(read_kib) * 1024,
                           std::cref(stop_reading));
  std::vector<std::atomic<int>> cycled(attackers.size());
  std::atomic<int> cycle_refused{0};
  if (cycle)
    for (std::size_t m = 0; m < attackers.size(); ++m)
      for (int i = 0; i < sessions; ++i)
        readers.emplace_back([&, m] {
          cycle_sessions(attackers[m], s.port, cookies[m], kind_of(m), close_at, cycled[m],
                         cycle_refused);
        });
  // The honest device comes 4 s into the attack, once the attackers' listings hold
  // the room, and waits for its listing until the end of the run.
  Listed honest_run;
  std::thread honest_thread;
  if (addresses > 0) {
    honest_thread = std::thread([&] {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(4));
      honest_run = device_listing(honest, s.port, hold + after, device_kind, device_payload);
    });
  }
  // The TV comes then too, and tries until its listing would have taken three times
  // its time at its rate, or the run's end if that is later.
  TvRun tv_run;
  std::thread tv_thread;
  const std::size_t tv_rate = static_cast<std::size_t>(tv_mbps * 1e6);
  if (tv) {
    const double expected = device_idle.reply > 0 ? static_cast<double>(device_idle.reply) / tv_rate
                                                  : static_cast<double>(quiet.reply) / tv_rate;
    const auto give_up = std::max(close_at + std::chrono::seconds(after),
                                  t0 + std::chrono::seconds(4) +
                                      std::chrono::milliseconds(static_cast<long>(3000 * expected)));
    tv_thread = std::thread([&, give_up] {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(4));
      tv_run = tv_listing(tv_at, s.port, tv_rate, give_up);
    });
  }
  // The host asks until the close (not in a first minute); a listing that has not come
  // by then is waited for.
  Timings loaded;
  std::atomic<bool> host_done{first_minute};
  std::thread host_thread;
  if (!first_minute)
    host_thread = std::thread([&] {
      loaded = time_host(host, db, sql, [&] { return Clock::now() < close_at; });
      host_done = true;
    });
  std::this_thread::sleep_until(close_at);
  const double closed_at = sampler.seconds();
  stop_reading = true;
  for (auto& t : readers) t.join();
  for (const int fd : open) ::close(fd);
  // The TV reads on past the close; the memory is looked at once it is through too.
  if (tv_thread.joinable()) tv_thread.join();
  const double quiet_from = std::max(closed_at, sampler.seconds());
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<long>(1000 * (quiet_from + after))));
  const double end_rss = rss_mib(s.pid);
  const double end_at = sampler.seconds();
  sampler.stop();
  // A host listing that has not come two minutes later is not coming: the server's stop
  // ends the wait.
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (!host_done.load() && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (honest_thread.joinable()) honest_thread.join();
  const std::uintmax_t log_to = file_size_or_0(log_file);
  // A listing on the server the attacker has left, as a check that it still answers.
  const bool answers = host_done.load() && host.ask("GET_ALL_SONGS", "null") > 0;
  stop_server(s);
  if (host_thread.joinable()) host_thread.join();
  for (std::size_t m = 0; m < attackers.size(); ++m) asked[std::string(kind_of(m))] += cycled[m];
  asked["GET_ALL_SONGS"] += static_cast<int>(loaded.server_ms.size()) + tv_run.asks;
  asked[std::string(device_kind)] += addresses > 0;
  int stalled = 0, gave_way = 0;
  {
    std::ifstream log(log_file);
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("stopped reading its replies") != std::string::npos) ++stalled;
      if (line.find(" gives way") != std::string::npos) ++gave_way;
    }
  }
  std::map<std::string, int> built = listings_built(log_file, log_from, log_to);
  // The artist flood asks two keys of one kind: the device's small search is built too.
  if (artist_flood && built[std::string(device_kind)] > 0) --built[std::string(device_kind)];

  int asks_sent = sent;
  for (const auto& c : cycled) asks_sent += c;
  std::printf("attack: %d of %d sessions open%s, %d listings asked; the server dropped %d "
              "session(s) as stalled and %d that gave way to a machine waiting for room; it %s "
              "after\n",
              cycle ? static_cast<int>(attackers.size()) * sessions : static_cast<int>(open.size()),
              sessions * machines,
              cycle ? (" at a time, " + std::to_string(cycle_refused.load()) + " refused").c_str() : "",
              asks_sent, stalled, gave_way,
              answers ? "still answers the host" : "DID NOT answer the host");
  const std::vector<RssSampler::Sample> samples = sampler.samples(0, end_at);
  if (timeline) {
    for (const auto& x : samples) std::printf("  %6.1f s %8.1f MiB\n", x.seconds, x.rss_mib);
  } else {
    std::printf("  RSS every 5 s (MiB):");
    double mark = 0;
    for (const auto& x : samples)
      if (x.seconds >= mark) {
        std::printf(" %.0f", x.rss_mib);
        mark += 5;
      }
    std::printf("\n");
  }
  const RssSampler::Sample peak = sampler.peak(0, end_at);
  std::printf("memory: idle %.0f MiB (after the idle listings %.0f), peak %.0f MiB at %.1f s "
              "(close at %.1f s), %.0f MiB %.0f s after the close%s (%+.0f MiB against idle)\n",
              idle, idle_listed, peak.rss_mib, peak.seconds, closed_at, end_rss,
              end_at - quiet_from, tv ? " and the TV's end" : "", end_rss - idle);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const auto slowest = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  double slower = 0;
  if (!first_minute) {
    std::printf("host's GET_ALL_SONGS (loopback), each beside sqlite3 -json of its SELECT:\n");
    print_timings("on the idle server", quiet);
    print_timings("during the attack", loaded);
    // Every listing of the host counts: the slowest during the attack against the idle median.
    slower = ratio(slowest(loaded.server_ms), median(quiet.server_ms));
    std::printf("  during the attack / idle: slowest %.2f, median %.2f (the floor's: %.2f, %.2f)\n",
                slower, ratio(median(loaded.server_ms), median(quiet.server_ms)),
                ratio(slowest(loaded.floor_ms), median(quiet.floor_ms)),
                ratio(median(loaded.floor_ms), median(quiet.floor_ms)));
  }
  const double device_median = median(device_idle.server_ms);
  double device_ratio = 0;
  if (addresses > 0) {
    std::printf("honest device at %s, from its login to its listing's end, beside sqlite3 -json "
                "of its SELECT:\n",
                honest.c_str());
    print_timings(first_minute ? "first listing, fresh starts" : "on the idle server", device_idle);
    device_ratio = ratio(honest_run.ms, device_median);
    if (honest_run.ok)
      std::printf("  during the attack: %.2f s, %.2f times its idle median (%.2f times the "
                  "floor's idle median)\n",
                  honest_run.ms / 1000, device_ratio, ratio(honest_run.ms, median(device_idle.floor_ms)));
    else
      std::printf("  during the attack: its listing DID NOT come\n");
  }
  const double tv_expected_ms = tv_rate > 0 ? 1000.0 * static_cast<double>(tv_run.bytes) / tv_rate : 0;
  if (tv) {
    if (tv_run.ok)
      std::printf("TV at %s (%.2f MB/s): %d ask(s), dropped %d time(s); its listing of %.1f MB "
                  "whole in %.1f s, %.2f times its size at its rate (%.1f s)\n",
                  tv_at.c_str(), tv_mbps, tv_run.asks, tv_run.drops,
                  static_cast<double>(tv_run.bytes) / 1e6, tv_run.ms / 1000,
                  ratio(tv_run.ms, tv_expected_ms), tv_expected_ms / 1000);
    else
      std::printf("TV at %s (%.2f MB/s): %d ask(s), dropped %d time(s); its listing DID NOT come "
                  "whole\n",
                  tv_at.c_str(), tv_mbps, tv_run.asks, tv_run.drops);
  }
  std::printf("listings built during the attack (the server's log) for those asked%s:\n",
              artist_flood ? ", the device's search not counted" : "");
  const bool built_once = print_builds(built, asked);
  std::printf("uptime: %s\n", uptime_text().c_str());
  const bool peak_ok = peak.rss_mib > 0 && peak.rss_mib <= 1024;
  const bool end_ok = end_rss > 0 && end_rss - idle <= 64;
  const bool host_ok = !loaded.failed && slower > 0 && slower <= 2;
  const auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("goals: peak at most 1024 MiB: %s; within 64 MiB of idle %d s after the close: %s",
              met(peak_ok), after, met(end_ok));
  if (!first_minute) std::printf("; every listing of the host at most 2x idle: %s", met(host_ok));
  if (addresses > 0 && !artist_flood)
    std::printf("; the honest device's listing within 3x its idle time and 30 s: %s",
                met(honest_run.ok && device_ratio <= 3 && honest_run.ms <= 30'000));
  if (artist_flood)
    std::printf("; the honest device's small search answered within 2 s: %s",
                met(honest_run.ok && honest_run.ms <= 2000));
  if (tv)
    std::printf("; the TV never dropped and whole within its size at its rate + 20 %%: %s",
                met(tv_run.ok && tv_run.drops == 0 && tv_run.ms <= 1.2 * tv_expected_ms));
  std::printf("; at most one build of each listing asked: %s\n",
              built.empty() ? "not known" : met(built_once));
  cleanup();
  return failed || quiet.failed || loaded.failed || !answers ||
                 (addresses > 0 && (!honest_run.ok || device_idle.failed)) || (tv && !tv_run.ok)
             ? 1
             : 0;
}
