#include "kovira/app/db_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "report_wait.hpp"
#include "kovira/db/operations.hpp"
#include "kovira/db/runner.hpp"

using namespace kovira;
using namespace kovira::scanner;
using namespace kovira::app;
using namespace kovira::scanner::fixtures;

namespace {

db::DbPool open_pool(const fs::path& dir, bool init, db::PoolOptions options = {}) {
  auto pool = db::open_db_pool((dir / "songs").string(), options);
  if (!pool) throw std::runtime_error(pool.error());
  if (init) {
    auto r = db::run_db_request(pool.value(), db::DbRequest::Init{"songs"});
    EXPECT_TRUE(r.is<db::DbResponse::DbInfo>()) << db::debug_text(r);
  }
  return std::move(pool).value();
}

std::vector<SongStored> stored(const db::DbPool& pool) {
  auto r = db::run_db_request(pool, db::DbRequest::GetAllSongs{});
  auto* songs = r.get_if<db::DbResponse::StoredSongs>();
  EXPECT_NE(songs, nullptr) << db::debug_text(r);
  return songs ? songs->songs : std::vector<SongStored>{};
}

SongStored song(const std::string& artist, const std::string& title, const std::string& hash) {
  SongScanned s;
  s.artist = artist;
  s.title = title;
  s.filename = artist + " - " + title + ".mp4";
  s.path = "/music/" + s.filename;
  s.hash = hash;
  s.media_type = media::Mp4{};
  s.duration = "200";
  return build_scanned_song(std::move(s));
}

}  // namespace

TEST(DbInsertStore, StoresABatchOrGivesTheDatabasesFailure) {
  struct Case {
    const char* name;
    bool init;
    std::optional<std::string> error;  // a part of the failure's text
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"initialised database", true, std::nullopt, 2},
      // No tables: the batch fails, and the store tells why.
      {"database without its tables", false, "no such table", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const db::DbPool pool = open_pool(dir.path(), c.init);
    InsertStore store = db_insert_store(pool);
    SongBatches batches{{song("A", "One", std::string(64, 'a'))},
                        {song("B", "Two", std::string(64, 'b'))}};
    const auto outcome = store(batches, {});
    const auto& error = outcome.error;
    EXPECT_EQ(error.has_value(), c.error.has_value()) << error.value_or("");
    EXPECT_EQ(outcome.stored, c.rows);
    if (error && c.error) {
      EXPECT_NE(error->find(*c.error), std::string::npos) << *error;
    }
    if (c.init) {
      const auto rows = stored(pool);
      ASSERT_EQ(rows.size(), c.rows);
      EXPECT_EQ(rows[0].artist_name, "A");
      EXPECT_EQ(rows[0].media->hash, std::string(64, 'a'));
      EXPECT_EQ(rows[1].media->path, "/music/B - Two.mp4");
    }
  }
}

// How a test scan stores: in `pool` through `store` when given, with `room`,
// and `while_scanning` run once the scan is asked for.
struct ScanSetup {
  InsertStore store;
  std::shared_ptr<StoreRoom> room = StoreRoom::make();
  std::function<void()> while_scanning;
};

// Scans `lib` with a scanner that stores in `pool` and returns its end report,
// once every batch made is stored.
ScanComplete scan_into(const db::DbPool& pool, const fs::path& lib,
                       std::vector<update::InsertComplete>* failed = nullptr,
                       ScanSetup setup = {}) {
  auto [mtx, mrx] = runtime::make_channel<ScanUpdateMessage>(100);
  ManagerSink sink = [mtx = std::move(mtx)](ScanUpdateMessage m) mutable {
    return mtx.send(std::move(m));
  };
  InsertStore store = setup.store ? std::move(setup.store) : db_insert_store(pool);
  auto scanner = std::make_unique<Scanner>(std::move(sink), std::move(store), process_folder,
                                           std::move(setup.room));
  CommandSender ctx = scanner->commands();
  EXPECT_TRUE(ctx.send_blocking(command::ScanDir{ScanRequest{lib.string(), {}, {}}}));
  if (setup.while_scanning) setup.while_scanning();
  std::optional<ScanComplete> end;
  const auto note = [&](ScanUpdateMessage& m) {
    if (auto* c = std::get_if<update::Complete>(&m)) end = c->report;
    if (auto* f = std::get_if<update::InsertComplete>(&m); f && failed) failed->push_back(*f);
  };
  while (!end) {
    auto m = receive_within(mrx, "scan report");
    if (!m) break;
    note(*m);
  }
  // Stopped after its scan, the scanner stores every batch made, and lets its
  // channel go.
  std::thread stopper([&scanner] { scanner.reset(); });
  while (auto m = receive_within(mrx, "report of the stopping scanner")) note(*m);
  stopper.join();
  EXPECT_TRUE(end);
  return end.value_or(ScanComplete{});
}

