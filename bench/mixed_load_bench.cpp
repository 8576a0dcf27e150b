// The host's whole load at once, to see that no request fails for want of a database
// connection and that nothing of the host's waits long behind the rest: the real
// kovira-server listens on every address (--localnet) on a fresh data folder with a
// stored library, and for --seconds (120 by default)
// - the host console (loopback) scans a generated media folder, clears it and scans it
//   again, back to back;
// - another console edits random songs of the library, 500 to a round, back to back
//   (UPDATE_STORED_SONG); with --edit-bursts instead the host's edits come in bursts:
//   every 5 s, 20 UPDATE_SONGS of 500 songs each sent at once on a console of their own;
// - 4 host consoles ask for the whole library (GET_ALL_SONGS) back to back; the first
//   one's listings alternate with the floor, `sqlite3 -json` of the same SELECT on the
//   same file;
// - one machine of the network (--from, by default the first IPv4 address of this
//   machine that is not loopback) logs in with the passcode and asks for the whole
//   library back to back on its WebSocket, and asks /mediainfo of a random song once a
//   second;
// - with --addresses N, N other machines: the N addresses from --from on (each must be
//   this machine's, `ip addr add ADDRESS/24 dev IFACE`; the machine above is then the
//   next address) each log in, open 2 sessions and ask 2 whole listings on each, reading
//   nothing; every 30 s (the server drops a page that reads nothing sooner) they close
//   them and do it again.
// Before the load, the host's listings on the idle server (--runs, beside the floor).
// At the end: each scan's songs processed of those found, as the server reports them;
// the requests and replies of each part, the error replies and those naming "Failed to
// get pool", and the same counted in the server's log; the edits answered and those
// applied, read back from the database after the server's stop (each edited song holds
// the title of its last edit); the /mediainfo answers by status and the slowest; the
// host's listings, idle and under the load; the server's memory (idle, the peak, and
// --after seconds after the load); the listings the server built (its log's lines that
// say "listing built" and the listing's tag) beside those asked. Goals: no "Failed to
// get pool", in the log or in any reply; every edit answered and applied; every
// /mediainfo answered, the slowest within 2 s; every listing of the host within 3 times
// its idle median; every scan complete; the peak within 1 GiB and back within 64 MiB of
// idle --after seconds after.
//
// --edit-flood: instead of the load above, the host's own edits beside other machines'
// pages that edit without waiting for the answers: the host edits 20 songs (UPDATE_SONGS)
// once a second and scans the generated folder back to back, alone for --seconds, then
// as long again beside 2 pages on each of the --addresses machines, each page sending
// UPDATE_SONGS of 500 random songs every 0.5 s without waiting (each writer edits songs
// of its own, so that every edit can be read back). Before them, the host's edit of 500
// songs on the idle server beside the floor, the sqlite3 shell applying the same
// updates in one transaction (--runs times, alternated). Prints the host's edits (p50,
// max) alone and beside the flood, the pages' edits sent and answered, the edits
// applied, the scans, and the peak memory of both against each other. Goals: beside
// the flood the host's edits p50 <= 0.5 s and max <= 2 s; the peak within 256 MiB of
// the host's own; every edit answered and applied; every scan complete; the edit of
// 500 songs within 3 times its floor.
//
// --churn N: the load runs for as long again with session churn from its start: N
// sessions from 8 machines (--churn-addresses; the addresses after the other
// machines', before the machine of the network), opened by 8 threads a machine as fast
// as the server takes them (--churn-rate R: R a second), each asking for the whole
// library and leaving within 0.3 s, reading nothing; none after the load's end. The
// host's listings (and the floor's, the machine's, /mediainfo) are printed without the
// churn, those that began and ended before it, and beside it, those that began while
// it lasted. Goal: the host's median beside the churn within 2 times its median
// without it.
//
//   kovira_bench_mixed_load [path/to/kovira-server] [--seconds N] [--songs N]
//                           [--files PAIRS] [--from ADDRESS] [--stalled N]
//                           [--edit-bursts] [--edit-flood] [--addresses N] [--runs N] [--churn N]
//                           [--churn-addresses N] [--churn-rate R] [--after SECONDS]
//
// Defaults: 120 s, 100,000 stored songs, a folder of 4,000 MP3+CD+G pairs and 100 zips
// (8,100 files), 5 idle listings.
// --stalled N: the machine of the network also opens N sessions at the start that each
// ask for the whole library 4 times at once and then read nothing (as the listing flood
// bench's attacker does), kept open to the end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan_client.hpp"
#include "listing_bench.hpp"
#include "ws_load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira::bench;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoolFailure = "Failed to get pool";

// Whether the reply that starts so is a query's result and no failure.
bool answered(std::string_view start) {
  return start.find("\"QUERY_RESULT\"") != std::string_view::npos &&
         start.find("\"FAILURE\"") == std::string_view::npos;
}

// The requests of one part of the load and what their replies were.
struct Tally {
  std::atomic<int> asked{0};
  std::atomic<int> failed{0};      // no reply, or an error reply
  std::atomic<int> unanswered{0};  // of those, no reply
  std::atomic<int> pool{0};        // replies that name the pool

  // `start`: the start of the reply, empty when none came.
  void count(std::string_view start) {
    ++asked;
    if (!answered(start)) ++failed;
    if (start.empty()) ++unanswered;
    if (start.find(kPoolFailure) != std::string_view::npos) ++pool;
  }
  void print(const char* what) const {
    std::printf("  %-34s %6d request(s), %4d error repl(ies) or none (%d none), %4d naming \"%s\"\n",
                what, asked.load(), failed.load(), unanswered.load(), pool.load(),
                std::string(kPoolFailure).c_str());
  }
};

// The edits sent: each sets its songs' title to "Edited title <number>", the numbers
// rising in the order they are sent.
struct Edits {
  struct Edit {
    int number;
    std::vector<std::size_t> songs;
  };
  std::mutex mutex;
  std::vector<Edit> sent;
  std::vector<double> answer_ms;  // of those answered, from the sending to the reply
  int next = 0;

  int add(std::vector<std::size_t> songs) {
    std::lock_guard lock(mutex);
    sent.push_back({++next, std::move(songs)});
    return next;
  }
  void answered(double ms) {
    std::lock_guard lock(mutex);
    answer_ms.push_back(ms);
  }
};

std::string edited_title(int number) { return "Edited title " + std::to_string(number); }

