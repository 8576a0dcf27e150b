// The manager's operations end to end: folder listings, scans with the real
// scanner, settings that outlive a restart, refused stores, sign-in addresses.
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <ostream>

#include "../../scanner/tests/fixtures.hpp"
#include "fixture.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/runner.hpp"
#include "manager_impl.hpp"

namespace kovira::manager::testing {
namespace {

namespace rq = pages::request_action;
namespace fs = std::filesystem;

// A folder holding `files` empty files named f00000, f00001, ...
std::string folder_of(const TempDir& dir, const std::string& name, std::size_t files) {
  const fs::path p = dir.path() / name;
  fs::create_directories(p);
  for (std::size_t i = 0; i < files; ++i) {
    char n[32];
    // The zero padding makes order by name the same as order of creation, so a position in a
    // sorted listing gives the file's name directly.
    std::snprintf(n, sizeof n, "f%05zu", i);
    std::ofstream(p / n).put('x');
  }
  return p.string();
}

// One row of the paging table: how many entries the folder has, which page is asked for, and what
// must come back. The four numbers of a Pagenation stand in the order page, page size, number of
// pages, number of entries; {2, 100, 3, 250} is the second of three pages over 250 entries.
struct PageCase {
  const char* name;
  std::size_t entries;  // the folder's own entry included
  // With nullopt the caller names no page, and the listing picks the first one and works out the
  // other numbers itself.
  std::optional<Pagenation> asked;
  Pagenation answered;
  std::size_t listed;
  // Position of the first listed entry; its name is f<first - 1> (0: the folder).
  std::size_t first;
};

// CTest's names show the case's name instead of its bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ListDirPaging : public ::testing::TestWithParam<PageCase> {};

// Builds a real folder for the row, lists it without a running manager, and compares the page
// numbers, the length of the list and the first name.
TEST_P(ListDirPaging, PagesAsAsked) {
  const PageCase& c = GetParam();
  TempDir dir;
  // The folder itself takes one place in the listing, so one file fewer is made; a row must
  // therefore have at least one entry.
  const std::string path = folder_of(dir, "d", c.entries - 1);
  // The last argument is the home folder, which matters only for the home marker. A path that does
  // not exist would show up at once if it were used here.
  pages::DirListing l = detail::list_dir_page(c.asked, path, "/nowhere");
  EXPECT_EQ(l.dir, path);
  EXPECT_EQ(l.page, c.answered);
  ASSERT_EQ(l.list.size(), c.listed);
  // Position 0 is the folder's own entry, which has no f-name, and subtracting one from 0 would
  // wrap around. For a first position of 100 the expected name is f00099.
  if (c.listed > 0 && c.first > 0) {
    char n[24];
    std::snprintf(n, sizeof n, "f%05zu", c.first - 1);
    EXPECT_EQ(l.list.front().name, n);
  }
}

// Without a page asked for, up to 100 entries fit on one page, and 101 give two. A size above 100
// is cut in the answer, but the start still follows the size asked for: page 4 of size 200 starts
// at 3 * 200 = 600 and lists 100 entries from there. Page 9 of size 10 would start at 80 of 50, so
// the list is empty and the numbers come back as asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListDirPaging,
    ::testing::Values(
        PageCase{"small_unpaged", 12, std::nullopt, {1, 12, 1, 12}, 12, 0},
        PageCase{"exactly_100", 100, std::nullopt, {1, 100, 1, 100}, 100, 0},
        PageCase{"101_unpaged", 101, std::nullopt, {1, 100, 2, 101}, 100, 0},
        PageCase{"second_of_three", 250, Pagenation{2, 100, 3, 250}, {2, 100, 3, 250}, 100, 100},
        PageCase{"last_of_three", 250, Pagenation{3, 100, 3, 250}, {3, 100, 3, 250}, 50, 200},
        PageCase{"c_equals_t", 500, Pagenation{1, 30, 1, 500}, {1, 30, 1, 500}, 30, 0},
        PageCase{"t_below_two", 50, Pagenation{1, 30, 0, 0}, {1, 50, 1, 50}, 50, 0},
        PageCase{"size_capped_at_100", 1000, Pagenation{4, 200, 5, 1000}, {4, 100, 5, 1000}, 100,
                 600},
        PageCase{"beyond_the_end", 50, Pagenation{9, 10, 9, 50}, {9, 10, 9, 50}, 0, 0},
        PageCase{"page_size_zero", 50, Pagenation{2, 0, 2, 50}, {2, 0, 2, 50}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListDir, MarkersAndMissingPaths) {
  TempDir dir;
  const std::string home = folder_of(dir, "home", 3);
  auto l = detail::list_dir_page(std::nullopt, "__HOME__", home);
  EXPECT_EQ(l.dir, home);
  // Three files and the folder's own entry.
  EXPECT_EQ(l.list.size(), 4u);
  // Only the exact text is a marker.
  l = detail::list_dir_page(std::nullopt, "__home__", home);
  EXPECT_EQ(l.dir, "__home__");
  EXPECT_TRUE(l.list.empty());
  // A path that does not exist is no error: it is echoed back with an empty list, as page 1 of 1
  // with no entries.
  EXPECT_EQ(l.page, (Pagenation{1, 0, 1, 0}));
  l = detail::list_dir_page(std::nullopt, "__DRIVES__", home);
  EXPECT_EQ(l.dir, "");
  EXPECT_TRUE(l.list.empty());
}

// The last page of a large folder: 9999 files and the folder make 10000 entries, page 100 covers
// positions 9900 to 9999, and position 9999 holds f09998.
TEST(ListDir, TenThousandEntries) {
  TempDir dir;
  const std::string path = folder_of(dir, "big", 9999);
  auto l = detail::list_dir_page(Pagenation{100, 100, 100, 10000}, path, "/");
  EXPECT_EQ(l.page, (Pagenation{100, 100, 100, 10000}));
  ASSERT_EQ(l.list.size(), 100u);
  EXPECT_EQ(l.list.back().name, "f09998");
}

// The same listing asked through a running manager. 120 files and the folder make 121 entries, so
// the second page of 100 holds the remaining 21. The answer carries the request's cmi, which is
// how a page matches answers to what it sent.
TEST_F(ManagerTest, ListDirAnswersTheAskedPage) {
  start();
  Page p = connect();
  const std::string path = folder_of(dir_, "music", 120);
  send(p, rq::ListDir{path}, "l", Pagenation{2, 100, 2, 121});
  auto m = next(p);
  auto* d = as<ra::DirList>(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(m->cmi, "l");
  EXPECT_EQ(d->value.dir, path);
  EXPECT_EQ(d->value.page, (Pagenation{2, 100, 2, 121}));
  EXPECT_EQ(d->value.list.size(), 21u);
}

// ---------------------------------------------------------------------------
// Scans

// The scanner as the assembly makes it, storing its batches in the test's database.
ScannerStarter real_scanner(db::DbPool pool) {
  // Both lambdas capture the pool by value, because they run long after this function has
  // returned.
  return [pool](scanner::ManagerSink sink) {
    scanner::InsertStore store = [pool](scanner::SongBatches& batches,
                                        const scanner::TakeMore&) -> scanner::StoreOutcome {
      // All batches handed over in one call are joined and stored with a single request. The songs
      // are moved out, so the batches must not be read afterwards.
      std::vector<SongStored> songs;
      for (auto& batch : batches)
        songs.insert(songs.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
      auto r = db::run_db_request(pool, db::DbRequest::InsertStoreSongs{std::move(songs)});
      // A refused request reports none of its songs as stored and passes the database's text on;
      // that text later ends up in the scan's failure message.
      if (auto* e = std::get_if<db::DbResponse::Error>(&r.value)) return {0, e->text};
      auto* count = std::get_if<db::DbResponse::Count>(&r.value);
      return {count ? count->value : 0, std::nullopt};
    };
    return std::make_unique<scanner::Scanner>(std::move(sink), std::move(store));
  };
}

// A folder of three songs, each an MP3 with its CDG.
fs::path make_three_songs(const fs::path& music) {
  fs::create_directories(music);
  for (int i = 0; i < 3; ++i) {
    // The tag and the file name agree on artist and title, so tests can look a song up as "Song
    // 1". The sizes grow with the index, so the files of one pair differ from those of the next.
    scanner::fixtures::Bytes b = scanner::fixtures::id3_tag("Artist", "Song " + std::to_string(i));
    scanner::fixtures::append(b, scanner::fixtures::mp3_cbr(40 + 10 * i));
    scanner::fixtures::write_file(music / ("Artist - Song " + std::to_string(i) + ".mp3"), b);
    scanner::fixtures::write_file(music / ("Artist - Song " + std::to_string(i) + ".cdg"),
                                 scanner::fixtures::cdg(300 + static_cast<std::size_t>(i)));
  }
  return music;
}

// Scans with the real scanner, storing in the test's database.
class ManagerScanTest : public ManagerTest {
 protected:
  // The base set-up goes first because the pool is dereferenced here. The starter has to be in
  // place before a test calls start(), which is why the tests start the manager themselves.
  void SetUp() override {
    ManagerTest::SetUp();
    start_scanner_ = real_scanner(*pool_);
  }

  // Waits for the "Scan Complete" flash and returns its text (empty when none came);
  // notes whether progress was reported on the way.
  static std::string scan_complete(Page& p, bool* progress = nullptr) {
    // The 60 seconds apply to each message, not to the whole scan. Messages read on the way are
    // dropped, so a test that needs them has to read them itself.
    while (auto m = next(p, 60s)) {
      if (progress && (as<ra::ScanUpdate>(m) || as<ra::PendingScans>(m))) *progress = true;
      if (auto* f = as<ra::FlashMessage>(m)) {
        // An error flash fails the test but does not end the wait; after a failed scan the loop
        // runs out of messages and the empty text is returned.
        EXPECT_NE(f->value.status, pages::FlashStatus::Error) << f->value.message;
        if (f->value.message.rfind("Scan Complete", 0) == 0) return f->value.message;
      }
    }
    return {};
  }

  // The number of stored songs; asked again for a while until it is `expected`, since
  // batches may be stored just after the end report.
  std::size_t stored_songs(Page& p, std::size_t expected) {
    std::size_t found = 0;
    // Up to 200 rounds with 20 ms between them, so at least about four seconds pass before a wrong
    // count is returned. The last count seen is what the caller gets to compare.
    for (int attempt = 0; attempt < 200; ++attempt) {
      send(p, rq::GetAllSongs{}, "q");
      while (auto m = next(p)) {
        // Late scan reports can arrive before the answer and are dropped here. Flashes a test
        // wants to check on this page must be read before this is called.
        if (m->cmi != "q") continue;
        if (auto* q = as<ra::QueryResult>(m))
          if (auto* s = std::get_if<query_result::StoredSongs>(&q->value)) found = s->value.size();
        break;
      }
      if (found == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }
};

TEST_F(ManagerScanTest, ScanFindsSongsThatAreThenQueryable) {
  start();
  Page p = connect();
  const fs::path music = make_three_songs(dir_.path() / "scan");
  ScanRequest req;
  req.path = music.string();
  send(p, rq::ScanDir{req}, "s");
  bool progress = false;
  const std::string complete = scan_complete(p, &progress);
  EXPECT_TRUE(progress);
  // Files are counted, not songs: three pairs of MP3 and CDG make 6 processed files but only 3
  // stored songs.
  EXPECT_EQ(complete, "Scan Complete " + music.string() + " processed: 6");
  EXPECT_EQ(stored_songs(p, 3), 3u);
}

// An archive the scan refused is named to every console after the end's word.
TEST_F(ManagerScanTest, AnArchiveRefusedIsNamedToEveryConsole) {
  start();
  Page host = connect();
  Page other = connect();
  const fs::path music = make_three_songs(dir_.path() / "scan");
  scanner::fixtures::write_file(
      music / "Out - Side.zip",
      scanner::fixtures::zip_archive({{"../Out - Side.mp3", scanner::fixtures::mp3_cbr(40)}}));
  ScanRequest req;
  req.path = music.string();
  // Archives are to be unpacked into a temporary folder. The entry's name starts with "../" and
  // would land outside that folder, so the scan refuses the whole archive.
  req.zipfile_strategy = zip_strategy::UnzipToTempDir{};
  send(host, rq::ScanDir{req}, "s");
  for (Page* p : {&host, &other}) {
    // The refused archive still counts as processed: 6 files of the pairs and the zip make 7.
    EXPECT_EQ(scan_complete(*p), "Scan Complete " + music.string() + " processed: 7");
    // The warning must be the very next message after the completion flash, with nothing in
    // between.
    auto m = next(*p);
    ASSERT_TRUE(as<ra::FlashMessage>(m));
    EXPECT_EQ(as<ra::FlashMessage>(m)->value.status, pages::FlashStatus::Warning);
    EXPECT_EQ(as<ra::FlashMessage>(m)->value.message,
              "Archive refused in " + music.string() +
                  ": Out - Side.zip (entry outside the folder: ../Out - Side.mp3)");
  }
  // The refusal costs only the archive's own song; the three pairs beside it are stored.
  EXPECT_EQ(stored_songs(host, 3), 3u);
}

TEST_F(ManagerScanTest, AFolderScannedBeforeTheLibraryWasClearedIsScannedAgain) {
  start();
  Page p = connect();
  ScanRequest req;
  req.path = make_three_songs(dir_.path() / "scan").string();
  send(p, rq::ScanDir{req}, "s");
  ASSERT_FALSE(scan_complete(p).empty());
  ASSERT_EQ(stored_songs(p, 3), 3u);

  send(p, rq::ClearLibrary{}, "c");
  std::optional<std::string> cleared;
  // Reports left over from the scan may still be queued, so everything is skipped until the answer
  // to this request.
  while (auto m = next(p)) {
    if (m->cmi != "c") continue;
    if (auto* f = as<ra::FlashMessage>(m)) cleared = f->value.message;
    break;
  }
  // The comparison also fails when no answer came, since an empty optional never equals a text.
  ASSERT_EQ(cleared, "Cleared library");
  EXPECT_EQ(stored_songs(p, 0), 0u);

  // The same request with the files unchanged on disk. Having seen the folder before must not make
  // the scan pass over songs the library no longer holds.
  send(p, rq::ScanDir{req}, "s2");
  ASSERT_FALSE(scan_complete(p).empty());
  EXPECT_EQ(stored_songs(p, 3), 3u);
}

// A folder scanned again without clearing its scan first: the song added since is
// stored, every console hears the new counts, and the host's edits of the songs the
// first scan found are kept.
TEST_F(ManagerScanTest, AFolderScannedAgainFindsWhatWasAddedAndKeepsTheHostsEdits) {
  start();
  Page host = connect();
  Page other = connect();
  const fs::path music = make_three_songs(dir_.path() / "scan");
  ScanRequest req;
  req.path = music.string();
  send(host, rq::ScanDir{req}, "s");
  EXPECT_EQ(scan_complete(host), "Scan Complete " + music.string() + " processed: 6");
  EXPECT_EQ(scan_complete(other), "Scan Complete " + music.string() + " processed: 6");
  ASSERT_EQ(stored_songs(host, 3), 3u);

  // The stored songs by title, asked for again.
  const auto library = [&] {
    // Keyed by title, which works because each title occurs once in this test.
    std::map<std::string, SongStored> by_title;
    send(host, rq::GetAllSongs{}, "all");
    while (auto m = next(host)) {
      if (m->cmi != "all") continue;
      if (auto* q = as<ra::QueryResult>(m))
        if (auto* songs = std::get_if<query_result::StoredSongs>(&q->value))
          for (const SongStored& song : songs->value) by_title[song.title] = song;
      break;
    }
    return by_title;
  };
  const auto before = library();
  // Must hold before at() is used below, which throws for a title that is missing.
  ASSERT_EQ(before.count("Song 1"), 1u);
  SongStoredUpdate edit;
  // The id is taken from the stored song and kept in the edit, so that the check after the second
  // scan can tell the same song from a new one.
  edit.id = before.at("Song 1").id;
  edit.title = "Edited Title";
  edit.artist_name = "Edited Artist";
  send(host, rq::UpdateStoredSong{edit}, "e");
  while (auto m = next(host)) {
    if (m->cmi != "e") continue;
    auto* q = as<ra::QueryResult>(m);
    ASSERT_TRUE(q);
    EXPECT_FALSE(std::holds_alternative<query_result::Failure>(q->value));
    break;
  }

  // A pair is added; the folder is asked for again as it stands in the scan list.
  scanner::fixtures::Bytes added = scanner::fixtures::id3_tag("Artist", "Song 3");
  // The arguments continue the series of make_three_songs for index 3: 40 + 10 * 3 = 70 and 300 +
  // 3 = 303.
  scanner::fixtures::append(added, scanner::fixtures::mp3_cbr(70));
  scanner::fixtures::write_file(music / "Artist - Song 3.mp3", added);
  scanner::fixtures::write_file(music / "Artist - Song 3.cdg", scanner::fixtures::cdg(303));
  send(host, rq::ScanDir{req}, "s2");
  for (Page* p : {&host, &other}) {
    // Taken from the update with the Complete status, which has to arrive before the flash,
    // because the loop stops at the flash.
    std::optional<std::uint64_t> processed;
    std::string flash;
    while (auto m = next(*p, 60s)) {
      if (auto* u = as<ra::ScanUpdate>(m);
          u && std::holds_alternative<scan_status::Complete>(u->value.status))
        processed = u->value.processed;
      // The prefix matches "Scan Complete" and "Scan failed" alike, so a failed scan ends the loop
      // at once and shows its text in the comparison below.
      if (auto* f = as<ra::FlashMessage>(m); f && f->value.message.starts_with("Scan ")) {
        flash = f->value.message;
        break;
      }
    }
    // A second scan counts the whole folder again, not just what is new: four pairs make 8 files.
    EXPECT_EQ(processed, std::optional<std::uint64_t>(8));
    EXPECT_EQ(flash, "Scan Complete " + music.string() + " processed: 8");
  }

  ASSERT_EQ(stored_songs(host, 4), 4u);
  const auto after = library();
  EXPECT_EQ(after.count("Song 3"), 1u);
  // The tag in the file still says "Song 1". Its absence here shows that the second scan neither
  // put the old title back nor stored the file as a further song.
  EXPECT_EQ(after.count("Song 1"), 0u);
  ASSERT_EQ(after.count("Edited Title"), 1u);
  EXPECT_EQ(after.at("Edited Title").id, edit.id);
  EXPECT_EQ(after.at("Edited Title").artist_name, "Edited Artist");
}

TEST_F(ManagerScanTest, AScanThatCouldNotBeStoredEndsInErrorOnEveryConsole) {
  // The scanner stores through the same database opened read-only: SQLite refuses
  // every write.
  auto read_only = db::DbPool::open("file:" + dir_.file("zdevdb") + "-4?mode=ro",
                                    db::testing::short_options());
  ASSERT_TRUE(read_only) << read_only.error();
  // Replaces the starter from SetUp, so it must come before start(). Only the scanner gets the
  // read-only pool; the manager keeps the test's own, through which the songs are counted at the
  // end.
  start_scanner_ = real_scanner(read_only.value());
  start();
  Page host = connect();
  Page other = connect();
  ScanRequest req;
  req.path = make_three_songs(dir_.path() / "scan").string();
  send(host, rq::ScanDir{req}, "s");
  // The three songs were found but the store reported 0 of them with the text "DB ERROR"; the
  // manager puts the folder in front.
  const std::string failed = "Scan failed " + req.path + ": 0 of 3 songs stored: DB ERROR";
  for (Page* p : {&host, &other}) {
    std::optional<ScanStatus> status;
    std::optional<std::string> flash;
    while (auto m = next(*p, 60s)) {
      // Active updates only tell of progress. What is kept is the status the scan ended with.
      if (auto* u = as<ra::ScanUpdate>(m); u && !std::holds_alternative<scan_status::Active>(u->value.status))
        status = u->value.status;
      if (auto* f = as<ra::FlashMessage>(m); f && f->value.message.starts_with("Scan ")) {
        EXPECT_EQ(f->value.status, pages::FlashStatus::Error);
        flash = f->value.message;
        break;
      }
    }
    // The status carries the bare reason, while the flash carries the same reason behind "Scan
    // failed" and the path.
    EXPECT_EQ(status, ScanStatus(scan_status::Error{"0 of 3 songs stored: DB ERROR"}));
    EXPECT_EQ(flash, failed);
  }
  EXPECT_EQ(stored_songs(host, 0), 0u);
}

// A failed start is not remembered: each request that needs the scanner calls the starter again
// and gets its own flash. The count of two also shows that start() alone does not call it.
TEST_F(ManagerTest, ScannerThatFailsToStartIsTriedAgain) {
  int attempts = 0;
  start_scanner_ = [&attempts](scanner::ManagerSink) -> std::unique_ptr<scanner::Scanner> {
    ++attempts;
    throw std::runtime_error("no threads left");
  };
  start();
  Page p = connect();
  send(p, rq::GetScansUpdate{}, "1");
  auto m = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(m));
  EXPECT_EQ(as<ra::FlashMessage>(m)->value.message, "Failed to start scanner");
  send(p, rq::GetScansUpdate{}, "2");
  ASSERT_TRUE(as<ra::FlashMessage>(next(p)));
  EXPECT_EQ(attempts, 2);
}

// No scanner runs here. Its reports are posted to the manager by hand, one at a time, so the exact
// messages each one causes and their order can be checked.
TEST_F(ManagerTest, ScannerReportsReachTheConsoles) {
  start();
  Page p = connect();
  scanner::update::SongsToInsert ins;
  ins.info.path = "/m";
  ins.info.processed = 0;
  post(ManagerMessage(manager_message::Sum{ins}));
  auto m = next(p);
  ASSERT_TRUE(as<ra::ScanUpdate>(m));
  // A batch that was not stored is told at once as an error flash, without waiting for the scan to
  // end.
  post(ManagerMessage(manager_message::Sum{scanner::update::InsertComplete{1, "DB ERROR"}}));
  m = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(m));
  EXPECT_EQ(as<ra::FlashMessage>(m)->value.status, pages::FlashStatus::Error);
  // The end of a scan causes two messages, first the update with the final status and then the
  // flash.
  scanner::update::Complete c;
  c.report.dir = "/m";
  c.report.processed = 120;
  post(ManagerMessage(manager_message::Sum{c}));
  m = next(p);
  auto* u = as<ra::ScanUpdate>(m);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->value.processed, 120u);
  EXPECT_TRUE(std::holds_alternative<scan_status::Complete>(u->value.status));
  m = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(m));
  EXPECT_EQ(as<ra::FlashMessage>(m)->value.message, "Scan Complete /m processed: 120");

  // A folder that could not be read ends as failed, not as complete.
  scanner::update::Complete failed;
  failed.report.dir = "/gone";
  failed.report.error = "No such file or directory";
  post(ManagerMessage(manager_message::Sum{failed}));
  m = next(p);
  u = as<ra::ScanUpdate>(m);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->value.status, ScanStatus(scan_status::Error{"No such file or directory"}));
  m = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(m));
  EXPECT_EQ(as<ra::FlashMessage>(m)->value.status, pages::FlashStatus::Error);
  EXPECT_EQ(as<ra::FlashMessage>(m)->value.message, "Scan failed /gone: No such file or directory");

