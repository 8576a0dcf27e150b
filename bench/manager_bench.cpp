// GET_ALL_SONGS of a 100,000-song library through the karaoke manager, as a host
// console's connection sees it: the request goes into the manager's inbox and the
// QUERY_RESULT frame's text comes out of the session's outbound queue. Beside it,
// measured in the same run on the same database: the library query alone plus
// writing the rows it gives as JSON with the core writer. Prints the medians of both
// and their ratio, which is the manager's overhead over the program's own code; the
// ratio to an outside floor (sqlite3 -json) is list_query_bench.cpp's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/manager/manager.hpp"
#include "kovira/runtime/blocking.hpp"
#include "song_library.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kovira;

constexpr std::size_t kSongs = 100'000;
constexpr std::size_t kBatch = 337;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kovira-manager-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The pool on a database holding the generated library.
db::DbPool& library_pool() {
  static db::DbPool pool = [] {
    auto p = db::open_db_pool((work_dir() / "zdevdb").string());
    if (!p) {
      std::fprintf(stderr, "cannot open the database: %s\n", p.error().c_str());
      std::exit(1);
    }
    db::DbPool pool = std::move(p).value();
    db::run_db_request(pool, db::DbRequest::Init{"zdevdb"});
    const std::vector<SongStored> songs = bench::make_song_library(kSongs);
    for (std::size_t at = 0; at < songs.size(); at += kBatch) {
      std::vector<SongStored> batch(
          songs.begin() + static_cast<std::ptrdiff_t>(at),
          songs.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, songs.size())));
      db::run_db_request(pool, db::DbRequest::InsertStoreSongs{std::move(batch)});
    }
    return pool;
  }();
  return pool;
}

// A running manager with one host console connected.
class Rig {
 public:
  Rig() {
    auto [tx, rx] = manager::make_inbox();
    manager::ManagerSetup s;
    s.host_info = {"linux", "/", "/home/host", "1.0.0", "1.0.0", false};
    s.db_pool = library_pool();
    s.blocking = blocking_.handle();
    s.app_init = std::make_shared<manager::SharedAppInit>(AppInitConfig{});
    s.manager_tx = tx;
    auto h = manager::start_manager(io_.get_executor(), std::move(s), std::move(rx));
    if (!h) {
      std::fprintf(stderr, "cannot start the manager: %s\n", h.error().c_str());
      std::exit(1);
    }
    handle_ = h.value();
    inbox_ = tx;
    auto [out_tx, out_rx] = manager::make_outbound_queue();
    out_ = std::move(out_rx);
    manager::Connect c{id_, std::move(out_tx), manager::UserType::Admin, "Console", nullptr, 0};
    inbox_.send_blocking(manager::ManagerMessage(std::move(c)));
  }
  ~Rig() {
    handle_.stop();
    inbox_ = manager::InboxSender();
    out_ = manager::OutboundReceiver();
    io_.join();
  }

  // One GET_ALL_SONGS, in and out; the reply frame's text.
  std::shared_ptr<const std::string> get_all_songs() {
    manager::WsRxMessage m{pages::request_action::GetAllSongs{},
                           {std::nullopt, id_, "q", 1, 0, seq_++}};
    inbox_.send_blocking(manager::ManagerMessage(manager::manager_message::WsRx{std::move(m)}));
    std::optional<manager::OutFrame> f = out_.receive_blocking();
    return f ? f->text : nullptr;
  }

 private:
  asio::thread_pool io_{2};
  runtime::BlockingPool blocking_{2};
  manager::ManagerHandle handle_;
  manager::InboxSender inbox_;
  manager::OutboundReceiver out_;
  Uuid id_ = Uuid::random_v4();
  std::uint32_t seq_ = 0;
};

// The floor's work once: the rows as the database layer gives them, written as JSON.
std::size_t query_and_write(db::DbPool& pool) {
  db::DbResponse r = db::run_db_request(pool, db::DbRequest::GetAllSongs{});
  auto* songs = r.get_if<db::DbResponse::StoredSongs>();
  if (!songs || songs->songs.size() != kSongs) return 0;
  std::string text;
  json::Writer w(text);
  codec::write(w, songs->songs);
  benchmark::DoNotOptimize(text.data());
  return text.size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double manager_ms = 0;
double floor_ms = 0;

// Each iteration runs the floor and then the request through the manager, so that a
// change of the machine's load between them weighs on both alike; the iteration's
// time is the manager's.
void BM_GetAllSongs(benchmark::State& state) {
  db::DbPool& pool = library_pool();
  Rig rig;
  std::vector<double> floors;
  std::vector<double> managed;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t floor_size = query_and_write(pool);
    const auto t1 = std::chrono::steady_clock::now();
    auto text = rig.get_all_songs();
    const auto t2 = std::chrono::steady_clock::now();
    if (floor_size == 0) {
      state.SkipWithError("listing failed");
      break;
    }
    if (!text || text->find("\"QUERY_RESULT\"") == std::string::npos) {
      state.SkipWithError("no QUERY_RESULT");
      break;
    }
    // The frame adds only its envelope and the result's tags to the rows' own text.
    if (text->size() < floor_size || text->size() > floor_size + 256) {
      state.SkipWithError("the reply does not hold the rows");
      break;
    }
    floors.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    managed.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(managed.back() / 1e3);
  }
  floor_ms = median(floors);
  manager_ms = median(managed);
  state.counters["floor_ms"] = floor_ms;
  state.counters["manager_ms"] = manager_ms;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

BENCHMARK(BM_GetAllSongs)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  library_pool();
  benchmark::RunSpecifiedBenchmarks();
  if (manager_ms > 0 && floor_ms > 0) {
    std::printf("GET_ALL_SONGS of %zu songs through the manager: %.1f ms (median)\n", kSongs,
                manager_ms);
    std::printf("the program's own query and JSON writer alone: %.1f ms (median)\n", floor_ms);
    std::printf("the manager's reply path takes %.2f times the program's own query and writer: "
                "its overhead, not a ratio to an outside floor (kovira_bench_list_query times "
                "the replies over a WebSocket against sqlite3 -json)\n",
                manager_ms / floor_ms);
  }
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