// The edits whose every song holds its title or a later edit's, read from the database
// file once the server has stopped.
int edits_applied(const fs::path& db, const Edits& edits) {
  std::map<std::size_t, int> holds;  // song id -> the number in its title
  const std::string cmd = "sqlite3 -separator '|' '" + db.string() +
                          "' \"SELECT id, title FROM _songs WHERE title LIKE 'Edited title %'\"";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      const std::string text = line;
      const auto bar = text.find('|');
      if (bar == std::string::npos) continue;
      holds[std::strtoull(text.c_str(), nullptr, 10)] =
          std::atoi(text.c_str() + bar + 1 + edited_title(0).size() - 1);
    }
    ::pclose(p);
  }
  int applied = 0;
  for (const Edits::Edit& e : edits.sent) {
    bool all = true;
    for (const std::size_t song : e.songs) {
      const auto at = holds.find(song);
      all = all && at != holds.end() && at->second >= e.number;
    }
    applied += all;
  }
  return applied;
}

struct ScanResult {
  std::uint64_t found = 0, processed = 0;
  double seconds = 0;
  std::string end;  // the scan's closing message
};

// Scans `folder` again and again (scan, clear, scan) until `end`, noting each scan's
// report, and counting the error messages the host console is sent meanwhile.
void scan_back_to_back(std::uint16_t port, const fs::path& folder, Clock::time_point end,
                       std::vector<ScanResult>& results, std::vector<std::string>& errors) {
  Console c;
  if (!c.open(port)) {
    errors.push_back("the scanning console could not connect");
    return;
  }
  const std::string done = "Scan Complete " + folder.string();
  const std::string failed = "Scan failed " + folder.string();
  while (Clock::now() < end) {
    if (!c.send(scan_request(folder, "SCAN_DIR"))) break;
    const auto t0 = Clock::now();
    ScanResult r;
    // A scan already running when the time is up is waited for.
    while (const auto in = c.next(Clock::now() + std::chrono::seconds(300))) {
      const auto frame = nlohmann::json::parse(*in, nullptr, false);
      if (!frame.is_object()) continue;
      const auto& action = frame.contains("action") ? frame["action"] : nlohmann::json();
      if (!action.is_object()) continue;
      const std::string type = action.value("type", "");
      const auto& payload = action.contains("payload") ? action["payload"] : nlohmann::json();
      if (type == "SCAN_UPDATE" && payload.is_object() && payload.value("path", "") == folder.string()) {
        r.found = payload.value("total", r.found);
        r.processed = payload.value("processed", r.processed);
      } else if (type == "FLASH_MESSAGE" && payload.is_object()) {
        const std::string message = payload.value("message", "");
        if (message.rfind(done, 0) == 0 || message.rfind(failed, 0) == 0) {
          r.end = message;
          break;
        }
        const std::string status = payload.value("status", "");
        if (status != "Info" && status != "Success") errors.push_back(message);
      } else if (in->find(kPoolFailure) != std::string_view::npos) {
        errors.push_back(std::string(in->substr(0, 200)));
      }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    results.push_back(r);
    if (r.end.empty()) break;  // the scan never ended
    if (Clock::now() >= end) break;
    c.send(scan_request(folder, "CLEAR_SCAN_DIR"));
    // The clear is answered by a broadcast of the scans' state; a short pause will do.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Edits random songs of the first `songs`, 500 to a round, back to back until `end`.
void edit_back_to_back(std::uint16_t port, std::size_t songs, Clock::time_point end,
                       Tally& tally, Edits& edits, int& rounds) {
  ListingConsole c;
  if (!c.open(port)) return;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(1, songs);
  for (int edit = 0; Clock::now() < end; ++edit) {
    if (edit % 500 == 0) ++rounds;
    const std::size_t song = pick(random);
    const int number = edits.add({song});
    const std::string payload = R"({"id":)" + std::to_string(song) + R"(,"title":")" +
                                edited_title(number) + "\"}";
    const auto t0 = Clock::now();
    c.ask("UPDATE_STORED_SONG", payload);
    tally.count(c.reply_start());
    if (answered(c.reply_start())) edits.answered(ms_since(t0));
  }
}

// The payload of UPDATE_SONGS of `ids`, each song given the title of edit `number`.
std::string update_songs_payload(const std::vector<std::size_t>& ids, int number) {
  std::string payload = "[";
  for (const std::size_t id : ids) {
    if (payload.size() > 1) payload += ',';
    payload += R"({"id":)" + std::to_string(id) + R"(,"artist":"Artist )" +
               std::to_string((id - 1) / 12) + R"(","title":")" + edited_title(number) +
               R"(","album":"","year":"","track":"","genre":""})";
  }
  return payload + ']';
}

std::string update_songs_request(const std::string& cmi, const std::vector<std::size_t>& ids,
                                 int number) {
  return R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":"UPDATE_SONGS","payload":)" +
         update_songs_payload(ids, number) + R"(},"page":null})";
}

constexpr int kBurstEdits = 20;
constexpr std::size_t kBurstSongs = 500;
constexpr auto kBurstEvery = std::chrono::seconds(5);
constexpr auto kEditWait = std::chrono::seconds(60);

// One burst of the host's edits: on a console of its own, `kBurstEdits` UPDATE_SONGS of
// `kBurstSongs` songs each, sent at once, the songs of the burst all different and
// following those of the burst before; then their replies, each waited for at most
// `kEditWait` from the sending.
void edit_burst(std::uint16_t port, std::size_t songs, int burst, Tally& tally, Edits& edits) {
  const int fd = connect_loopback(port);
  if (fd < 0 || !upgrade(fd, "127.0.0.1", port, "")) {
    if (fd >= 0) ::close(fd);
    for (int e = 0; e < kBurstEdits; ++e) tally.count({});
    return;
  }
  std::map<std::string, Clock::time_point> waiting;  // by message id, when it was sent
  std::string frames;
  for (int e = 0; e < kBurstEdits; ++e) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < kBurstSongs; ++i)
      ids.push_back(1 + (static_cast<std::size_t>(burst * kBurstEdits + e) * kBurstSongs + i) % songs);
    const int number = edits.add(ids);
    const std::string cmi = "burst-" + std::to_string(number);
    frames += client_frame(update_songs_request(cmi, ids, number));
    waiting[cmi] = Clock::now();
  }
  const bool sent = send_all(fd, frames);
  const auto give_up = Clock::now() + kEditWait;
  bool first = true, fin = false;
  std::string payload;
  while (sent && !waiting.empty()) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    if (!read_frame(fd, fin, payload)) break;
    if (first) {
      const auto at = waiting.find(reply_cmi(payload));
      if (at != waiting.end()) {
        const std::string_view start = std::string_view(payload).substr(0, 256);
        tally.count(start);
        if (answered(start)) edits.answered(ms_since(at->second));
        waiting.erase(at);
      }
    }
    first = fin;
  }
  for (std::size_t e = 0; e < waiting.size(); ++e) tally.count({});
  ::close(fd);
}