  // The archives a scan refused: a warning after the end's word, naming the first few.
  const std::vector<std::pair<std::size_t, std::string>> refusals = {
      {1, "Archive refused in /m: a0.zip (why 0)"},
      {3, "3 archives refused in /m: a0.zip (why 0); a1.zip (why 1); a2.zip (why 2)"},
      {5, "5 archives refused in /m: a0.zip (why 0); a1.zip (why 1); a2.zip (why 2); and 2 more"},
  };
  for (const auto& [count, text] : refusals) {
    SCOPED_TRACE(count);
    // Nothing is set for the processed count, so the completion flash says 0. The order stays
    // update, completion flash, warning.
    scanner::update::Complete refused;
    refused.report.dir = "/m";
    for (std::size_t i = 0; i < count; ++i)
      refused.report.refused.push_back(
          {"a" + std::to_string(i) + ".zip", "why " + std::to_string(i)});
    post(ManagerMessage(manager_message::Sum{refused}));
    m = next(p);
    u = as<ra::ScanUpdate>(m);
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::holds_alternative<scan_status::Complete>(u->value.status));
    m = next(p);
    ASSERT_TRUE(as<ra::FlashMessage>(m));
    EXPECT_EQ(as<ra::FlashMessage>(m)->value.message, "Scan Complete /m processed: 0");
    m = next(p);
    ASSERT_TRUE(as<ra::FlashMessage>(m));
    EXPECT_EQ(as<ra::FlashMessage>(m)->value.status, pages::FlashStatus::Warning);
    EXPECT_EQ(as<ra::FlashMessage>(m)->value.message, text);
  }
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(ManagerTest, SettingsOutliveARestart) {
  start();
  Page p = connect();
  UserPrefsUpdate u;
  // Only this switch is set in the update; the fields left alone are not part of the request.
  u.require_local_login = false;
  send(p, rq::UpdateUserPrefs{u}, "u");
  // Named a switch: the admins, then the sender.
  ASSERT_TRUE(as<ra::UserPrefs>(next(p)));
  auto own = next(p);
  ASSERT_TRUE(as<ra::UserPrefs>(own));
  EXPECT_EQ(own->cmi, "u");
  EXPECT_FALSE(as<ra::UserPrefs>(own)->value.require_local_login);
  send(p, rq::UpdateLocalPasscode{"newcode"}, "c");
  ASSERT_TRUE(as<ra::StartUpDump>(next(p)));
  auto f = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(f));
  EXPECT_EQ(as<ra::FlashMessage>(f)->value.message, "Local access code updated");
  // The same code again: nobody is told.
  send(p, rq::UpdateLocalPasscode{"newcode"}, "c2");
  // After the pending messages are drained, an empty skipped_ shows that the repeated code caused
  // neither a dump nor a flash.
  settle(p);
  EXPECT_TRUE(skipped_.empty());
  // Stopped before the database is read, so that what follows sees what a later start would find.
  stop();

