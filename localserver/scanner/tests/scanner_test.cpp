#include "kovira/scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "fixtures.hpp"
#include "report_wait.hpp"

using namespace kovira;
using namespace kovira::scanner;
using namespace kovira::scanner::fixtures;

namespace {

// A scanner with a fake database and the karaoke manager's channel.
class Harness {
 public:
  // `store_time` is how long the fake database takes over each batch; it fails
  // with `insert_error` from its store number `fails_from` (counted from 0) on.
  // With `takes_more`, a store takes the batches queued meanwhile (each after
  // `store_time` more) before it ends.
  explicit Harness(std::optional<std::string> insert_error = std::nullopt,
                   ScanFolder scan_folder = process_folder,
                   std::chrono::milliseconds store_time = std::chrono::milliseconds(0),
                   std::size_t fails_from = 0, bool takes_more = false) {
    auto [mtx, mrx] = runtime::make_channel<ScanUpdateMessage>(100);
    auto [stx, srx] = runtime::make_channel<std::vector<SongStored>>(100);
    manager_ = std::move(mrx);
    stored_ = std::move(srx);
    ManagerSink sink = [mtx](ScanUpdateMessage m) mutable { return mtx.send(std::move(m)); };
    InsertStore store = [stx, insert_error, store_time, fails_from, takes_more,
                         calls = std::size_t{0}, stored = stored_count_](
                            SongBatches& batches, const TakeMore& more) mutable {
      while (takes_more) {
        std::this_thread::sleep_for(store_time);
        if (!more(batches)) break;
      }
      // The songs of the batches stored together, in the order given.
      std::vector<SongStored> songs;
      for (auto& batch : batches)
        songs.insert(songs.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
      const std::size_t n = songs.size();
      stx.send_blocking(std::move(songs));
      std::this_thread::sleep_for(store_time);
      if (insert_error && calls++ >= fails_from) return StoreOutcome{0, insert_error};
      *stored += n;
      return StoreOutcome{n, std::nullopt};
    };
    scanner_.emplace(std::move(sink), std::move(store), std::move(scan_folder));
    commands_ = scanner_->commands();
  }

  void send(ScannerCommand c) { ASSERT_TRUE(commands_.send_blocking(ScannerInput(std::move(c)))); }
  void scan(const fs::path& dir) { send(command::ScanDir{ScanRequest{dir.string(), {}, {}}}); }

  // The next message of kind T; the others before it are kept in `seen`. A channel
  // that closes or stays quiet for long ends the test (WaitFailed).
  template <class T>
  T next(std::source_location at = std::source_location::current()) {
    while (true) {
      ScanUpdateMessage m = next_within(manager_, "scanner report", at);
      if (auto* t = std::get_if<T>(&m)) return *t;
      seen.push_back(std::move(m));
    }
  }
  // The songs of the next store, as next() waits for them.
  std::vector<SongStored> next_batch(std::source_location at = std::source_location::current()) {
    return next_within(stored_, "batch for the store", at);
  }

  // The scan list, asked for and waited on.
  std::vector<ScanInfo> list(std::source_location at = std::source_location::current()) {
    send(command::GetScansUpdate{});
    return next<update::Status>(at).scans.value_or(std::vector<ScanInfo>{});
  }

  // Songs whose store has returned.
  std::size_t stored_count() const { return *stored_count_; }

  std::vector<ScanUpdateMessage> seen;

 private:
  std::shared_ptr<std::atomic<std::size_t>> stored_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  runtime::Receiver<ScanUpdateMessage> manager_;
  runtime::Receiver<std::vector<SongStored>> stored_;
  // Stopped before the receivers above go, so that its last reports find them.
  std::optional<Scanner> scanner_;
  CommandSender commands_;
};

void small_library(const fs::path& dir, int songs) {
  for (int i = 0; i < songs; ++i)
    write_file(dir / ("Artist - Song " + std::to_string(i) + ".mp4"),
               mp4_file(1000, 2000 + i, true));
}

// Waits until the scan list is idle, so that the list holds only finished scans.
std::vector<ScanInfo> settled(Harness& s,
                              std::source_location at = std::source_location::current()) {
  const auto until = std::chrono::steady_clock::now() + kReportWait;
  while (true) {
    if (std::chrono::steady_clock::now() > until)
      throw WaitFailed("the scan list still showed a scan running after " +
                           std::to_string(kReportWait.count()) + " s",
                       at);
    auto l = s.list(at);
    if (std::none_of(l.begin(), l.end(), [](const ScanInfo& e) {
          return !std::holds_alternative<scan_status::Complete>(e.status) &&
                 !std::holds_alternative<scan_status::Error>(e.status);
        }))
      return l;
  }
}

}  // namespace

// Whether the scan list comes to be empty. Lists sent before the last command may
// still arrive first; a few round trips see past them.
bool list_empties(Harness& s) {
  for (int round = 0; round < 20; ++round)
    if (s.list().empty()) return true;
  return false;
}

TEST(ScanManager, AFolderScannedAgainIsScannedAndItsRecordReplaced) {
  TempDir lib;
  small_library(lib.path(), 2);
  Harness s;
  s.scan(lib.path());
  const auto first = s.next<update::Complete>().report;
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.total, 2u);
  EXPECT_EQ(first.processed, 2u);
  EXPECT_EQ(s.next_batch().size(), 2u);
  // Progress came before the end, with the scan's own number.
  bool progress = false;
  for (const auto& m : s.seen)
    if (auto* i = std::get_if<update::Info>(&m))
      progress = i->info.id == std::optional<std::uint64_t>(1);
  EXPECT_TRUE(progress);

