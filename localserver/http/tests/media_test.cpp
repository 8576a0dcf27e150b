// Media files with byte ranges, and the media information the player asks for.
#include "server_fixture.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>

namespace kovira::http::testing {
namespace {

using bhttp::verb;

class MediaTest : public ServerFixture {
 protected:
  void SetUp() override {
    // Larger than a few reads, and no two bytes at the same place alike by chance.
    for (int i = 0; i < 200'000; ++i) bytes_.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    song_ = dir_.write("SONG.MP3", bytes_);
    other_ = dir_.write("other.mp3", "not this one");
    cdg_ = dir_.write("song.cdg", "graphics");
    start();
    // Two rows for song 42: the second has the lower id and is the one served.
    add_song(42, {other_, song_}, cdg_);
    add_song(7, {dir_.write("clip.mp4", "video bytes here")});
  }

  std::string bytes_, song_, other_, cdg_;
};

TEST_F(MediaTest, ServesTheLowestMediaRowWithRanges) {
  const std::string n = std::to_string(bytes_.size());
  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;
    std::size_t first, size;
  };
  for (const auto& c : std::vector<Case>{
           {"", 200, "", 0, bytes_.size()},
           {"bytes=0-0", 206, "bytes 0-0/" + n, 0, 1},
           {"bytes=100000-165535", 206, "bytes 100000-165535/" + n, 100000, 65536},
           {"bytes=-100", 206, "bytes 199900-199999/" + n, 199900, 100},
           {"bytes=199990-", 206, "bytes 199990-199999/" + n, 199990, 10},
           {"bytes=5-99999999", 206, "bytes 5-199999/" + n, 5, bytes_.size() - 5},
           {"bytes=-999999", 206, "bytes 0-199999/" + n, 0, bytes_.size()},
           {"bytes=0-1,5-6", 200, "", 0, bytes_.size()},
           {"items=0-1", 200, "", 0, bytes_.size()},
           {"bytes=9-3", 200, "", 0, bytes_.size()},
       }) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> h = {{"Accept-Encoding", "gzip, br"}};
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    const Reply r = get("/media/p1/42", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), "audio/mpeg");
    EXPECT_FALSE(r.has("content-encoding"));
    EXPECT_EQ(r.body.size(), c.size);
    EXPECT_TRUE(r.body == bytes_.substr(c.first, c.size));
  }
  for (const std::string past : {"bytes=200000-", "bytes=300000-300010", "bytes=-0"}) {
    const Reply r = get("/media/p1/42", {{"Range", past}});
    EXPECT_EQ(r.status, 416u) << past;
    EXPECT_EQ(r.header("content-range"), "bytes */" + n);
  }
  const Reply head = call({verb::head, "/media/p1/42", {{"Range", "bytes=10-19"}}});
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_TRUE(head.body.empty());
}

// One kept-alive connection carrying several media requests at once, as a player
// that reuses its connection does: a HEAD answer carries no body and a refused
// range no stray bytes, so every later answer still lines up.
TEST_F(MediaTest, PipelinedRequestsOnOneConnectionStayInStep) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string head = "HEAD /media/p1/42 HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n";
  const std::string past = "GET /media/p1/42 HTTP/1.1\r\nHost: x\r\nRange: bytes=300000-\r\n\r\n";
  const std::string part = "GET /media/p1/42 HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-1003\r\n\r\n";
  const std::string none = "GET /media/p1/99 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head + past + part + none));

  boost::beast::flat_buffer buffer;
  auto next = [&](bool head_only) {
    bhttp::response_parser<bhttp::string_body> parser;
    if (head_only) parser.skip(true);
    bhttp::read(socket, buffer, parser);
    return parser.release();
  };
  const auto r1 = next(true);
  EXPECT_EQ(r1.result_int(), 206u);
  EXPECT_EQ(r1[bhttp::field::content_length], "10");
  const auto r2 = next(false);
  EXPECT_EQ(r2.result_int(), 416u);
  EXPECT_TRUE(r2.body().empty());
  const auto r3 = next(false);
  EXPECT_EQ(r3.result_int(), 206u);
  EXPECT_TRUE(r3.body() == bytes_.substr(1000, 4));
  const auto r4 = next(false);
  EXPECT_EQ(r4.result_int(), 404u);
  EXPECT_EQ(r4.body(), "File not found");
}