  // What the start-up reads back.
  auto prefs_text = db::get_kv(*pool_, "user_prefs");
  ASSERT_TRUE(prefs_text);
  auto prefs = codec::read_json<UserPrefs>(prefs_text.value());
  ASSERT_TRUE(prefs);
  EXPECT_FALSE(prefs->require_local_login);
  auto app_text = db::get_kv(*pool_, "zdevusapp");
  ASSERT_TRUE(app_text);
  auto app = codec::read_json<AppInitConfig>(app_text.value());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->local_access_code, "newcode");

  // The second start gets a fresh object built only from the stored text. Keeping the old one
  // would let the code survive in memory and prove nothing about the store.
  app_init_ = std::make_shared<SharedAppInit>(app.value());
  start();
  Page q = connect();
  send(q, rq::GetStartDump{}, "d");
  auto d = next(q);
  ASSERT_TRUE(as<ra::StartUpDump>(d));
  EXPECT_EQ(as<ra::StartUpDump>(d)->value.app_info.local_access_code, "newcode");
}

TEST_F(ManagerTest, RefusedStoresSayNotSaved) {
  {
    // The block gives the connection back to the pool before the manager starts. The triggers
    // abort each insert and update on _kv, so storing a setting fails whether its key exists or
    // not, while reads go on working.
    auto c = pool_->get();
    ASSERT_TRUE(c);
    (*c)->execute_batch(
        "CREATE TRIGGER no_kv_insert BEFORE INSERT ON _kv BEGIN SELECT RAISE(ABORT, 'read only'); "
        "END; CREATE TRIGGER no_kv_update BEFORE UPDATE ON _kv BEGIN SELECT RAISE(ABORT, 'read "
        "only'); END;");
  }
  start();
  Page p = connect();
  send(p, rq::UpdateLocalPasscode{"other"}, "c");
  auto dump = next(p);
  ASSERT_TRUE(as<ra::StartUpDump>(dump));
  // The code in force is shown; the flash says it was not kept.
  EXPECT_EQ(as<ra::StartUpDump>(dump)->value.app_info.local_access_code, "other");
  auto f = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(f));
  EXPECT_EQ(as<ra::FlashMessage>(f)->value.message, "Local access code not saved");
  EXPECT_EQ(as<ra::FlashMessage>(f)->value.status, pages::FlashStatus::Error);

  UserPrefsUpdate u;
  u.serve_player_app = true;
  send(p, rq::UpdateUserPrefs{u}, "u");
  std::vector<std::string> seen;
  // Three messages are due: the preferences twice, once to the admins and once to the sender, and
  // the error flash. Their order is left open, so they are collected first and checked afterwards.
  for (int i = 0; i < 3; ++i) {
    auto m = next(p);
    ASSERT_TRUE(m);
    if (auto* fl = as<ra::FlashMessage>(m)) seen.push_back(fl->value.message);
    if (as<ra::UserPrefs>(m)) seen.push_back("prefs");
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Preferences not saved"), seen.end());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "prefs"), 2);
}