  // A song is added and the folder asked for again: it is scanned again, with
  // the new counts, and every song goes to the store.
  write_file(lib / "Artist - Song 2.mp4", mp4_file(1000, 2002, true));
  s.scan(lib.path());
  const auto again = s.next<update::Complete>().report;
  EXPECT_EQ(again.id, 2u);
  EXPECT_EQ(again.total, 3u);
  EXPECT_EQ(again.processed, 3u);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(s.next_batch().size(), 3u);

  // Its record took the place of the first.
  const auto list = settled(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, std::optional<std::uint64_t>(2));
  EXPECT_EQ(list[0].total, std::optional<std::uint64_t>(3));
  EXPECT_EQ(list[0].processed, std::optional<std::uint64_t>(3));
  EXPECT_EQ(list[0].path, lib.path().string());

  // Clearing takes the record off the list; the folder is still scanned when asked.
  s.send(command::ClearScanDir{lib.path().string()});
  EXPECT_TRUE(list_empties(s));
  s.scan(lib.path());
  EXPECT_EQ(s.next<update::Complete>().report.id, 3u);
  EXPECT_EQ(s.next_batch().size(), 3u);

  // Emptying the library takes every record off.
  EXPECT_EQ(settled(s).size(), 1u);
  s.send(command::ForgetFinishedScans{});
  EXPECT_TRUE(list_empties(s));
}

TEST(ScanManager, TheEndReportWaitsForTheScansBatchesToBeStored) {
  TempDir lib;
  small_library(lib.path(), 130);  // two batches
  Harness s(std::nullopt, process_folder, std::chrono::milliseconds(200));
  s.scan(lib.path());
  const auto end = s.next<update::Complete>().report;
  EXPECT_EQ(end.processed, 130u);
  EXPECT_EQ(s.stored_count(), 130u);
}

// A store takes the batches queued while it runs: none is lost or stored twice,
// and the end report still waits for the last.
TEST(ScanManager, AStoreTakesTheBatchesQueuedWhileItRuns) {
  constexpr std::size_t kSongs = 1000;  // seven batches
  TempDir lib;
  small_library(lib.path(), kSongs);
  Harness s(std::nullopt, process_folder, std::chrono::milliseconds(20), 0, true);
  s.scan(lib.path());
  const auto end = s.next<update::Complete>().report;
  EXPECT_EQ(end.processed, kSongs);
  EXPECT_FALSE(end.error);
  ASSERT_EQ(s.stored_count(), kSongs);
  std::set<std::string> files;
  std::size_t songs = 0;
  while (songs < kSongs) {
    for (const auto& song : s.next_batch()) {
      files.insert(song.media->filename);
      ++songs;
    }
  }
  EXPECT_EQ(songs, kSongs);
  EXPECT_EQ(files.size(), kSongs);
}

