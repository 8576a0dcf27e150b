// The real kovira-server scanning over a page's WebSocket: the scan to its end,
// the library it leaves, and a scan cut short by kill -9 then run again.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/json/source.hpp"
#include "kovira/records/song_stored.hpp"
#include "console_support.hpp"

namespace kovira::test {
namespace {

namespace fx = kovira::scanner::fixtures;

// A folder of `n` MP3+CDG pairs named "Artist i - Title i", each of its own length
// (the library keeps one song per audio content).
void make_library(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const std::string name = "Artist " + std::to_string(i) + " - Title " + std::to_string(i);
    fx::write_file(dir / (name + ".mp3"), fx::mp3_cbr(40 + i));
    fx::write_file(dir / (name + ".cdg"), fx::cdg(100));
  }
}

class ServerScanTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = free_port(); }
  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"--port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto p = std::make_unique<ServerProcess>(data_.path, std::move(args),
                                             std::vector<std::string>{"KOVIRA_API_BASE=https://127.0.0.1:9/"});
    EXPECT_TRUE(p->wait_ready(port_)) << p->stderr_text();
    return p;
  }
  // The SCAN_DIR payload for the media folder.
  std::string scan_payload() const { return R"({"path":")" + media_.path.string() + R"("})"; }
  // Scans the media folder; the "Scan Complete" flash, or empty when none came.
  std::string scan_to_complete(Console& console, int cmi) const {
    console.request("SCAN_DIR", scan_payload(), cmi);
    return console.until({"FLASH_MESSAGE", "Scan Complete"});
  }
  fs::path db_file() const { return data_.path / db::db_file_name("zdevdb"); }
  std::string songs() const { return sql_value(db_file(), "SELECT count(*) FROM _songs"); }
  // The stored batches may trail the end of the scan: waits up to a minute for
  // `count` songs, then gives what is there.
  std::string songs_once(const std::string& count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string n = songs();
    while (n != count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = songs();
    }
    return n;
  }

  TempDir data_;
  TempDir media_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerScanTest, ScanToCompleteListsSongsKeepsAnEditAndServesMediaRanges) {
  make_library(media_.path, 3);
  auto server = start();
  Console console;
  if (!console.open(port_, login_cookie(port_)))
    FAIL() << "no WebSocket session";
  ASSERT_FALSE(scan_to_complete(console, 1).empty());
  console.request("GET_ALL_SONGS_ORDER_BY_ARTIST", "null", 2);
  const std::string listing = console.until({"QUERY_RESULT", "Title 2"});
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(songs_once("3"), "3");

  // The host edits a song's title; a restarted server lists the edit.
  auto held = json::parse(listing);
  ASSERT_TRUE(held) << listing;
  const json::Value* song = &held->find("action")->find("payload")->find("payload")->array().at(0);
  auto stored = codec::read_held<SongStored>(*song);
  ASSERT_TRUE(stored);
  stored->title = "Edited Title";
  console.request("UPDATE_STORED_SONG", codec::to_json(*stored), 3);
  ASSERT_FALSE(console.until({"QUERY_RESULT", "\"cmi\":\"3\""}).empty());
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server = start();
  Console again;
  ASSERT_TRUE(again.open(port_, login_cookie(port_)));
  again.request("GET_ALL_SONGS_ORDER_BY_ARTIST", "null", 4);
  EXPECT_FALSE(again.until({"QUERY_RESULT", "Edited Title"}).empty());

  const std::string media_id = sql_value(db_file(), "SELECT id FROM _song_medias LIMIT 1");
  HttpReply part = http_get(port_, "/media/p1/" + media_id, {{"range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);

  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(integrity_check(db_file()), "ok");
}

// A scan whose folder cannot be kept among the scanned folders (the media routes
// would not serve its linked files) does not start: the page is told that it failed,
// and nothing of the folder is stored.
TEST_F(ServerScanTest, AScanThatCannotRecordItsFolderFailsAndThePageIsTold) {
  make_library(media_.path, 3);
  auto server = start();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER refuse_roots BEFORE INSERT ON _kv "
                                "WHEN NEW.key = 'scan_roots' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  Console console;
  if (!console.open(port_, login_cookie(port_)))
    FAIL() << "no WebSocket session";
  console.request("SCAN_DIR", scan_payload(), 1);
  const std::string failed = console.until({"FLASH_MESSAGE", "Scan failed"});
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.find("cannot record the scanned folder"), std::string::npos) << failed;
  EXPECT_EQ(songs(), "0");
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST_F(ServerScanTest, AFolderScannedAgainAfterTheLibraryWasClearedFillsItAgain) {
  make_library(media_.path, 3);
  auto server = start();
  Console console;
  if (!console.open(port_, login_cookie(port_)))
    FAIL() << "no WebSocket session";
  ASSERT_FALSE(scan_to_complete(console, 1).empty());
  EXPECT_EQ(songs_once("3"), "3");
  console.request("CLEAR_LIBRARY", "null", 2);
  ASSERT_FALSE(console.until({"FLASH_MESSAGE", "Cleared library"}).empty());
  EXPECT_EQ(songs(), "0");
  ASSERT_FALSE(scan_to_complete(console, 3).empty());
  EXPECT_EQ(songs_once("3"), "3");
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST_F(ServerScanTest, KilledDuringAScanThenScannedAgainHasNoDuplicates) {
  make_library(media_.path, 300);
  {
    auto server = start();
    Console console;
    if (!console.open(port_, login_cookie(port_)))
      FAIL() << "no WebSocket session";
    console.request("SCAN_DIR", scan_payload(), 1);
    ASSERT_FALSE(console.until({"SCAN_UPDATE", "active"}).empty());
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(integrity_check(db_file()), "ok");
  auto server = start();
  Console console;
  ASSERT_TRUE(console.open(port_, login_cookie(port_)));
  ASSERT_FALSE(scan_to_complete(console, 1).empty());
  EXPECT_EQ(songs_once("300"), "300");
  // Nothing trails once the count is reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(songs(), "300");
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(integrity_check(db_file()), "ok");
}

TEST_F(ServerScanTest, StoppedDuringAScanOfBigVideosDoesNotReadOnToTheNextBatch) {
  // 300 videos of 256 MiB (sparse files: no disk is used). Progress points come
  // every 127 files; reading on to the first would take a stopping server
  // through some 32 GiB.
  for (int i = 0; i < 300; ++i) {
    const fs::path video = media_.path / ("Artist " + std::to_string(i) + " - Video " + std::to_string(i) + ".mp4");
    std::ofstream(video).close();
    fs::resize_file(video, std::uintmax_t{256} << 20);
  }
  auto server = start({"--debug"});
  Console console;
  if (!console.open(port_, login_cookie(port_)))
    FAIL() << "no WebSocket session";
  console.request("SCAN_DIR", scan_payload(), 1);
  // The first report comes before any file is read.
  ASSERT_FALSE(console.until({"SCAN_UPDATE", "active"}).empty());
  EXPECT_EQ(server->stop(SIGTERM), 0);
  // The debug line "FT: ..." is written for each media file read.
  const std::string log = server->stderr_text();
  int read = 0;
  for (auto at = log.find("] FT: "); at != std::string::npos; at = log.find("] FT: ", at + 1)) ++read;
  EXPECT_LT(read, 127) << "files read before the server ended";
  EXPECT_EQ(integrity_check(db_file()), "ok");
}

}  // namespace
}  // namespace kovira::test