// A file larger than the most one call asks the kernel to send goes out in several
// calls, whole and from an offset within a range: every byte in its place.
TEST_F(MediaTest, AFileOfSeveralMegabytesArrivesByteForByte) {
  std::string big;
  for (int i = 0; i < 5 * 1024 * 1024 + 123; ++i)
    big.push_back(static_cast<char>((i * 13 + i / 4093) & 0xff));
  add_song(60, {dir_.write("big.mp3", big)});
  const Reply whole = get("/media/p1/60");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);
  const Reply part = get("/media/p1/60", {{"Range", "bytes=1000-4200000"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == big.substr(1000, 4200000 - 1000 + 1));
}

// The host's file shrinks while a player streams it (a sync tool rewrites it): the
// answer ends early with the connection closed, instead of hanging on bytes that
// no longer exist, and the next request gets the file as it is now.
TEST_F(MediaTest, AFileThatShrinksWhileStreamingEndsTheAnswer) {
  constexpr std::uint64_t kSize = 32ull << 20;
  constexpr std::uint64_t kShrunk = 1ull << 20;
  const std::string big = dir_.write("big.mp4", "");
  fs::resize_file(big, kSize);
  add_song(50, {big});

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // A small window keeps the server from running ahead of this reader by much.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::asio::write(socket,
                     boost::asio::buffer(std::string("GET /media/p1/50 HTTP/1.1\r\nHost: x\r\n\r\n")));

  std::vector<char> chunk(64 * 1024);
  std::uint64_t received = 0;
  boost::system::error_code ec;
  // A read that waits a minute for anything at all (the wait bounds a hang only).
  auto read = [&] {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) {
      ec = boost::asio::error::timed_out;
      return;
    }
    received += socket.read_some(boost::asio::buffer(chunk), ec);
  };
  while (received < 128 * 1024 && !ec) read();
  ASSERT_FALSE(ec) << ec.message();
  fs::resize_file(big, kShrunk);
  while (!ec) read();
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << ec.message();
  EXPECT_LT(received, kSize);

  const Reply now = get("/media/p1/50");
  EXPECT_EQ(now.status, 200u);
  EXPECT_EQ(now.body.size(), kShrunk);
}

// A player that stops reading in the middle of a file (a TV switched off): the
// server gives the connection up after its write timeout instead of holding it,
// however much of the file is still to go.
class MediaStallTest : public ServerFixture {
 protected:
  void SetUp() override {
    limits_.write_timeout = std::chrono::seconds(1);
    start();
  }
};

TEST_F(MediaStallTest, APeerThatStopsReadingIsLetGo) {
  constexpr std::uint64_t kSize = 32ull << 20;
  const std::string big = dir_.write("big.mp4", "");
  fs::resize_file(big, kSize);
  add_song(50, {big});

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::asio::write(socket,
                     boost::asio::buffer(std::string("GET /media/p1/50 HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::vector<char> chunk(64 * 1024);
  std::uint64_t received = 0;
  boost::system::error_code ec;
  auto read = [&] {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) {
      ec = boost::asio::error::timed_out;
      return;
    }
    received += socket.read_some(boost::asio::buffer(chunk), ec);
  };
  read();
  ASSERT_FALSE(ec) << ec.message();
  // Longer than the timeout twice over: the server's one check per timeout sees a
  // whole period without progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  while (!ec) read();
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << ec.message();
  EXPECT_LT(received, kSize);
}

TEST_F(MediaTest, SidecarsTypesAndFailures) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"/media/p1/42?sidecar", 200, "graphics", "application/octet-stream"},
           {"/media/any%20player/42?x=nosidecar2", 200, "graphics", "application/octet-stream"},
           {"/media/p1/7", 200, "video bytes here", "video/mp4"},
           {"/media/p1/7?sidecar", 404, "No sidecar file found", "text/plain; charset=utf-8"},
           {"/media/p1/99", 404, "File not found", "text/plain; charset=utf-8"},
           {"/media/p1/abc", 400, "*", "*"},
           {"/media/p1/-1", 400, "*", "*"},
       }) {
    SCOPED_TRACE(c.target);
    const Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.type != "*") {
      EXPECT_EQ(r.header("content-type"), c.type);
    }
  }
  fs::remove(song_);
  const Reply gone = get("/media/p1/42");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_TRUE(gone.body.empty());

  init_->update([](AppInitConfig& c) { c.user_prefs.serve_media_local = false; });
  for (const std::string t : {"/media/p1/7", "/media/p1/99"}) {
    const Reply r = get(t);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "Media serving is disabled");
  }
}