// The host's edits in bursts, one every `kBurstEvery` until `end`; each burst's replies
// are waited for after `end` too.
void edit_in_bursts(std::uint16_t port, std::size_t songs, Clock::time_point end, Tally& tally,
                    Edits& edits, int& bursts) {
  std::vector<std::thread> sent;
  for (auto next = Clock::now(); next < end; next += kBurstEvery) {
    std::this_thread::sleep_until(next);
    sent.emplace_back(edit_burst, port, songs, bursts++, std::ref(tally), std::ref(edits));
  }
  for (auto& t : sent) t.join();
}

// A request's time, from its sending, and when it was sent.
struct Timed {
  Clock::time_point at;
  double ms;
  Clock::time_point end() const {
    return at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }
};

// Those of `all` that began at `from` or later and ended before `to`; with
// `ended_anywhere`, those that began in that time, whenever they ended.
std::vector<double> within(const std::vector<Timed>& all, Clock::time_point from,
                           Clock::time_point to, bool ended_anywhere = false) {
  std::vector<double> out;
  for (const Timed& t : all)
    if (t.at >= from && (ended_anywhere ? t.at < to : t.end() <= to)) out.push_back(t.ms);
  return out;
}

// The time of every listing of the host's under the load, and of the floor beside
// the first console's.
struct HostListings {
  std::mutex mutex;
  std::vector<Timed> ms, floor_ms;
  void add(Clock::time_point at, double ms_taken) {
    std::lock_guard lock(mutex);
    ms.push_back({at, ms_taken});
  }
  void add_floor(Clock::time_point at, double ms_taken) {
    std::lock_guard lock(mutex);
    floor_ms.push_back({at, ms_taken});
  }
  std::vector<double> all() {
    std::lock_guard lock(mutex);
    return within(ms, Clock::time_point::min(), Clock::time_point::max());
  }
};

// The whole library, back to back until `end`; with `floor`, each listing beside
// sqlite3 -json of its SELECT.
void list_back_to_back(std::uint16_t port, Clock::time_point end, Tally& tally,
                       HostListings& times, Timings* floor, const fs::path& db,
                       const std::string& sql) {
  ListingConsole c;
  if (!c.open(port)) return;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    if (floor) {
      const Timings t = time_host(c, db, sql, [] { return false; });
      floor->server_ms.insert(floor->server_ms.end(), t.server_ms.begin(), t.server_ms.end());
      floor->floor_ms.insert(floor->floor_ms.end(), t.floor_ms.begin(), t.floor_ms.end());
      floor->reply = std::max(floor->reply, t.reply);
      floor->failed = floor->failed || t.failed;
      if (!t.server_ms.empty()) times.add(t0, t.server_ms.front());
      if (!t.floor_ms.empty()) {
        const auto floor_at = t0 + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(t.server_ms.front()));
        times.add_floor(floor_at, t.floor_ms.front());
      }
    } else {
      c.ask("GET_ALL_SONGS", "null");
      times.add(t0, ms_since(t0));
    }
    tally.count(c.reply_start());
  }
}

// Session churn: `count` sessions of the machines at `from` (each logged in, its cookie
// beside it), opened by 8 threads a machine, each session asking one whole listing and
// closing within 0.3 s of the asking, having read nothing. The n-th opens at `start` +
// n x `every`, or (`every` 0) as soon as a thread is free; none after `end`.
struct Churn {
  std::atomic<int> opened{0}, refused{0}, asked{0}, late{0};
  Clock::time_point ended;
};

void churn(const std::vector<std::string>& from, const std::vector<std::string>& cookies,
           std::uint16_t port, int count, Clock::time_point start, Clock::duration every,
           Clock::time_point end, Churn& out) {
  const int threads = 8 * static_cast<int>(from.size());
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  std::this_thread::sleep_until(start);
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      std::mt19937 random(100 + w);
      std::uniform_int_distribution<int> stay_ms(0, 300);
      for (int n = next++; n < count; n = next++) {
        const auto due = start + n * every;
        std::this_thread::sleep_until(due);
        if (Clock::now() >= end) return;
        // Behind its time by more than a second: the churn is slower than asked.
        if (Clock::now() - due > std::chrono::seconds(1)) ++out.late;
        const std::size_t m = static_cast<std::size_t>(n) % from.size();
        // A session refused (its machine holds as many connections as it may while the
        // server lets the last ones go) is opened again after a pause.
        int fd = open_session(from[m], port, cookies[m]);
        while (fd < 0 && Clock::now() < end) {
          ++out.refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          fd = open_session(from[m], port, cookies[m]);
        }
        if (fd < 0) return;
        ++out.opened;
        const auto asked = Clock::now();
        if (send_all(fd, client_frame(list_request("churn-" + std::to_string(n))))) ++out.asked;
        std::this_thread::sleep_until(asked + std::chrono::milliseconds(stay_ms(random)));
        ::close(fd);
      }
    });
  for (auto& t : workers) t.join();
  out.ended = Clock::now();
}

// Another machine of the network at `from`, until `end`: logs in, opens 2 sessions,
// asks 2 whole listings on each and reads nothing; closes them after 30 s (or once the
// server has closed both) and does it again.
struct Others {
  std::atomic<int> logins{0}, refused_logins{0}, sessions{0}, refused_sessions{0}, asked{0},
      closed_by_server{0};
};

void other_machine(const std::string& from, std::uint16_t port, Clock::time_point end,
                   Others& others) {
  const std::string cookie = log_in(from, port);
  ++(cookie.empty() ? others.refused_logins : others.logins);
  if (cookie.empty()) return;
  for (int round = 0; Clock::now() < end; ++round) {
    std::vector<pollfd> open;
    for (int i = 0; i < 2; ++i) {
      const int fd = open_session(from, port, cookie);
      ++(fd < 0 ? others.refused_sessions : others.sessions);
      if (fd < 0) continue;
      for (int r = 0; r < 2; ++r)
        if (send_all(fd, client_frame(list_request("other-" + std::to_string(round) + "-" +
                                                   std::to_string(i) + "-" + std::to_string(r)))))
          ++others.asked;
      open.push_back({fd, POLLRDHUP, 0});
    }
    const auto again = std::min(end, Clock::now() + std::chrono::seconds(30));
    std::size_t closed = 0;
    while (closed < open.size() && Clock::now() < again) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(again - Clock::now());
      if (::poll(open.data(), open.size(), static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
        continue;
      for (pollfd& p : open)
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          ++closed;
          ++others.closed_by_server;
          p.fd = -p.fd - 1;  // polled no more
        }
    }
    for (const pollfd& p : open) ::close(p.fd < 0 ? -p.fd - 1 : p.fd);
    if (open.empty()) std::this_thread::sleep_until(again);
  }
}