// Clearing a library that is already empty succeeds with the same flash, and clearing the token is
// answered with the start-up dump.
TEST_F(ManagerTest, ClearLibraryAndInformation) {
  start();
  Page p = connect();
  send(p, rq::ClearLibrary{}, "c");
  auto f = next(p);
  ASSERT_TRUE(as<ra::FlashMessage>(f));
  EXPECT_EQ(as<ra::FlashMessage>(f)->value.message, "Cleared library");
  send(p, rq::GetDirInfo{}, "d");
  auto d = next(p);
  ASSERT_TRUE(as<ra::DirInfo>(d));
  EXPECT_EQ(as<ra::DirInfo>(d)->value.os, "linux");
  send(p, rq::ClearAppToken{}, "t");
  EXPECT_TRUE(as<ra::StartUpDump>(next(p)));
}

// A write waits for its turn in the queue of the blocking pool's thread for writes,
// not on a thread of the pool: with the pool's two threads and the write turn held,
// a read by key asked behind many writes is answered while they wait, and the writes
// are answered once the turn is free.
TEST_F(ManagerTest, WritesWaitingForTheirTurnLeaveReadsTheirThreads) {
  start();
  Page host = connect();
  // Drains what the connection itself caused, so that the first message read later can only belong
  // to the requests below.
  settle(host);
  // More writes than the pool has threads: if each waiting write held a thread, none would be left
  // for the read.
  constexpr std::size_t kWrites = 8;
  {
    // Holding the write connection keeps all the inserts waiting until the block ends and gives it
    // back.
    auto held = pool_->get(db::PoolUse::write);
    ASSERT_TRUE(held) << held.error();
    for (std::size_t i = 0; i < kWrites; ++i) {
      const std::string name = "list " + std::to_string(i);
      send(host, rq::InsertSonglist{UpdateSonglist{std::nullopt, name, {}, {}}},
           "w" + std::to_string(i));
    }
    // The read is sent only once a write is known to wait. Otherwise it could be answered simply
    // by getting there first.
    ASSERT_TRUE(eventually([&] { return pool_->writes_waiting() > 0; }));
    // No song has this id; any query result will do, since only the time of the answer matters.
    send(host, rq::GetSongById{4242}, "read");
    auto m = next(host, 60s);
    ASSERT_TRUE(m) << "the read waited for the writes";
    EXPECT_EQ(m->cmi, "read");
    EXPECT_TRUE(as<ra::QueryResult>(m));
  }
  // The order of the answers is left open. Eight different ids among eight answers show that each
  // write was answered exactly once.
  std::set<std::string> answered;
  for (std::size_t i = 0; i < kWrites; ++i) {
    auto m = next(host, 60s);
    ASSERT_TRUE(m);
    auto* q = as<ra::QueryResult>(m);
    ASSERT_TRUE(q);
    EXPECT_TRUE(std::holds_alternative<query_result::Songlists>(q->value));
    answered.insert(m->cmi.value_or(""));
  }
  EXPECT_EQ(answered.size(), kWrites);
  // Asked of the database directly, to see that the answered writes were really stored.
  db::DbResponse lists = db::run_db_request(*pool_, db::DbRequest::GetAllSonglists{});
  ASSERT_TRUE(lists.get_if<db::DbResponse::Songlists>());
  EXPECT_EQ(lists.get_if<db::DbResponse::Songlists>()->lists.size(), kWrites);
}