// What a store relies on when it asks for more: the batches it holds stay where
// they are and as they are, so that it goes on from the first one added; the
// answer says whether any came; and no batch reaches a second store.
TEST(ScanManager, AStoreThatAsksForMoreGetsTheQueuedBatchesAppended) {
  constexpr int kBatches = 5;
  constexpr int kSongs = 10;  // per batch: all of them fit in one store
  // A scan that hands over its batches and then a progress report, which the scan
  // manager forwards only once it has queued every batch before it.
  ScanFolder scan = [](const ScanJob& job, UpdateSender& tx) -> std::optional<ScanFailure> {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<SongStored> batch(kSongs);
      for (int i = 0; i < kSongs; ++i)
        batch[static_cast<std::size_t>(i)].title = std::to_string(b) + "-" + std::to_string(i);
      tx.send_blocking(update::InsertSongs{job.id, std::move(batch), {}});
    }
    constexpr std::uint32_t n = kBatches * kSongs;
    ScanUpdate all;
    all.id = job.id;
    all.path = job.dir;
    all.total = n;
    all.processed = n;
    tx.send_blocking(update::Info{all});
    tx.send_blocking(update::Complete{{job.dir, job.id, 0, job.requested_at, n, n, {}}});
    return std::nullopt;
  };

  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  std::mutex mutex;
  std::vector<std::string> faults;
  // The titles each store was given in the end, store by store.
  std::vector<std::vector<std::string>> stores;
  InsertStore store = [&](SongBatches& batches, const TakeMore& more) {
    // The first store, of the first batch, runs once the rest wait in the queue.
    all_queued.wait();
    while (true) {
      const SongBatches held = batches;
      const bool added = more(batches);
      std::lock_guard lock(mutex);
      if (batches.size() < held.size() || !std::equal(held.begin(), held.end(), batches.begin()))
        faults.push_back("the batches held were changed");
      if (added != (batches.size() > held.size()))
        faults.push_back("the answer differs from what was added");
      if (!added) break;
    }
    std::lock_guard lock(mutex);
    std::vector<std::string>& titles = stores.emplace_back();
    for (const auto& batch : batches)
      for (const auto& song : batch) titles.push_back(song.title);
    return StoreOutcome{titles.size(), std::nullopt};
  };

  auto [mtx, mrx] = runtime::make_channel<ScanUpdateMessage>(100);
  std::optional<Scanner> scanner;
  scanner.emplace([mtx](ScanUpdateMessage m) mutable { return mtx.send(std::move(m)); },
                  std::move(store), std::move(scan));
  ASSERT_TRUE(scanner->commands().send_blocking(
      ScannerInput(ScannerCommand(command::ScanDir{ScanRequest{"/music", {}, {}}}))));
  bool released = false;
  bool complete = false;
  while (auto m = receive_within(mrx, "scan report")) {
    if (std::holds_alternative<update::Info>(*m) && !released) {
      queued.set_value();
      released = true;
    }
    if (std::holds_alternative<update::Complete>(*m)) {
      complete = true;
      break;
    }
  }
  if (!released) queued.set_value();
  scanner.reset();
  ASSERT_TRUE(complete);
  EXPECT_TRUE(faults.empty()) << faults.front();
  // One store took every batch: the first given, the others added.
  ASSERT_EQ(stores.size(), 1u);
  std::set<std::string> titles(stores[0].begin(), stores[0].end());
  EXPECT_EQ(stores[0].size(), std::size_t{kBatches * kSongs});
  EXPECT_EQ(titles.size(), std::size_t{kBatches * kSongs});
}

TEST(ScanManager, TheScanListShowsAScanCompleteOnlyOnceItsBatchesAreStored) {
  TempDir lib;
  small_library(lib.path(), 130);  // two batches
  Harness s(std::nullopt, process_folder, std::chrono::milliseconds(200));
  s.scan(lib.path());
  while (true) {
    const auto list = s.next<update::Status>().scans.value_or(std::vector<ScanInfo>{});
    if (!list.empty() && std::holds_alternative<scan_status::Complete>(list[0].status)) break;
  }
  EXPECT_EQ(s.stored_count(), 130u);
}

TEST(ScanManager, AFolderThatCannotBeReadEndsInError) {
  TempDir lib;
  Harness s;
  s.scan(lib / "missing");
  const auto report = s.next<update::Complete>().report;
  EXPECT_TRUE(report.error);
  const auto list = settled(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<scan_status::Error>(list[0].status));
}

TEST(ScanManager, AFailedInsertIsReported) {
  TempDir lib;
  small_library(lib.path(), 1);
  Harness s("UNIQUE constraint failed");
  s.scan(lib.path());
  const auto failed = s.next<update::InsertComplete>();
  EXPECT_EQ(failed.error, std::optional<std::string>("UNIQUE constraint failed"));
  EXPECT_EQ(failed.scan_id, 1u);
}