// The machine of the network: logs in, then asks for the whole library back to back;
// the time of each listing into `times`.
void lan_lists(const std::string& from, std::uint16_t port, const std::string& cookie,
               Clock::time_point end, Tally& tally, std::vector<Timed>& times) {
  const int fd = open_session(from, port, cookie);
  if (fd < 0) {
    tally.count({});
    return;
  }
  timeval wait{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string cmi = "lan-" + std::to_string(n);
    std::string start;
    const auto t0 = Clock::now();
    if (!send_all(fd, client_frame(list_request(cmi))) || !read_reply(fd, cmi, &start)) start.clear();
    else times.push_back({t0, ms_since(t0)});
    tally.count(start);
    if (start.empty()) break;
  }
  ::close(fd);
}

// One /mediainfo of `song` from the machine of the network: "STATUS kind" of the answer.
std::string media_info(const std::string& from, std::uint16_t port, const std::string& cookie,
                       std::size_t song) {
  const int fd = connect_from(from, port);
  if (fd < 0) return "no connection";
  const std::string body = R"({"playlistId":"list-1","playlistSongId":"ps","songIndex":"0",)"
                           R"("songId":")" + std::to_string(song) +
                           R"(","playerId":"lan","requestId":"r1"})";
  const std::string req = "POST /mediainfo/lan HTTP/1.1\r\nHost: " + from + ":" +
                          std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nCookie: " + cookie +
                          "\r\nConnection: close\r\n\r\n" + body;
  timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string in;
  if (send_all(fd, req)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) != 0) return "no answer";
  std::string out = in.substr(9, 3);
  const auto body_at = in.find("\r\n\r\n");
  const std::string answer = body_at == std::string::npos ? "" : in.substr(body_at + 4);
  if (answer.find(R"("kind":"found")") != std::string::npos) out += " found";
  else out += " " + answer.substr(0, 80);
  if (in.find(kPoolFailure) != std::string::npos) out += " (naming the pool)";
  return out;
}

// ---------------------------------------------------------------------------
// --edit-flood: the host's own edits beside other machines' pages that edit without
// waiting for the answers.

constexpr int kFloodPages = 2;
constexpr std::size_t kFloodSongs = 500;
constexpr auto kFloodEvery = std::chrono::milliseconds(500);
constexpr std::size_t kHostEditSongs = 20;
// How long the edits sent are waited for after the flood.
constexpr auto kFloodDrain = std::chrono::seconds(600);

// The songs one writer edits: a slice of the library of its own, so that each song's
// last title tells whether every edit of its writer was applied (one page's edits are
// applied in the order it sent them).
struct Slice {
  std::size_t first = 1, count = 1;
  std::vector<std::size_t> pick(std::mt19937& random, std::size_t n) const {
    std::vector<std::size_t> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = first + i;
    std::shuffle(all.begin(), all.end(), random);
    all.resize(std::min(n, count));
    return all;
  }
};

// What one side of the flood sent and got.
struct FloodTally {
  std::atomic<int> sent{0}, answered{0}, failed{0};
};

// One page of another machine at `from`: every kFloodEvery until `end` it sends
// UPDATE_SONGS of kFloodSongs songs of its slice without waiting for the answers (a
// send waits only while the server reads none of its messages); it reads the replies
// beside, until each edit sent has one or kFloodDrain after `end` has passed.
void flood_page(const std::string& from, const std::string& cookie, std::uint16_t port,
                Slice slice, int seed, Clock::time_point end, Edits& edits, FloodTally& tally) {
  const int fd = open_session(from, port, cookie);
  if (fd < 0) return;
  std::mutex mutex;
  std::set<std::string> waiting;
  std::atomic<bool> sending{true};
  std::thread reader([&] {
    const auto give_up = end + kFloodDrain;
    bool first = true, fin = false;
    std::string payload;
    while (Clock::now() < give_up) {
      {
        std::lock_guard lock(mutex);
        if (!sending && waiting.empty()) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (!read_frame(fd, fin, payload)) break;
      if (first) {
        std::lock_guard lock(mutex);
        if (waiting.erase(reply_cmi(payload)) > 0) {
          ++tally.answered;
          if (!answered(std::string_view(payload).substr(0, 256))) ++tally.failed;
        }
      }
      first = fin;
    }
    // Ends a send that waits still.
    ::shutdown(fd, SHUT_RDWR);
  });
  std::mt19937 random(static_cast<unsigned>(seed));
  for (auto next = Clock::now(); next < end; next += kFloodEvery) {
    std::this_thread::sleep_until(next);
    const std::vector<std::size_t> ids = slice.pick(random, kFloodSongs);
    const int number = edits.add(ids);
    const std::string cmi = "flood-" + std::to_string(number);
    {
      std::lock_guard lock(mutex);
      waiting.insert(cmi);
    }
    if (!send_all(fd, client_frame(update_songs_request(cmi, ids, number)))) break;
    ++tally.sent;
  }
  sending = false;
  reader.join();
  ::close(fd);
}

// The host's own edits: UPDATE_SONGS of kHostEditSongs songs of its slice, one a second
// until `end`, each waited for; their times into `ms`.
void host_edits(std::uint16_t port, Slice slice, Clock::time_point end, Edits& edits,
                FloodTally& tally, std::vector<double>& ms) {
  ListingConsole c;
  if (!c.open(port)) return;
  std::mt19937 random(3);
  for (auto next = Clock::now(); next < end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    const std::vector<std::size_t> ids = slice.pick(random, kHostEditSongs);
    const int number = edits.add(ids);
    const auto t0 = Clock::now();
    ++tally.sent;
    c.ask("UPDATE_SONGS", update_songs_payload(ids, number));
    tally.answered += !c.reply_start().empty();
    if (!answered(c.reply_start())) {
      ++tally.failed;
      continue;
    }
    ms.push_back(ms_since(t0));
  }
}

// The host's edit of 500 songs on the idle server against the floor, the sqlite3 shell
// applying the same 500 updates in one transaction, alternated `runs` times; the
// medians in milliseconds.
std::pair<double, double> edit_against_floor(ListingConsole& host, const fs::path& db, Slice slice,
                                             int runs) {
  std::vector<double> server_ms, floor_ms;
  std::mt19937 random(5);
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    host.ask("UPDATE_SONGS", update_songs_payload(slice.pick(random, kFloodSongs), -r - 1));
    if (!answered(host.reply_start())) return {0, 0};
    server_ms.push_back(ms_since(t0));
    const fs::path script = db.parent_path() / "floor-edit.sql";
    {
      std::ofstream out(script);
      out << "BEGIN;\n";
      for (const std::size_t id : slice.pick(random, kFloodSongs))
        out << "UPDATE _songs SET artist_name = 'Artist " << (id - 1) / 12 << "', title = 'Floor "
            << r << "', album = '', year = '', track = '', genre = '' WHERE id = " << id << ";\n";
      out << "COMMIT;\n";
    }
    t0 = Clock::now();
    const std::string cmd = "sqlite3 -cmd '.timeout 10000' '" + db.string() + "' < '" +
                            script.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return {0, 0};
    floor_ms.push_back(ms_since(t0));
  }
  return {median(server_ms), median(floor_ms)};
}