// ---------------------------------------------------------------------------
// Sign-in

// The start-up information as the next start reads it back; none when never stored.
std::optional<AppInitConfig> stored_app_init(const db::DbPool& pool) {
  auto text = db::get_kv(pool, "zdevusapp");
  if (!text) return std::nullopt;
  auto app = codec::read_json<AppInitConfig>(text.value());
  // Text that is present but cannot be parsed fails the test, so that it does not pass for a value
  // never stored.
  EXPECT_TRUE(app);
  if (!app) return std::nullopt;
  return app.value();
}

TEST_F(ManagerTest, FirstRunEndsWithTheFirstFinishedScan) {
  start();
  Page p = connect();
  // A folder that could not be read is no finished scan.
  scanner::update::Complete failed;
  failed.report.dir = "/gone";
  failed.report.error = "No such file or directory";
  post(ManagerMessage(manager_message::Sum{failed}));
  // The posted report is handled on the manager's side; the state may be looked at only after the
  // page has settled.
  settle(p);
  EXPECT_TRUE(app_init_->get().is_first_run);
  EXPECT_FALSE(stored_app_init(*pool_));

  scanner::update::Complete done;
  done.report.dir = "/m";
  post(ManagerMessage(manager_message::Sum{done}));
  settle(p);
  // The copy in memory and the stored one must both have changed, or the first run would come back
  // with the next start.
  for (const AppInitConfig& c : {app_init_->get(), stored_app_init(*pool_).value_or(AppInitConfig{})}) {
    EXPECT_FALSE(c.is_first_run);
    EXPECT_FALSE(c.needs_onboarding);
    // Finishing a scan is enough to end the first run; no account comes with it.
    EXPECT_FALSE(c.has_account);
  }
}