std::string info_body(const std::string& song_id, const std::string& player = "pl") {
  return R"({"playlistId":"list-1","playlistSongId":"ps","songIndex":"0","songId":")" + song_id +
         R"(","playerId":")" + player + R"(","requestId":"r1"})";
}

// A library file replaced by a link is served only where the link ends inside a
// folder the host has scanned, so libraries made of links between the host's own
// folders keep playing while a link out of them serves nothing.
TEST_F(MediaTest, LinksAreFollowedOnlyIntoScannedFolders) {
  TempDir outside;
  const std::string secret = outside.write("secret.mp3", "private bytes");
  const fs::path lib = dir_.path() / "lib";
  const fs::path lib2 = dir_.path() / "lib2";
  fs::create_directories(lib);
  fs::create_directories(lib2);
  std::ofstream(lib / "plain.mp3") << "plain bytes";
  std::ofstream(lib2 / "real.mp3") << "real bytes";
  fs::create_symlink(secret, lib / "to_secret.mp3");
  fs::create_symlink(lib2 / "real.mp3", lib / "to_lib2.mp3");
  fs::create_symlink(lib2, lib / "lib2_folder");
  fs::create_symlink(outside.path(), lib / "outside_folder");
  fs::create_symlink(lib / "to_secret.mp3", lib2 / "chain.mp3");
  fs::create_directory(lib / "folder.mp3");
  ASSERT_EQ(::mkfifo((lib / "fifo.mp3").c_str(), 0600), 0);

  struct Case {
    std::uint64_t song;
    fs::path path;
    std::string body;  // empty: 404
  };
  const std::vector<Case> cases{
      {100, lib / "plain.mp3", "plain bytes"},
      {101, lib / "to_lib2.mp3", "real bytes"},
      {102, lib / "lib2_folder" / "real.mp3", "real bytes"},
      {103, lib / "." / "plain.mp3", "plain bytes"},
      {104, lib / "to_secret.mp3", ""},
      {105, lib / "outside_folder" / "secret.mp3", ""},
      {106, lib2 / "chain.mp3", ""},
      {107, lib / "folder.mp3", ""},
      {108, lib / "fifo.mp3", ""},
      {109, lib / "missing.mp3", ""},
  };
  for (const Case& c : cases) add_song(c.song, {c.path.string()});
  {
    auto conn = state_->db_pool.get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::add_scan_root(**conn, lib.string()));
    ASSERT_TRUE(db::add_scan_root(**conn, lib2.string()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Reply r = get("/media/p1/" + std::to_string(c.song));
    EXPECT_EQ(r.status, c.body.empty() ? 404u : 200u);
    EXPECT_EQ(r.body, c.body);
    const Reply info = call({verb::post, "/mediainfo/p1", {{"Content-Type", "application/json"}},
                             info_body(std::to_string(c.song))});
    EXPECT_EQ(info.body.find(R"("kind":"found")") != std::string::npos, !c.body.empty()) << info.body;
  }

  // Only what was scanned counts: with the second folder forgotten, a link into it
  // is refused and the first folder's own file still plays.
  {
    auto conn = state_->db_pool.get();
    ASSERT_TRUE(conn);
    (*conn)->execute("DELETE FROM _kv WHERE key = ?", db::kScanRootsKey);
    ASSERT_TRUE(db::add_scan_root(**conn, lib.string()));
  }
  EXPECT_EQ(get("/media/p1/101").status, 404u);
  EXPECT_EQ(get("/media/p1/100").body, "plain bytes");
}

TEST_F(MediaTest, MediaInfoDescribesTheServedRow) {
  auto post = [&](const std::string& body,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Content-Type", "application/json");
    return call({verb::post, "/mediainfo/other", std::move(h), body});
  };
  const Reply found = post(info_body("42"), {{"Origin", "http://player.elsewhere"}});
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.header("content-type"), "application/json");
  EXPECT_EQ(
      found.body,
      R"({"kind":"found","data":{"currentMedia":{"mediaType":"mp3","mediaId":"419","songId":"42",)"
      R"("mediaUrl":"/media/pl/42","sidecarUrl":"/media/pl/42?sidecar","sidecarType":"cdg",)"
      R"("mediaToken":null,"playlistSongId":"list-1"},"requestId":"r1","songId":"42"}})");

  const Reply plus = post(info_body("+42", "p 1/x"));
  EXPECT_NE(plus.body.find(R"("mediaUrl":"/media/p%201%2Fx/42")"), std::string::npos) << plus.body;
  EXPECT_NE(plus.body.find(R"("songId":"+42"}})"), std::string::npos) << plus.body;

  const Reply bare = post(info_body("7"));
  EXPECT_NE(bare.body.find(R"("sidecarUrl":null,"sidecarType":null)"), std::string::npos)
      << bare.body;

  for (const std::string bad : {"-1", "", "4a", "99999999999999999999", " 42"})
    EXPECT_EQ(post(info_body(bad)).body, R"({"kind":"error","data":{"error":"bad id"}})") << bad;
  EXPECT_EQ(post(info_body("99")).body, R"({"kind":"error","data":"mediaNotFound"})");
  EXPECT_EQ(post(R"({"songId":"42"})").status, 422u);
  EXPECT_EQ(
      call({verb::post, "/mediainfo/x", {{"Content-Type", "text/plain"}}, info_body("42")}).status,
      415u);

  fs::remove(song_);
  EXPECT_EQ(post(info_body("42")).body, R"({"kind":"error","data":"mediaNotFound"})");
}