TEST(DbInsertStore, AScanIntoADatabaseThatRefusesWritesEndsInError) {
  TempDir lib;
  TempDir dir;
  for (int i = 0; i < 3; ++i)
    write_file(lib / ("Artist - Song " + std::to_string(i) + ".mp4"),
               mp4_file(1000, 2000 + 1000 * static_cast<std::uint64_t>(i), true, 100 + i));
  open_pool(dir.path(), true);
  // The same database, opened read-only: every write is refused by SQLite itself.
  auto read_only = db::DbPool::open("file:" + (dir / "songs-4").string() + "?mode=ro");
  ASSERT_TRUE(read_only) << read_only.error();

  const ScanComplete end = scan_into(read_only.value(), lib.path());
  EXPECT_EQ(end.processed, 3u);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->rfind("0 of 3 songs stored: ", 0), 0u) << *end.error;
  EXPECT_NE(end.error->find("readonly"), std::string::npos) << *end.error;
  EXPECT_TRUE(stored(read_only.value()).empty());
}

TEST(DbInsertStore, AScanReachesTheDatabase) {
  TempDir lib;
  TempDir dir;
  for (int i = 0; i < 300; ++i)
    write_file(lib / ("Artist - Song " + std::to_string(i) + ".mp4"),
               mp4_file(1000, 2000 + 1000 * static_cast<std::uint64_t>(i), true, 100 + i));
  write_file(lib / "up/Pair - Song.mp3", mp3_cbr(100));
  write_file(lib / "up/Pair - Song.cdg", cdg(2));
  const db::DbPool pool = open_pool(dir.path(), true);
  std::vector<update::InsertComplete> failed;
  const auto end = scan_into(pool, lib.path(), &failed);
  EXPECT_FALSE(end.error);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(end.total, 302u);

  const auto rows = stored(pool);
  ASSERT_EQ(rows.size(), 301u);
  const auto pair = std::find_if(rows.begin(), rows.end(),
                                 [](const SongStored& s) { return s.artist_name == "Pair"; });
  ASSERT_NE(pair, rows.end());
  EXPECT_EQ(pair->media->sidecar_path, (lib / "up/Pair - Song.cdg").string());
  EXPECT_EQ(pair->media->duration, 2u);
}

