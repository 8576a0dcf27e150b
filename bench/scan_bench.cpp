// Scans one folder through the scan manager, as the host's scan request would,
// and prints one line: files walked, songs stored, the cores the scan may use
// (as many reading threads at most), seconds and the processor seconds (user
// and system) the whole run took.
//
//   kovira_scan_bench [--zip TAG] [--db BASE] FOLDER
//
// --zip  the archive strategy's tag (default IGNORE, the host console's first
//        choice).
// --db   store the songs in the song database "<BASE>-4" (made and initialised
//        when missing); without it every batch is counted and discarded.
// The time runs from the request to the moment the last batch is stored.
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/app/db_store.hpp"
#include "kovira/scanner/process_folder.hpp"
#include "kovira/scanner/scanner.hpp"

using namespace kovira;
using namespace kovira::scanner;

namespace {

int usage() {
  std::fprintf(stderr, "usage: kovira_scan_bench [--zip TAG] [--db BASE] FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zip_tag = "IGNORE";
  std::optional<std::string> db_base;
  std::optional<std::string> folder;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--zip" && i + 1 < argc) {
      zip_tag = argv[++i];
    } else if (a == "--db" && i + 1 < argc) {
      db_base = argv[++i];
    } else if (!a.starts_with("--") && !folder) {
      folder = a;
    } else {
      return usage();
    }
  }
  if (!folder) return usage();
  spdlog::set_level(spdlog::level::warn);
  if (const char* filter = std::getenv("KOVIRA_LOG")) kovira::log::set_filter(filter);

  auto strategy = codec::read_json<ZipFileStrategy>("{\"action\":" + codec::to_json(zip_tag) + "}");
  if (!strategy) {
    std::fprintf(stderr, "unknown zip strategy %s: %s\n", zip_tag.c_str(),
                 strategy.error().message.c_str());
    return 2;
  }

  InsertStore store = [](SongBatches& batches, const TakeMore&) {
    std::uint64_t songs = 0;
    for (const auto& batch : batches) songs += batch.size();
    return StoreOutcome{songs, std::nullopt};
  };
  if (db_base) {
    auto pool = db::open_db_pool(*db_base);
    if (!pool) {
      std::fprintf(stderr, "cannot open the database: %s\n", pool.error().c_str());
      return 1;
    }
    auto init = db::run_db_request(pool.value(), db::DbRequest::Init{*db_base});
    if (!init.is<db::DbResponse::DbInfo>()) {
      std::fprintf(stderr, "cannot initialise the database: %s\n", db::debug_text(init).c_str());
      return 1;
    }
    store = app::db_insert_store(std::move(pool).value());
  }
  auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  InsertStore counted = [store = std::move(store), stored](SongBatches& batches,
                                                          const TakeMore& more) {
    auto outcome = store(batches, more);
    *stored += outcome.stored;
    return outcome;
  };

  auto [to_manager, manager_rx] = runtime::make_channel<ScanUpdateMessage>(kUpdateCapacity);
  ManagerSink sink = [to_manager = std::move(to_manager)](ScanUpdateMessage m) mutable {
    return to_manager.send(std::move(m));
  };

  const auto t0 = std::chrono::steady_clock::now();
  auto scanner = std::make_unique<Scanner>(std::move(sink), std::move(counted));
  CommandSender commands = scanner->commands();
  ScanRequest request{*folder, std::nullopt, std::move(strategy).value()};
  if (!commands.send_blocking(command::ScanDir{std::move(request)})) return 1;
  std::optional<ScanComplete> end;
  int failed_inserts = 0;
  auto note = [&](const ScanUpdateMessage& m) {
    if (auto* c = std::get_if<update::Complete>(&m)) end = c->report;
    if (auto* f = std::get_if<update::InsertComplete>(&m); f && f->error) {
      ++failed_inserts;
      std::fprintf(stderr, "insert failed: %s\n", f->error->c_str());
    }
  };
  while (!end) {
    auto m = manager_rx.receive_blocking();
    if (!m) break;
    note(*m);
  }
  // The scanner ends once every batch is stored.
  commands = CommandSender();
  std::thread stopper([&scanner] { scanner.reset(); });
  while (auto m = manager_rx.receive_blocking()) note(*m);
  stopper.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (!end || end->error) {
    std::fprintf(stderr, "scan failed: %s\n", end && end->error ? end->error->c_str() : "no end");
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::printf("files %u songs %llu threads %zu seconds %.3f cpu %.3f\n", end->total,
              static_cast<unsigned long long>(stored->load()), available_cores(), seconds,
              secs(usage.ru_utime) + secs(usage.ru_stime));
  return failed_inserts == 0 ? 0 : 1;
}
