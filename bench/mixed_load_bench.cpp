// The host's whole load at once, to see that no request fails for want of a database
// connection: the real kovira-server listens on every address (--localnet) on a fresh
// data folder with a stored library, and for --seconds (120 by default)
// - the host console (loopback) scans a generated media folder, clears it and scans it
//   again, back to back;
// - another console edits random songs of the library, 500 to a round, back to back;
// - 4 host consoles ask for the whole library (GET_ALL_SONGS) back to back; the first
//   one's listings alternate with the floor, `sqlite3 -json` of the same SELECT on the
//   same file;
// - one machine of the network (--from, by default the first IPv4 address of this
//   machine that is not loopback) logs in with the passcode and asks for the whole
//   library back to back on its WebSocket, and meanwhile asks /mediainfo of random songs.
// At the end: each scan's songs processed of those found, as the server reports them;
// the requests and replies of each part, the error replies and those naming "Failed to
// get pool", and the same counted in the server's log; the /mediainfo answers by
// status; the host's listings beside the floor. Goal: no "Failed to get pool", in the
// log or in any reply.
//
//   kovira_bench_mixed_load [path/to/kovira-server] [--seconds N] [--songs N]
//                           [--files PAIRS] [--from ADDRESS] [--stalled N]
//
// Defaults: 120 s, 20,000 stored songs, a folder of 3,000 MP3+CD+G pairs and 100 zips.
// --stalled N: the machine of the network also opens N sessions at the start that each
// ask for the whole library 4 times at once and then read nothing (as the listing flood
// bench's attacker does), kept open to the end.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// The requests of one part of the load and what their replies were.
struct Tally {
  std::atomic<int> asked{0};
  std::atomic<int> failed{0};  // no reply, or an error reply
  std::atomic<int> pool{0};    // of those, replies that name the pool

  // `start`: the start of the reply, empty when none came.
  void count(std::string_view start) {
    ++asked;
    const bool answered = start.find("\"QUERY_RESULT\"") != std::string_view::npos &&
                          start.find("\"FAILURE\"") == std::string_view::npos;
    if (!answered) ++failed;
    if (start.find(kPoolFailure) != std::string_view::npos) ++pool;
  }
  void print(const char* what) const {
    std::printf("  %-34s %6d request(s), %4d error repl(ies) or none, %4d naming \"%s\"\n", what,
                asked.load(), failed.load(), pool.load(), std::string(kPoolFailure).c_str());
  }
};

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
                       Tally& tally, int& rounds) {
  ListingConsole c;
  if (!c.open(port)) return;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(1, songs);
  for (int edit = 0; Clock::now() < end; ++edit) {
    if (edit % 500 == 0) ++rounds;
    const std::string payload = R"({"id":)" + std::to_string(pick(random)) +
                                R"(,"title":"Edited title )" + std::to_string(edit) + "\"}";
    c.ask("UPDATE_STORED_SONG", payload);
    tally.count(c.reply_start());
  }
}

// The whole library, back to back until `end`; with `floor`, each listing beside
// sqlite3 -json of its SELECT.
void list_back_to_back(std::uint16_t port, Clock::time_point end, Tally& tally,
                       Timings* floor, const fs::path& db, const std::string& sql) {
  ListingConsole c;
  if (!c.open(port)) return;
  while (Clock::now() < end) {
    if (floor) {
      const Timings t = time_host(c, db, sql, [] { return false; });
      floor->server_ms.insert(floor->server_ms.end(), t.server_ms.begin(), t.server_ms.end());
      floor->floor_ms.insert(floor->floor_ms.end(), t.floor_ms.begin(), t.floor_ms.end());
      floor->reply = std::max(floor->reply, t.reply);
      floor->failed = floor->failed || t.failed;
    } else {
      c.ask("GET_ALL_SONGS", "null");
    }
    tally.count(c.reply_start());
  }
}