// Listings, more of them than the pool's connections, hold every connection they
// may (the flood of another machine's pages): the player's media information and
// its file are still answered.
TEST_F(MediaTest, MediaInfoIsAnsweredWhileListingsHoldEveryConnectionTheyMay) {
  const db::DbPool& pool = state_->db_pool;
  const std::size_t asking = pool.options().max_size;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t held = 0;
  bool done = false;
  std::vector<std::thread> listings;
  for (std::size_t i = 0; i < asking; ++i) {
    listings.emplace_back([&] {
      auto conn = pool.get(db::PoolUse::listing);
      std::unique_lock lock(mutex);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return held >= pool.listing_connections(); });
  }
  const Reply info = call({verb::post, "/mediainfo/p1", {{"Content-Type", "application/json"}},
                           info_body("42")});
  EXPECT_EQ(info.status, 200u);
  EXPECT_NE(info.body.find(R"("kind":"found")"), std::string::npos) << info.body;
  EXPECT_EQ(get("/media/p1/7").body, "video bytes here");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(held, pool.listing_connections());
    done = true;
  }
  cv.notify_all();
  for (auto& t : listings) t.join();
}

TEST_F(MediaTest, MediaInfoLogsTheSongIdWithItsControlCharactersEscaped) {
  std::string text;
  {
    LogCapture logs({"kovira::mediainfo_handler"});
    const Reply r = call({verb::post,
                          "/mediainfo/p",
                          {{"Content-Type", "application/json"}},
                          info_body(R"(42\nINFO forged\r\u001b[2J)")});
    EXPECT_EQ(r.body, R"({"kind":"error","data":{"error":"bad id"}})");
    text = logs.text();
  }
  for (const char* forged : {"\nINFO forged", "\r", "\x1b"})
    EXPECT_EQ(text.find(forged), std::string::npos) << text;
  EXPECT_NE(text.find("42\\nINFO forged\\r\\x1b[2J"), std::string::npos) << text;
}

}  // namespace
}  // namespace kovira::http::testing