TEST(ScanManager, AScanWithABatchThatCouldNotBeStoredEndsInError) {
  struct Case {
    const char* name;
    std::size_t fails_from;  // the first store that fails
  };
  const std::vector<Case> cases = {
      {"every batch refused", 0},
      {"the first batch stored, then the disk full", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir lib;
    small_library(lib.path(), 300);  // at least two batches
    Harness s("database or disk is full", process_folder, std::chrono::milliseconds(0),
              c.fails_from);
    s.scan(lib.path());
    const auto end = s.next<update::Complete>().report;
    EXPECT_EQ(end.processed, 300u);
    const std::string stored = std::to_string(s.stored_count());
    EXPECT_EQ(end.error, stored + " of 300 songs stored: database or disk is full");
    if (c.fails_from > 0) {
      EXPECT_GT(s.stored_count(), 0u);
    }
    // The host heard of the first failed batch, once.
    std::size_t failures = 0;
    for (const auto& m : s.seen)
      if (auto* f = std::get_if<update::InsertComplete>(&m); f && f->error) ++failures;
    EXPECT_EQ(failures, 1u);
    // The scan list says the same.
    const auto list = settled(s);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, ScanStatus(scan_status::Error{*end.error}));
  }
}

TEST(ScanManager, ACancelledScanNeverEndsTheNextOne) {
  TempDir big;
  for (int i = 0; i < 3000; ++i) write_file(big / ("f" + std::to_string(i) + ".txt"), Bytes(1, 0));
  TempDir small;
  small_library(small.path(), 1);
  Harness s;
  s.scan(big.path());
  s.send(command::CancelScanDir{big.path().string()});
  s.scan(small.path());
  // Whatever the cancelled job still sent, the second scan ends with its own report.
  ScanComplete end;
  do {
    end = s.next<update::Complete>().report;
    if (end.id == 1) {
      EXPECT_EQ(end.total, 3000u);  // only had it finished before the cancel
    }
  } while (end.id != 2);
  EXPECT_EQ(end.total, 1u);
  EXPECT_EQ(end.dir, small.path().string());
  const auto list = settled(s);
  for (const auto& e : list) {
    if (e.id == std::optional<std::uint64_t>(2)) {
      EXPECT_EQ(e.total, std::optional<std::uint64_t>(1));
    }
  }
}

TEST(ScanManager, QueuedRequestsRunInTurn) {
  TempDir a;
  TempDir b;
  small_library(a.path(), 3);
  small_library(b.path(), 1);
  Harness s;
  s.scan(a.path());
  s.scan(b.path());
  EXPECT_EQ(s.next<update::Complete>().report.id, 1u);
  EXPECT_EQ(s.next<update::Complete>().report.id, 2u);
  std::size_t stored = 0;
  stored += s.next_batch().size();
  stored += s.next_batch().size();
  EXPECT_EQ(stored, 4u);
}

TEST(ScanManager, AJobThatThrowsEndsInErrorAndTheNextScanRuns) {
  TempDir bad;
  TempDir good;
  small_library(good.path(), 2);
  ScanFolder scan = [bad = bad.path().string()](const ScanJob& job, UpdateSender& tx) {
    if (job.dir == bad) throw std::runtime_error("injected failure");
    return process_folder(job, tx);
  };
  Harness s(std::nullopt, scan);
  s.scan(bad.path());
  s.scan(good.path());
  const auto failed = s.next<update::Complete>().report;
  EXPECT_EQ(failed.id, 1u);
  EXPECT_EQ(failed.error, std::optional<std::string>("injected failure"));
  const auto next = s.next<update::Complete>().report;
  EXPECT_EQ(next.id, 2u);
  EXPECT_EQ(next.total, 2u);
  EXPECT_FALSE(next.error);
  const auto list = settled(s);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    if (e.path == bad.path().string()) {
      EXPECT_EQ(e.status, ScanStatus(scan_status::Error{"injected failure"}));
    } else {
      EXPECT_EQ(e.status, ScanStatus(scan_status::Complete{}));
    }
  }
}

TEST(Scanner, StoppingCancelsTheRunningScan) {
  // A scan that runs until it is cancelled: the scanner's destructor must end it.
  std::atomic<bool> started{false};
  ScanFolder endless = [&](const ScanJob& job, UpdateSender&) -> std::optional<ScanFailure> {
    started = true;
    while (!job.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ScanFailure{};
  };
  TempDir lib;
  auto s = std::make_unique<Harness>(std::nullopt, endless);
  s->scan(lib.path());
  s->scan(lib / "queued");
  const auto until = std::chrono::steady_clock::now() + kReportWait;
  while (!started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started) << "the scan did not start within " << kReportWait.count() << " s";
  s.reset();  // returns once the scan has seen its cancel flag
}