// The machine of the network: logs in, then asks for the whole library back to back.
void lan_lists(const std::string& from, std::uint16_t port, const std::string& cookie,
               Clock::time_point end, Tally& tally) {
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
    if (!send_all(fd, client_frame(list_request(cmi))) || !read_reply(fd, cmi, &start)) start.clear();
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

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = KOVIRA_SERVER_PATH;
  int seconds = 120, pairs = 3000, stalled = 0;
  std::size_t songs = 20'000;
  std::optional<std::string> from;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--seconds" && more) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--songs" && more) songs = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--files" && more) pairs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--from" && more) from = argv[++i];
    else if (a == "--stalled" && more) stalled = std::max(0, std::atoi(argv[++i]));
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
    std::fprintf(stderr, "the server did not start (see %s)\n", (folder / "server.log").c_str());
    cleanup();
    return 1;
  }
  const std::string cookie = log_in(*from, s.port);
  if (cookie.empty()) {
    std::fprintf(stderr, "the machine at %s could not log in (see %s)\n", from->c_str(),
                 (folder / "server.log").c_str());
    stop_server(s);
    cleanup();
    return 1;
  }
  std::printf("mixed load: %zu stored songs, a folder of %d MP3+CD+G pairs and 100 zips scanned "
              "back to back, 500 edits a round, 4 host listings and one of %s back to back, "
              "/mediainfo from %s, for %d s\n",
              songs, pairs, from->c_str(), from->c_str(), seconds);
  std::printf("uptime: %s\n", uptime_text().c_str());

  std::vector<int> asleep;
  for (int i = 0; i < stalled; ++i) {
    const int fd = open_session(*from, s.port, cookie);
    if (fd < 0) continue;
    asleep.push_back(fd);
    for (int r = 0; r < 4; ++r)
      send_all(fd, client_frame(list_request("asleep-" + std::to_string(i) + "-" + std::to_string(r))));
  }
  if (stalled > 0)
    std::printf("stalled: %zu of %d sessions opened, each asked 4 listings and reads nothing\n",
                asleep.size(), stalled);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<ScanResult> scans;
  std::vector<std::string> scan_errors;
  Tally edits, host_lists, lan_listings;
  int edit_rounds = 0;
  Timings floor;
  std::map<std::string, int> infos;
  std::vector<std::thread> load;
  load.emplace_back([&] { scan_back_to_back(s.port, media, end, scans, scan_errors); });
  load.emplace_back([&] { edit_back_to_back(s.port, songs, end, edits, edit_rounds); });
  for (int i = 0; i < 4; ++i)
    load.emplace_back([&, i] { list_back_to_back(s.port, end, host_lists, i == 0 ? &floor : nullptr, db, sql); });
  load.emplace_back([&] { lan_lists(*from, s.port, cookie, end, lan_listings); });
  load.emplace_back([&] {
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(1, songs + static_cast<std::size_t>(pairs));
    while (Clock::now() < end) ++infos[media_info(*from, s.port, cookie, pick(random))];
  });
  for (auto& t : load) t.join();
  for (const int fd : asleep) ::close(fd);
  const std::string load_after = uptime_text();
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

  // The scans by what they reported; a scan that did not complete, each on its own.
  std::printf("scans, back to back (files processed of those found, as the server reports "
              "them):\n");
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>> by_report;
  for (const ScanResult& r : scans) {
    if (r.end.rfind("Scan Complete", 0) == 0) {
      by_report[{r.processed, r.found}].push_back(r.seconds);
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
  edits.print(("edits (" + std::to_string(edit_rounds) + " round(s) of 500)").c_str());
  host_lists.print("host GET_ALL_SONGS, 4 sessions");
  lan_listings.print(("GET_ALL_SONGS of " + *from).c_str());
  std::printf("  /mediainfo from %s by answer:", from->c_str());
  int info_pool = 0;
  for (const auto& [answer, n] : infos) {
    std::printf(" %s: %d;", answer.c_str(), n);
    if (answer.find("naming the pool") != std::string::npos) info_pool += n;
  }
  std::printf("\n");
  std::printf("server log: %d line(s) naming \"%s\", %d error line(s)\n", log_pool,
              std::string(kPoolFailure).c_str(), log_errors);
  for (const auto& [line, n] : log_samples) std::printf("    %5d x %s\n", n, line.c_str());
  std::printf("host's GET_ALL_SONGS (loopback) under the load, each beside sqlite3 -json of its "
              "SELECT:\n");
  print_timings("under the mixed load", floor);
  std::printf("uptime: %s\n", load_after.c_str());
  const int pool_failures = log_pool + edits.pool + host_lists.pool + lan_listings.pool + info_pool;
  std::printf("goal: no \"%s\": %s (%d)\n", std::string(kPoolFailure).c_str(),
              pool_failures == 0 ? "met" : "NOT met", pool_failures);
  cleanup();
  return pool_failures == 0 ? 0 : 1;
}