TEST_F(ManagerTest, SignInReachesEveryConsoleAndClearingTheTokenDropsTheAccount) {
  start();
  Page p = connect();
  Page q = connect();
  const std::string user = "0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e";
  ManagerClient client = handle_.client();
  // The coroutine runs on io_ while get() blocks this thread, so io_ has to be run by another one.
  EXPECT_TRUE(asio::co_spawn(io_, client.signed_in(parse_uuid(user).value()), asio::use_future).get());

  // Skips other messages until a start-up dump arrives; none at all gives an empty optional, which
  // the callers assert on.
  auto dump_of = [](Page& page) -> std::optional<AppInitConfig> {
    while (auto m = next(page)) {
      if (auto* d = as<ra::StartUpDump>(m)) return d->value.app_info;
    }
    return std::nullopt;
  };
  // Neither console asked for anything; the sign-in itself sends the dump to both.
  for (Page* page : {&p, &q}) {
    auto info = dump_of(*page);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user_id, user);
    EXPECT_TRUE(info->has_account);
    EXPECT_FALSE(info->is_first_run);
    EXPECT_FALSE(info->needs_onboarding);
  }
  auto stored = stored_app_init(*pool_);
  ASSERT_TRUE(stored);
  // The whole stored configuration is compared with the one in force, not just the account fields.
  EXPECT_EQ(*stored, app_init_->get());
  EXPECT_TRUE(stored->has_account);

  send(p, rq::ClearAppToken{}, "t");
  auto info = dump_of(p);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_account);
  // The first run stays over.
  EXPECT_FALSE(info->is_first_run);
  stored = stored_app_init(*pool_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_account);
  EXPECT_FALSE(stored->needs_onboarding);
}