// A disk slower than the scan holds the scan up: with the database's store held
// on its first batch, the scan hands over no more songs than the room it is
// given, and waits; once the store goes on, every song is stored.
TEST(DbInsertStore, AScanWaitsForAStoreThatFallsBehindAndLosesNothing) {
  constexpr int kPairs = 600;
  TempDir lib;
  TempDir dir;
  // Each pair's audio differs in length or rate, so that every song has its own digest.
  for (int i = 0; i < kPairs; ++i) {
    const std::string stem = "Artist " + std::to_string(i) + " - Song " + std::to_string(i);
    write_file(lib / (stem + ".mp3"), mp3_cbr(1 + i / 14, 1 + i % 14));
    write_file(lib / (stem + ".cdg"), cdg(2));
  }
  const db::DbPool pool = open_pool(dir.path(), true);

  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool go_on = false;
  InsertStore real = db_insert_store(pool);
  InsertStore held = [&](SongBatches& songs, const TakeMore& more) {
    {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    }
    return real(songs, more);
  };
  constexpr std::size_t kRoom = 200;
  auto room = StoreRoom::make(kRoom);
  const auto while_scanning = [&] {
    {
      std::unique_lock lock(mutex);
      // Hang guards only.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (room->waiting() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(room->waiting(), 1u);
    EXPECT_GT(room->held(), 0u);
    EXPECT_LE(room->held(), kRoom);
    EXPECT_TRUE(stored(pool).empty());
    std::lock_guard lock(mutex);
    go_on = true;
    changed.notify_all();
  };

  std::vector<update::InsertComplete> failed;
  const auto end = scan_into(pool, lib.path(), &failed, ScanSetup{held, room, while_scanning});
  EXPECT_FALSE(end.error) << end.error.value_or("");
  EXPECT_EQ(end.processed, 2u * kPairs);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(stored(pool).size(), std::size_t{kPairs});
  EXPECT_EQ(room->held(), 0u);
}

// Each scan adds its folder to the scanned folders kept in the database, once
// however it is written, before the scan itself runs.
TEST(RecordingScanRoots, KeepsEachScannedFolderOnceBeforeScanning) {
  TempDir dir;
  db::DbPool pool = open_pool(dir.path(), true);
  std::vector<std::vector<std::string>> seen_by_scan;
  ScanFolder scan = [&](const ScanJob&, UpdateSender&) -> std::optional<ScanFailure> {
    auto conn = pool.get();
    seen_by_scan.push_back(*db::scan_roots(**conn));
    return std::nullopt;
  };
  ScanFolder recording = recording_scan_roots(pool, scan);
  auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(4);
  for (const std::string folder : {"/music/karaoke", "/music/karaoke/", "/music/./karaoke", "/videos"}) {
    ScanJob job;
    job.dir = folder;
    EXPECT_FALSE(recording(job, tx));
  }
  const std::vector<std::string> expected{"/music/karaoke", "/videos"};
  ASSERT_EQ(seen_by_scan.size(), 4u);
  EXPECT_EQ(seen_by_scan.front(), std::vector<std::string>{"/music/karaoke"});
  EXPECT_EQ(seen_by_scan.back(), expected);
  auto conn = pool.get();
  EXPECT_EQ(*db::get_kv_on_connection(**conn, db::kScanRootsKey), R"(["/music/karaoke","/videos"])");
}

// A scan's store and its record of the folder meet a pool whose every connection is
// held by readers (listings, and short reads on the connections kept from them) for
// longer than a page's request waits: both wait, and once the readers are done the
// folder is recorded and every batch stored.
TEST(DbInsertStore, WaitsForAConnectionWhileReadersHoldEveryOneLongerThanTheWait) {
  TempDir dir;
  db::PoolOptions options;
  options.max_size = 3;
  options.kept_from_listings = 1;
  options.wait_timeout = std::chrono::milliseconds(50);
  const db::DbPool pool = open_pool(dir.path(), true, options);
  std::vector<db::PooledConnection> readers;
  for (std::size_t i = 0; i < pool.listing_connections(); ++i)
    readers.push_back(pool.get(db::PoolUse::listing).value());
  readers.push_back(pool.get().value());
  ASSERT_FALSE(pool.get()) << "every connection is held";

  std::atomic<bool> asked{false};
  auto scan = std::async(std::launch::async, [&] {
    InsertStore store = db_insert_store(pool);
    ScanFolder recording = recording_scan_roots(pool, [&](const ScanJob&, UpdateSender&) {
      SongBatches batches{{song("A", "One", std::string(64, 'a'))},
                          {song("B", "Two", std::string(64, 'b')),
                           song("C", "Three", std::string(64, 'c'))}};
      const StoreOutcome outcome = store(batches, {});
      return outcome.error ? std::optional<ScanFailure>(ScanFailure{*outcome.error})
                           : std::nullopt;
    });
    auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(4);
    ScanJob job;
    job.dir = "/music/karaoke";
    asked = true;
    return recording(job, tx);
  });
  while (!asked) std::this_thread::yield();
  // Held well past the wait.
  std::this_thread::sleep_for(options.wait_timeout * 4);
  readers.clear();
  const std::optional<ScanFailure> failure = scan.get();
  EXPECT_FALSE(failure);
  EXPECT_EQ(stored(pool).size(), 3u);
  auto conn = pool.get();
  EXPECT_EQ(*db::get_kv_on_connection(**conn, db::kScanRootsKey), R"(["/music/karaoke"])");
}