// The edit flood: first the host's own load alone for `seconds` (its edits one a second
// and the media folder scanned back to back), then the same beside kFloodPages pages on
// each of `machines` flooding edits, for as long; then every edit sent is waited for.
// Prints the host's edits, the memory of both, the pages' edits and the scans, and the
// edit of 500 songs on the idle server against the sqlite3 shell. Goals: under the
// flood the host's edits p50 <= 0.5 s, max <= 2 s; the peak within 256 MiB of the
// host's own; every edit answered and applied; every scan complete.
int edit_flood(const Server& s, const fs::path& folder, const fs::path& media, std::size_t songs,
               const std::vector<std::string>& machines, int seconds, int runs) {
  const fs::path db = folder / "zdevdb-4";
  const int writers = static_cast<int>(machines.size()) * kFloodPages + 1;
  const std::size_t per = songs / static_cast<std::size_t>(writers);
  if (per < kFloodSongs) {
    std::fprintf(stderr, "%zu songs give %d writers fewer than %zu each\n", songs, writers,
                 kFloodSongs);
    stop_server(s);
    return 2;
  }
  const auto slice = [&](int w) { return Slice{1 + static_cast<std::size_t>(w) * per, per}; };
  std::vector<std::string> cookies;
  for (const std::string& at : machines) {
    cookies.push_back(log_in(at, s.port));
    if (cookies.back().empty()) {
      std::fprintf(stderr, "the machine at %s could not log in\n", at.c_str());
      stop_server(s);
      return 1;
    }
  }
  std::printf("edit flood: %zu stored songs; the host edits %zu songs once a second and scans a "
              "folder back to back, alone for %d s, then beside %zu machines x %d pages each "
              "sending UPDATE_SONGS of %zu songs every %lld ms without waiting, for %d s\n",
              songs, kHostEditSongs, seconds, machines.size(), kFloodPages, kFloodSongs,
              static_cast<long long>(kFloodEvery.count()), seconds);
  std::printf("uptime: %s\n", uptime_text().c_str());
  ListingConsole probe;
  const auto [edit_ms, floor_ms] =
      probe.open(s.port) ? edit_against_floor(probe, db, slice(0), runs) : std::pair(0.0, 0.0);
  if (edit_ms <= 0 || floor_ms <= 0) {
    std::fprintf(stderr, "the idle edit or its floor failed\n");
    stop_server(s);
    return 1;
  }
  std::printf("an edit of %zu songs on the idle server: median %.1f ms; sqlite3 shell, the same "
              "updates in one transaction: %.1f ms; ratio %.2f (goal <= 3)\n",
              kFloodSongs, edit_ms, floor_ms, edit_ms / floor_ms);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_rss = rss_mib(s.pid);

  Edits edits;
  struct Phase {
    std::vector<double> host_ms;
    FloodTally host, pages;
    std::vector<ScanResult> scans;
    std::vector<std::string> scan_errors;
    RssSampler::Sample peak{0, 0};
    double seconds = 0;
  };
  const auto run = [&](Phase& p, bool flood) {
    RssSampler sampler(s.pid);
    const auto end = sampler.t0() + std::chrono::seconds(seconds);
    std::vector<std::thread> load;
    load.emplace_back([&] { scan_back_to_back(s.port, media, end, p.scans, p.scan_errors); });
    load.emplace_back([&] { host_edits(s.port, slice(0), end, edits, p.host, p.host_ms); });
    if (flood)
      for (std::size_t m = 0; m < machines.size(); ++m)
        for (int page = 0; page < kFloodPages; ++page) {
          const int w = 1 + static_cast<int>(m) * kFloodPages + page;
          load.emplace_back([&, m, w] {
            flood_page(machines[m], cookies[m], s.port, slice(w), w, end, edits, p.pages);
          });
        }
    for (auto& t : load) t.join();
    p.seconds = sampler.seconds();
    p.peak = sampler.peak();
  };
  Phase alone, flooded;
  run(alone, false);
  run(flooded, true);
  stop_server(s);
  const int applied = edits_applied(db, edits);

  const auto slowest = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  const auto report = [&](const char* what, const Phase& p) {
    int complete = 0;
    for (const ScanResult& r : p.scans) complete += r.end.rfind("Scan Complete", 0) == 0;
    std::printf("%s (%.0f s with the drain):\n", what, p.seconds);
    std::printf("  the host's edits: %d sent, %d answered, %d failed; p50 %.3f s, max %.3f s\n",
                p.host.sent.load(), p.host.answered.load(), p.host.failed.load(),
                median(p.host_ms) / 1000, slowest(p.host_ms) / 1000);
    std::printf("  the pages' edits: %d sent, %d answered, %d failed\n", p.pages.sent.load(),
                p.pages.answered.load(), p.pages.failed.load());
    std::printf("  scans: %d of %zu complete, %zu error message(s)\n", complete, p.scans.size(),
                p.scan_errors.size());
    std::printf("  peak %.0f MiB at %.1f s\n", p.peak.rss_mib, p.peak.seconds);
    return complete == static_cast<int>(p.scans.size()) && !p.scans.empty();
  };
  std::printf("memory: idle %.0f MiB\n", idle_rss);
  const bool scans_alone = report("the host's load alone", alone);
  const bool scans_flooded = report("beside the flood", flooded);
  const int sent = alone.host.sent + flooded.host.sent + flooded.pages.sent;
  const int answered_ok = alone.host.answered + flooded.host.answered + flooded.pages.answered -
                          alone.host.failed - flooded.host.failed - flooded.pages.failed;
  std::printf("edits: %d sent, %d answered without failure, %d applied (read back from the "
              "database)\n",
              sent, answered_ok, applied);
  const double over = flooded.peak.rss_mib - alone.peak.rss_mib;
  std::printf("the peak beside the flood against the host's own: %+.0f MiB\n", over);
  const bool host_ok = !flooded.host_ms.empty() && median(flooded.host_ms) <= 500 &&
                       slowest(flooded.host_ms) <= 2000;
  const bool memory_ok = alone.peak.rss_mib > 0 && over <= 256;
  const bool edits_ok = sent > 0 && answered_ok == sent && applied == sent;
  const bool scans_ok = scans_alone && scans_flooded;
  const auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("goals: the host's edits beside the flood p50 <= 0.5 s and max <= 2 s: %s; the peak "
              "within 256 MiB of the host's own: %s; every edit answered and applied: %s; every "
              "scan complete: %s; an edit of 500 songs <= 3x sqlite3: %s\n",
              met(host_ok), met(memory_ok), met(edits_ok), met(scans_ok),
              met(edit_ms <= 3 * floor_ms));
  return host_ok && memory_ok && edits_ok && scans_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = KOVIRA_SERVER_PATH;
  int seconds = 120, pairs = 4000, stalled = 0, addresses = 0, runs = 5, churn_sessions = 0,
      churn_addresses = 8, after = 30;
  double churn_rate = 0;
  bool bursts = false, flood = false;
  std::size_t songs = 100'000;
  std::optional<std::string> from;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--seconds" && more) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--songs" && more) songs = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--files" && more) pairs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--from" && more) from = argv[++i];
    else if (a == "--stalled" && more) stalled = std::max(0, std::atoi(argv[++i]));
    else if (a == "--addresses" && more) addresses = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && more) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--edit-bursts") bursts = true;
    else if (a == "--edit-flood") flood = true;
    else if (a == "--churn" && more) churn_sessions = std::max(0, std::atoi(argv[++i]));
    else if (a == "--churn-addresses" && more) churn_addresses = std::max(1, std::atoi(argv[++i]));
    else if (a == "--churn-rate" && more) churn_rate = std::max(0.0, std::atof(argv[++i]));
    else if (a == "--after" && more) after = std::max(1, std::atoi(argv[++i]));
    else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else program = a;
  }
  if (!from) from = network_address();
  if (!from) {
    std::fprintf(stderr, "this machine has no IPv4 address but loopback: the machine of the "
                         "network needs one (name one with --from ADDRESS)\n");
    return 2;
  }
  // With other machines, the machine that lists and asks /mediainfo is the address after
  // theirs: the other machines' first, then the churning ones'.
  std::vector<std::string> others_at, churners;
  std::string device = *from;
  if (churn_sessions == 0) churn_addresses = 0;
  if (addresses + churn_addresses > 0) {
    others_at = machine_addresses(*from, addresses + churn_addresses + 1);
    if (others_at.empty()) return 2;
    device = others_at.back();
    others_at.pop_back();
    churners.assign(others_at.end() - churn_addresses, others_at.end());
    others_at.resize(static_cast<std::size_t>(addresses));
  }
  if (flood && others_at.empty()) {
    std::fprintf(stderr, "--edit-flood needs other machines (--addresses N)\n");
    return 2;
  }
  program = fs::absolute(program).string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / ("kovira-mixed-bench-" + std::to_string(::getpid()));
  const fs::path media = folder / "media";
  fs::create_directories(folder);
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  if (!make_library(media, pairs, 100, 2) || !fill_library(program, folder, songs)) {
    std::fprintf(stderr, "could not make the media folder or store the %zu songs (see %s)\n",
                 songs, (folder / "server.log").c_str());
    cleanup();
    return 1;
  }
  const fs::path db = folder / "zdevdb-4";
  const std::string sql = shell_sql(kovira::db::DbRequest{kovira::db::DbRequest::GetAllSongs{}});
  // The log of the run alone, not the first start's.
  fs::remove(folder / "server.log");

  const Server s = spawn_server(program, folder, {"--localnet"});
  ListingConsole probe;
  if (s.pid == 0 || !probe.open(s.port)) {
    // The data folder stays, for its log.
    std::fprintf(stderr, "the server did not start (see %s)\n", (folder / "server.log").c_str());
    stop_server(s);
    return 1;
  }
  if (flood) {
    const int rc = edit_flood(s, folder, media, songs, others_at, seconds, runs);
    cleanup();
    return rc;
  }
  const std::string cookie = log_in(device, s.port);
  if (cookie.empty()) {
    std::fprintf(stderr, "the machine at %s could not log in (see %s)\n", device.c_str(),
                 (folder / "server.log").c_str());
    stop_server(s);
    return 1;
  }
  std::printf("mixed load: %zu stored songs, a folder of %d MP3+CD+G pairs and 100 zips scanned "
              "back to back, %s, 4 host listings and one of %s back to back, /mediainfo from %s "
              "once a second",
              songs, pairs,
              bursts ? "every 5 s 20 UPDATE_SONGS of 500 songs at once"
                     : "edits of one song back to back (500 a round)",
              device.c_str(), device.c_str());
  if (addresses > 0)
    std::printf(", %d other machines from %s (2 sessions x 2 listings each, reading nothing, "
                "again every 30 s)",
                addresses, from->c_str());
  std::printf(", for %d s\n", seconds);
  if (churn_sessions > 0)
    std::printf("then the same for %d s more beside session churn: %d sessions from %d "
                "machines from %s (%s), each asking GET_ALL_SONGS and leaving within 0.3 s, "
                "reading nothing\n",
                seconds, churn_sessions, churn_addresses, churners.front().c_str(),
                churn_rate > 0 ? (std::to_string(churn_rate) + " a second").c_str()
                               : "8 at a time from each, as fast as the server takes them");
  std::printf("uptime: %s\n", uptime_text().c_str());

  // The host on the idle server; one untimed round of each warms the caches.
  if (probe.ask("GET_ALL_SONGS", "null") == 0 || run_sqlite3(db, sql) == 0) {
    std::fprintf(stderr, "the host's listing failed on the idle server\n");
    stop_server(s);
    cleanup();
    return 1;
  }
  int left = runs;
  const Timings quiet = time_host(probe, db, sql, [&] { return --left > 0; });
  std::vector<std::string> churn_cookies;
  for (const std::string& at : churners) {
    churn_cookies.push_back(log_in(at, s.port));
    if (churn_cookies.back().empty()) {
      std::fprintf(stderr, "the churning machine at %s could not log in (see %s)\n", at.c_str(),
                   (folder / "server.log").c_str());
      stop_server(s);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_rss = rss_mib(s.pid);

  std::vector<int> asleep;
  for (int i = 0; i < stalled; ++i) {
    const int fd = open_session(device, s.port, cookie);
    if (fd < 0) continue;
    asleep.push_back(fd);
    for (int r = 0; r < 4; ++r)
      send_all(fd, client_frame(list_request("asleep-" + std::to_string(i) + "-" + std::to_string(r))));
  }
  if (stalled > 0)
    std::printf("stalled: %zu of %d sessions opened, each asked 4 listings and reads nothing\n",
                asleep.size(), stalled);
  // The log from here on is the load's.
  const std::uintmax_t log_from = file_size_or_0(folder / "server.log");
  RssSampler sampler(s.pid);
  const auto start = sampler.t0();
  // With churn, the load's second half is beside it.
  const auto churn_from = start + std::chrono::seconds(seconds);
  const auto end = churn_from + std::chrono::seconds(churn_sessions > 0 ? seconds : 0);
  std::vector<ScanResult> scans;
  std::vector<std::string> scan_errors;
  Tally edit_tally, host_lists, lan_listings;
  Edits edits;
  int edit_rounds = 0;
  Timings floor;
  HostListings host_times;
  Others others;
  std::map<std::string, int> infos;
  std::vector<Timed> info_ms, lan_ms;
  Churn churned;
  std::vector<std::thread> load;
  load.emplace_back([&] { scan_back_to_back(s.port, media, end, scans, scan_errors); });
  if (bursts)
    load.emplace_back([&] { edit_in_bursts(s.port, songs, end, edit_tally, edits, edit_rounds); });
  else
    load.emplace_back([&] { edit_back_to_back(s.port, songs, end, edit_tally, edits, edit_rounds); });
  for (int i = 0; i < 4; ++i)
    load.emplace_back([&, i] {
      list_back_to_back(s.port, end, host_lists, host_times, i == 0 ? &floor : nullptr, db, sql);
    });
  load.emplace_back([&] { lan_lists(device, s.port, cookie, end, lan_listings, lan_ms); });
  load.emplace_back([&] {
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(1, songs + static_cast<std::size_t>(pairs));
    for (auto next = Clock::now(); next < end; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      const auto t0 = Clock::now();
      ++infos[media_info(device, s.port, cookie, pick(random))];
      info_ms.push_back({t0, ms_since(t0)});
    }
  });
  for (const std::string& at : others_at)
    load.emplace_back([&, at] { other_machine(at, s.port, end, others); });
  if (churn_sessions > 0)
    load.emplace_back([&] {
      const Clock::duration every =
          churn_rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(1 / churn_rate))
                         : Clock::duration::zero();
      churn(churners, churn_cookies, s.port, churn_sessions, churn_from, every, end, churned);
    });
  for (auto& t : load) t.join();
  for (const int fd : asleep) ::close(fd);
  const std::string load_after = uptime_text();
  // The memory `after` seconds after the load's last session has gone.
  const double load_end = sampler.seconds();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const double end_rss = rss_mib(s.pid);
  sampler.stop();
  const std::uintmax_t log_to = file_size_or_0(folder / "server.log");
  stop_server(s);

  int log_pool = 0, log_errors = 0;
  std::map<std::string, int> log_samples;  // the error lines by their text, without the time
  {
    std::ifstream log(folder / "server.log");
    std::string line;
    while (std::getline(log, line)) {
      const bool pool = line.find(kPoolFailure) != std::string::npos;
      const bool error = line.find("[error]") != std::string::npos ||
                         line.find("[critical]") != std::string::npos;
      log_pool += pool;
      log_errors += error;
      const auto text = line.find("] [");
      if (pool || error) ++log_samples[line.substr(text == std::string::npos ? 0 : text + 2, 200)];
    }
  }
  const int applied = edits_applied(db, edits);

  // The scans by what they reported; a scan that did not complete, each on its own.
  std::printf("scans, back to back (files processed of those found, as the server reports "
              "them):\n");
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>> by_report;
  int complete = 0;
  for (const ScanResult& r : scans) {
    if (r.end.rfind("Scan Complete", 0) == 0) {
      by_report[{r.processed, r.found}].push_back(r.seconds);
      ++complete;
    } else {
      std::printf("  a scan: %llu of %llu in %.1f s: %s\n",
                  static_cast<unsigned long long>(r.processed),
                  static_cast<unsigned long long>(r.found), r.seconds,
                  r.end.empty() ? "NEVER ENDED" : r.end.c_str());
    }
  }
  for (const auto& [report, times] : by_report)
    std::printf("  %3zu scan(s) complete: %llu of %llu, each in %.1f s to %.1f s (median %.1f)\n",
                times.size(), static_cast<unsigned long long>(report.first),
                static_cast<unsigned long long>(report.second),
                *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), median(times));
  std::printf("  error messages to the host console meanwhile: %zu\n", scan_errors.size());
  for (std::size_t i = 0; i < scan_errors.size() && i < 5; ++i)
    std::printf("    %s\n", scan_errors[i].c_str());
  std::printf("replies:\n");
  edit_tally.print((bursts ? "edits (" + std::to_string(edit_rounds) + " burst(s) of 20 x 500)"
                           : "edits (" + std::to_string(edit_rounds) + " round(s) of 500)")
                       .c_str());
  host_lists.print("host GET_ALL_SONGS, 4 sessions");
  lan_listings.print(("GET_ALL_SONGS of " + device).c_str());
  const auto slowest = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  std::printf("edits: %d sent, %zu answered (median %.2f s, slowest %.2f s), %d applied (read "
              "back from the database)\n",
              edit_tally.asked.load(), edits.answer_ms.size(), median(edits.answer_ms) / 1000,
              slowest(edits.answer_ms) / 1000, applied);
  std::printf("  /mediainfo from %s by answer:", device.c_str());
  int info_pool = 0, info_found = 0;
  for (const auto& [answer, n] : infos) {
    std::printf(" %s: %d;", answer.c_str(), n);
    if (answer.find("naming the pool") != std::string::npos) info_pool += n;
    if (answer.rfind("200 ", 0) == 0) info_found += n;
  }
  const auto never = Clock::time_point::max();
  const std::vector<double> infos_all = within(info_ms, start, never);
  std::printf("\n  /mediainfo: %zu asked, median %.0f ms, slowest %.0f ms\n", infos_all.size(),
              median(infos_all), slowest(infos_all));
  if (churn_sessions > 0) {
    const std::vector<double> before = within(info_ms, start, churn_from, true);
    const std::vector<double> beside = within(info_ms, churn_from, churned.ended, true);
    std::printf("  /mediainfo without the churn: %zu, median %.0f ms, slowest %.0f ms; beside it: "
                "%zu, median %.0f ms, slowest %.0f ms\n",
                before.size(), median(before), slowest(before), beside.size(), median(beside),
                slowest(beside));
    std::printf("churn: %d sessions opened in %.1f s (%d refusals, each opened again after "
                "50 ms; %d over a second behind their time), %d listings asked\n",
                churned.opened.load(), std::chrono::duration<double>(churned.ended - churn_from).count(),
                churned.refused.load(), churned.late.load(), churned.asked.load());
  }
  if (addresses > 0)
    std::printf("other machines: %d logged in (%d refused), %d sessions opened (%d refused), %d "
                "listings asked, %d sessions closed by the server\n",
                others.logins.load(), others.refused_logins.load(), others.sessions.load(),
                others.refused_sessions.load(), others.asked.load(),
                others.closed_by_server.load());
  std::printf("server log: %d line(s) naming \"%s\", %d error line(s)\n", log_pool,
              std::string(kPoolFailure).c_str(), log_errors);
  for (const auto& [line, n] : log_samples) std::printf("    %5d x %s\n", n, line.c_str());
  std::printf("host's GET_ALL_SONGS (loopback), the first console's each beside sqlite3 -json of "
              "its SELECT:\n");
  print_timings("on the idle server", quiet);
  print_timings("under the mixed load", floor);
  const double idle = median(quiet.server_ms);
  const std::vector<double> host_all = host_times.all();
  const double ratio = idle > 0 ? slowest(host_all) / idle : 0;
  std::printf("  all 4 consoles under the load: %zu listing(s), median %.1f ms, slowest %.1f ms, "
              "%.2f times the idle median\n",
              host_all.size(), median(host_all), slowest(host_all), ratio);
  const auto over = std::count_if(host_all.begin(), host_all.end(),
                                  [&](double ms) { return ms > 3 * idle; });
  std::printf("  of those, %ld over 3 times the idle median\n", static_cast<long>(over));
  const double floor_idle = median(quiet.floor_ms);
  if (floor_idle > 0)
    std::printf("  the floor under the load against its idle median: slowest %.2f, median %.2f\n",
                slowest(floor.floor_ms) / floor_idle, median(floor.floor_ms) / floor_idle);
  // Without the churn: the listings that began and ended before it; beside it: those
  // that began while it lasted, however long they waited.
  double churn_ratio = 0;
  if (churn_sessions > 0) {
    const auto line = [&](const char* what, const std::vector<double>& v) {
      std::printf("    %-40s %4zu, median %8.1f ms, slowest %8.1f ms\n", what, v.size(), median(v),
                  slowest(v));
    };
    const std::vector<double> host_before = within(host_times.ms, start, churn_from);
    const std::vector<double> host_beside = within(host_times.ms, churn_from, churned.ended, true);
    const std::vector<double> floor_before = within(host_times.floor_ms, start, churn_from);
    const std::vector<double> floor_beside = within(host_times.floor_ms, churn_from, churned.ended, true);
    const std::vector<double> lan_before = within(lan_ms, start, churn_from);
    const std::vector<double> lan_beside = within(lan_ms, churn_from, churned.ended, true);
    std::printf("  without the churn and beside it:\n");
    line("the 4 consoles without the churn", host_before);
    line("the 4 consoles beside the churn", host_beside);
    line("sqlite3 -json without the churn", floor_before);
    line("sqlite3 -json beside the churn", floor_beside);
    line(("GET_ALL_SONGS of " + device + " without").c_str(), lan_before);
    line(("GET_ALL_SONGS of " + device + " beside").c_str(), lan_beside);
    churn_ratio = median(host_before) > 0 ? median(host_beside) / median(host_before) : 0;
    std::printf("  the host's median beside the churn / without it: %.2f (the floor's: %.2f, "
                "%s's: %.2f)\n",
                churn_ratio,
                median(floor_before) > 0 ? median(floor_beside) / median(floor_before) : 0,
                device.c_str(), median(lan_before) > 0 ? median(lan_beside) / median(lan_before) : 0);
  }
  const RssSampler::Sample peak = sampler.peak();
  std::printf("memory: idle %.0f MiB (after the idle listings), peak %.0f MiB at %.1f s (the "
              "load ended at %.1f s), %.0f MiB %d s after (%+.0f MiB against idle)\n",
              idle_rss, peak.rss_mib, peak.seconds, load_end, end_rss, after, end_rss - idle_rss);
  if (churn_sessions > 0) {
    const double churn_at = std::chrono::duration<double>(churn_from - start).count();
    const RssSampler::Sample before = sampler.peak(0, churn_at);
    const RssSampler::Sample beside =
        sampler.peak(churn_at, std::chrono::duration<double>(churned.ended - start).count() + 5);
    std::printf("  peak without the churn %.0f MiB, beside it %.0f MiB\n", before.rss_mib,
                beside.rss_mib);
  }
  // The builds against the asks: the library changes with every edit and scan batch, so
  // that a build for each state asked is the least.
  std::map<std::string, int> asked{
      {"GET_ALL_SONGS", static_cast<int>(host_all.size()) + lan_listings.asked.load() +
                            others.asked.load() + churned.asked.load() +
                            static_cast<int>(asleep.size()) * 4}};
  std::printf("listings built under the load (the server's log), beside %d edit(s) answered and "
              "%zu scan(s):\n",
              static_cast<int>(edits.answer_ms.size()), scans.size());
  print_builds(listings_built(folder / "server.log", log_from, log_to), asked);
  std::printf("uptime: %s\n", load_after.c_str());

  const int pool_failures =
      log_pool + edit_tally.pool + host_lists.pool + lan_listings.pool + info_pool;
  const bool pool_ok = pool_failures == 0;
  const bool edits_ok = edit_tally.asked > 0 && edit_tally.failed == 0 &&
                        applied == edit_tally.asked.load();
  const bool info_ok = !infos_all.empty() && info_found == static_cast<int>(infos_all.size()) &&
                       slowest(infos_all) <= 2000;
  const bool memory_ok = peak.rss_mib > 0 && peak.rss_mib <= 1024 && end_rss > 0 &&
                         end_rss - idle_rss <= 64;
  const bool churn_ok = churn_sessions == 0 || (churn_ratio > 0 && churn_ratio <= 2);
  const bool host_ok = !quiet.failed && !floor.failed && host_lists.failed == 0 && ratio > 0 &&
                       ratio <= 3;
  const bool scans_ok = !scans.empty() && complete == static_cast<int>(scans.size());
  const auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("goals: no \"%s\" (%d): %s; every edit answered and applied: %s; every /mediainfo "
              "answered, the slowest within 2 s: %s; every listing of the host within 3x its idle "
              "median: %s; every scan complete: %s; peak at most 1024 MiB and within 64 MiB of "
              "idle %d s after: %s",
              std::string(kPoolFailure).c_str(), pool_failures, met(pool_ok), met(edits_ok),
              met(info_ok), met(host_ok), met(scans_ok), after, met(memory_ok));
  if (churn_sessions > 0)
    std::printf("; the host's median beside the churn within 2x without it: %s", met(churn_ok));
  std::printf("\n");
  cleanup();
  return pool_ok && edits_ok && info_ok && host_ok && scans_ok && memory_ok && churn_ok ? 0 : 1;
}