TEST_F(ManagerTest, SigninStateIsSingleUseBoundAndExpires) {
  // The clock has to be replaced before start(), so that the manager measures the age of a state
  // with it.
  clock_ = std::make_shared<FakeClock>();
  start();
  Page p = connect();
  send(p, rq::GetLoginCbUrl{}, "l");
  auto m = next(p);
  auto* url = as<ra::LoginCbUrl>(m);
  ASSERT_TRUE(url);
  const std::string& u = url->value;
  const std::string prefix =
      "https://example.test/kvr/c4e1a7b3/signup/?cb_url=http://192.168.1.20:22280/kvr/signin/";
  ASSERT_EQ(u.rfind(prefix, 0), 0u) << u;
  // The address is the prefix, 32 characters of id, further text, and then "&state=" with the
  // state and a closing "&".
  const std::string wsid = u.substr(prefix.size(), 32);
  const auto at = u.find("&state=");
  ASSERT_NE(at, std::string::npos);
  // "&state=" is 7 characters long, so the state starts at at + 7; taking 8 off the length leaves
  // out the closing "&" as well.
  const std::string state = u.substr(at + 7, u.size() - at - 8);
  EXPECT_EQ(u.back(), '&');
  EXPECT_EQ(state.substr(32), ".1.2.3.kovira");

  ManagerClient client = handle_.client();
  auto ask = [&](std::string w, std::string s) {
    auto fut = asio::co_spawn(io_, client.consume_signin_state(std::move(w), std::move(s)),
                              asio::use_future);
    return fut.get();
  };
  // The order matters. A wrong id with the right state and a wrong state with the right id are
  // refused without using the state up, so the true pair still succeeds once; asked again, it is
  // refused.
  EXPECT_FALSE(ask("0123456789abcdef0123456789abcdef", state));
  EXPECT_FALSE(ask(wsid, "ffffffffffffffffffffffffffffffff.1.2.3.kovira"));
  EXPECT_TRUE(ask(wsid, state));
  EXPECT_FALSE(ask(wsid, state));

  // A state older than ten minutes is refused.
  send(p, rq::GetLoginCbUrl{}, "l2");
  auto m2 = next(p);
  ASSERT_TRUE(as<ra::LoginCbUrl>(m2));
  const std::string& u2 = as<ra::LoginCbUrl>(m2)->value;
  const std::string wsid2 = u2.substr(prefix.size(), 32);
  const auto at2 = u2.find("&state=");
  const std::string state2 = u2.substr(at2 + 7, u2.size() - at2 - 8);
  // The second pair is new and unaltered, so only its age of eleven minutes can be the reason for
  // the refusal.
  clock_->advance(std::chrono::minutes(11));
  EXPECT_FALSE(ask(wsid2, state2));
}

TEST_F(ManagerTest, AccountAddress) {
  start();
  ManagerClient client = handle_.client();
  auto a = asio::co_spawn(io_, client.account_address(), asio::use_future).get();
  ASSERT_TRUE(a);
  // Only the beginning is compared, since the text after acc_ref= is not fixed here. Without a
  // user id the path has no segment for it.
  EXPECT_EQ(a->rfind("https://example.test/kvr/c4e1a7b3/account/?acc_ref=", 0), 0u) << *a;
  // Changed while the manager runs; the next address already contains the id, so it is built from
  // the current values on each call.
  app_init_->update([](AppInitConfig& c) { c.user_id = "u-42"; });
  a = asio::co_spawn(io_, client.account_address(), asio::use_future).get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rfind("https://example.test/kvr/c4e1a7b3/account/u-42/?acc_ref=", 0), 0u) << *a;
}

}  // namespace
}  // namespace kovira::manager::testing
