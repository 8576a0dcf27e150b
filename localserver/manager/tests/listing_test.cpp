// The library's list replies through the manager: every list query answers the rows
// the database holds, in the database's order, in the same bytes as the records'
// own writer gives; and the bytes of replies waiting for one session are bounded.
#include "fixture.hpp"
#include "kovira/db/executor.hpp"
#include "manager_impl.hpp"

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

namespace kovira::manager::testing {
namespace {

namespace rq = pages::request_action;
namespace qr = query_result;

constexpr std::size_t kListedSongs = 600;

// Songs whose listing order differs from the order they are stored in: artists in
// mixed case and out of order, titles out of order, texts that need escaping, and
// songs whose checks fail (no sidecar, no playing time, another alternative artist).
std::vector<SongStored> varied_library() {
  std::vector<SongStored> out;
  for (std::size_t i = 0; i < kListedSongs; ++i) {
    const std::size_t k = (i * 7919) % kListedSongs;
    SongStored s;
    s.artist_name = (k % 3 == 0 ? "artist " : k % 3 == 1 ? "ARTIST " : "Artist ") +
                    std::to_string(k % 37);
    s.title = "Title " + std::to_string((k * 31) % 101) + (k % 5 == 0 ? " \"live\" \\ café" : "");
    s.title_norm = s.title;
    s.album = k % 4 == 0 ? "Album " + std::to_string(k) : "";
    if (k % 11 == 0) s.alt_artist = "Someone Else";
    SongMedia m;
    m.hash = "h" + std::to_string(i);
    m.path = "/music/" + std::to_string(i) + " " + s.title + ".mp3";
    m.filename = std::to_string(i) + ".mp3";
    m.duration = k % 13 == 0 ? 0 : static_cast<std::uint32_t>(100 + k);
    m.media_type = media::Mp3{};
    if (k % 9 != 0) {
      m.sidecar_path = m.path.substr(0, m.path.size() - 4) + ".cdg";
      m.sidecar_media_type = media::Cdg{};
    }
    if (k % 6 == 0) m.replay_gain = "-3.1 dB";
    s.media = std::move(m);
    out.push_back(std::move(s));
  }
  return out;
}

// One listed record as the reference and the reply both give it.
using Row = std::pair<std::uint64_t, std::string>;  // song id, media path

struct ListCase {
  const char* name;
  RequestAction action;
  db::DbRequest request;
  // The reference: song id and media path straight from the tables, in the reply's
  // order when `ordered`.
  const char* sql;
  std::optional<std::string> param;
  bool ordered;
};

std::vector<ListCase> list_cases() {
  return {
      {"all songs", rq::GetAllSongs{}, db::DbRequest::GetAllSongs{},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id", std::nullopt,
       false},
      {"by artist", rq::GetAllSongsOrderByArtist{}, db::DbRequest::GetAllSongsOrderByArtist{},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id "
       "ORDER BY s.artist_name COLLATE NOCASE, s.title, m.id",
       std::nullopt, true},
      {"by title", rq::GetAllSongsOrderByTitle{}, db::DbRequest::GetAllSongsOrderByTitle{},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id "
       "ORDER BY s.title, m.id",
       std::nullopt, true},
      {"one title", rq::GetSongsByName{"title 17"}, db::DbRequest::GetSongsByName{"title 17"},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id "
       "WHERE s.title = ?",
       "title 17", false},
      {"one artist", rq::GetAllSongsByArtistName{"Artist 5"},
       db::DbRequest::GetAllSongsByArtistName{"Artist 5"},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id "
       "WHERE s.artist_name = ?",
       "Artist 5", false},
      {"artist id", rq::GetAllSongsByArtistId{3}, db::DbRequest::GetAllSongsByArtistId{3},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id WHERE 0",
       std::nullopt, true},
      // A request id that holds what an empty list is written as.
      {"[]", rq::GetAllSongs{}, db::DbRequest::GetAllSongs{},
       "SELECT s.id, m.path FROM _songs s JOIN _song_medias m ON m.song_id = s.id", std::nullopt,
       false},
  };
}

std::vector<Row> rows_of(const QueryResult& r) {
  std::vector<Row> out;
  if (auto* s = std::get_if<qr::StoredSongs>(&r)) {
    for (const auto& song : s->value) out.emplace_back(song.id, song.media ? song.media->path : "");
  } else if (auto* d = std::get_if<qr::Songs>(&r)) {
    for (const auto& song : d->value) out.emplace_back(song.id, song.path);
  } else {
    ADD_FAILURE() << "not a list";
  }
  return out;
}

class ListingTest : public ManagerTest {
 protected:
  void fill() {
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    auto r = db::execute_db_request(**conn, db::DbRequest::InsertStoreSongs{varied_library()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->get_if<db::DbResponse::Count>()->value, kListedSongs);
  }
  // Songs of artists named `prefix` and a digit, `songs` each (at most 1000), whose
  // listings by artist are of one size while the library's ids have one length.
  void fill_artists(const std::string& prefix, int artists, int songs) {
    std::vector<SongStored> out;
    for (int a = 0; a < artists; ++a) {
      for (int i = 0; i < songs; ++i) {
        const std::string n = std::to_string(a) + std::to_string(1000 + i).substr(1);
        SongStored s;
        s.artist_name = prefix + " " + std::to_string(a);
        s.title = "Song " + n;
        s.title_norm = s.title;
        SongMedia m;
        m.hash = prefix + n;
        m.path = "/same/" + n + ".mp3";
        m.filename = n + ".mp3";
        m.duration = 200;
        m.media_type = media::Mp3{};
        s.media = std::move(m);
        out.push_back(std::move(s));
      }
    }
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::execute_db_request(**conn, db::DbRequest::InsertStoreSongs{std::move(out)}));
  }
  std::vector<Row> reference(const ListCase& c) {
    auto conn = pool_->get();
    auto stmt = (*conn)->prepare(c.sql);
    if (c.param) stmt.bind_all(*c.param);
    std::vector<Row> out;
    while (stmt.step()) out.emplace_back(stmt.column_u64(0), stmt.column_text(1));
    return out;
  }
  // The reply the records' own writer makes of the executor's list.
  std::string written_from_records(const ListCase& c, const Envelope& env) {
    auto conn = pool_->get();
    auto r = db::execute_db_request(**conn, c.request);
    EXPECT_TRUE(r);
    if (!r) return {};
    return *detail::reply_frame(
                env, ra::QueryResult{detail::db_result_to_query_result(std::move(r).value())})
                .text;
  }
};

TEST_F(ListingTest, EveryListQueryAnswersTheDatabasesRowsInItsOrder) {
  start();
  fill();
  Page p = connect();
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    const Envelope env{std::nullopt, p.id, std::string(c.name), 42, 0, p.seq};
    send(p, c.action, std::string(c.name));
    std::optional<std::string> text;
    // A broadcast (the session's own announcement) may come first.
    do {
      text = next_text(p, 60s);
    } while (text && text->find("\"cmi\":\"" + std::string(c.name) + "\"") == std::string::npos);
    ASSERT_TRUE(text);
    auto reply = codec::read_json<pages::ResponseActionMessage>(*text);
    ASSERT_TRUE(reply) << reply.error().message;
    auto* q = std::get_if<ra::QueryResult>(&reply->action);
    ASSERT_TRUE(q);
    std::vector<Row> got = rows_of(q->value);
    std::vector<Row> want = reference(c);
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(*text, written_from_records(c, env));
  }
}

// The replies to a page write every character above U+007F as an escape, the list
// replies and the others alike: letters of two, three and four bytes, and the U+FFFD
// of a column that was not UTF-8, all read back as the texts they stand for.
TEST_F(ListingTest, RepliesToAPageAreAsciiAndReadBackAsTheirTexts) {
  start();
  const std::string mended = "Disc \xEF\xBF\xBD.mp3";
  {
    std::vector<SongStored> songs(2);
    songs[0].artist_name = "Beyonc\xC3\xA9";
    songs[0].title = "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9D\x84\x9E";
    songs[1].artist_name = "Mot\xC3\xB6rhead";
    songs[1].title = "Ace";
    for (std::size_t i = 0; i < songs.size(); ++i) {
      songs[i].title_norm = songs[i].title;
      songs[i].media.emplace();
      songs[i].media->hash = "h" + std::to_string(i);
      songs[i].media->filename = songs[i].title + ".mp3";
      songs[i].media->path = "/k/" + songs[i].media->filename;
      songs[i].media->duration = 100;
      songs[i].media->media_type = media::Mp4{};
    }
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::execute_db_request(**conn, db::DbRequest::InsertStoreSongs{songs}));
    (*conn)->execute(
        "UPDATE _song_medias SET filename = CAST(x'4469736320ff2e6d7033' AS TEXT) "
        "WHERE hash = 'h1'");
  }
  using Want = std::tuple<std::string, std::string, std::string>;  // artist, title, filename
  const std::vector<Want> want{
      {"Beyonc\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9D\x84\x9E",
       "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9D\x84\x9E.mp3"},
      {"Mot\xC3\xB6rhead", "Ace", mended},
  };
  Page p = connect();
  const std::pair<const char*, RequestAction> requests[] = {
      {"stored songs", rq::GetAllSongsOrderByArtist{}},
      {"song rows", rq::GetAllSongsOrderByTitle{}},
      {"one song", rq::GetSongByHash{"h1"}},
  };
  for (const auto& [name, action] : requests) {
    SCOPED_TRACE(name);
    send(p, action, std::string(name));
    std::optional<std::string> text;
    do {
      text = next_text(p, 60s);
    } while (text && text->find("\"cmi\":\"" + std::string(name) + "\"") == std::string::npos);
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::all_of(text->begin(), text->end(), [](char c) { return (c & 0x80) == 0; }))
        << *text;
    auto reply = codec::read_json<pages::ResponseActionMessage>(*text);
    ASSERT_TRUE(reply) << reply.error().message;
    auto* q = std::get_if<ra::QueryResult>(&reply->action);
    ASSERT_TRUE(q);
    std::vector<Want> got;
    if (auto* stored = std::get_if<qr::StoredSongs>(&q->value)) {
      for (const auto& s : stored->value)
        got.emplace_back(s.artist_name, s.title, s.media->filename);
    } else if (auto* rows = std::get_if<qr::Songs>(&q->value)) {
      for (const auto& s : rows->value) got.emplace_back(s.artist, s.title, s.filename);
    } else if (auto* one = std::get_if<qr::Song>(&q->value)) {
      got.emplace_back(one->value.artist, one->value.title, one->value.filename);
    }
    std::vector<Want> expected = want;
    if (std::holds_alternative<qr::Song>(q->value)) expected.erase(expected.begin());
    // The rows by title come Ace first.
    if (std::holds_alternative<qr::Songs>(q->value)) std::swap(expected[0], expected[1]);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ListingTest, AFailedListingAnswersItsFailure) {
  start();
  fill();
  {
    auto conn = pool_->get();
    // A row that cannot be read, far into the list, fails the whole listing.
    (*conn)->execute("UPDATE _song_medias SET duration = -1 WHERE id = 500");
  }
  Page p = connect();
  send(p, rq::GetAllSongs{}, "q");
  std::optional<pages::ResponseActionMessage> m;
  do {
    m = next(p, 60s);
  } while (m && m->cmi != "q");
  auto* q = as<ra::QueryResult>(m);
  ASSERT_TRUE(q);
  auto* f = std::get_if<qr::Failure>(&q->value);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value, "DB ERROR");
}

// The replies waiting for one session are bounded in bytes as well as in number: a
// session that takes its replies is never over it, one that takes none is dropped
// once they pass the bound, and one reply larger than the bound can always go.
struct BytesCase {
  const char* name;
  std::size_t limit;
  int replies;
  bool reads;
  bool dropped;
};
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class WaitingBytes : public ManagerTest, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(WaitingBytes, DropsTheSessionOverTheBound) {
  const BytesCase& c = GetParam();
  waiting_bytes_limit_ = c.limit;
  db::testing::LogCapture logs({"kovira::manager"});
  start();
  // Connected first, so that the page's queue holds nothing but its replies.
  Page other = connect();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_outbound_queue();
  Page page{Uuid::random_v4(), std::move(rx)};
  post(ManagerMessage(
      Connect{page.id, std::move(tx), UserType::Admin, "page", [closed] { *closed = true; }, 0}));
  // The other page is told of this one; taken now, so that what waits for it later
  // is only its own replies, whatever the bound.
  ASSERT_TRUE(as<ra::FlashMessage>(next(other)));
  int read = 0;
  for (int i = 0; i < c.replies; ++i) {
    send(page, rq::GetHomeDir{}, std::to_string(i));
    if (c.reads) read += next(page).has_value();
  }
  // The replies are made on the blocking pool, so the other page's round trip can come
  // back before the last of them is queued: a drop is waited for, not assumed settled.
  if (c.dropped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*closed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  settle(other);
  EXPECT_EQ(*closed, c.dropped);
  EXPECT_EQ(logs.text().find("stopped reading its replies") != std::string::npos, c.dropped);
  if (c.reads) {
    EXPECT_EQ(read, c.replies);
  }
  // The other page is answered throughout.
  send(other, rq::GetHomeDir{}, "o");
  std::optional<pages::ResponseActionMessage> m;
  do {
    m = next(other);
  } while (m && m->cmi != "o");
  EXPECT_TRUE(m);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingBytes,
    ::testing::Values(BytesCase{"a reader passes far more than the bound", 2000, 200, true, false},
                      BytesCase{"a page that reads nothing is dropped", 2000, 200, false, true},
                      BytesCase{"one reply larger than the bound", 10, 1, false, false},
                      BytesCase{"two replies larger than the bound", 10, 2, false, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// How many listings were read through, by their own log line ("First song", written
// once a listing has read its last row).
std::size_t listings_read(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("First song"); at != std::string::npos;
       at = log.find("First song", at + 1))
    ++n;
  return n;
}

// The requests of a session whose connection has ended start no work, although its
// disconnect still waits in the inbox behind them; another page's listing right after
// is answered.
TEST_F(ListingTest, TheRequestsOfASessionThatHasGoneStartNoWork) {
  db::testing::LogCapture logs({"kovira::db", "kovira::manager::utils"});
  start();
  fill();
  Page gone = connect();
  Page other = connect();
  settle(other);
  // The connection lets go of its queue; its requests are handled, then its end.
  { OutboundReceiver rx = std::move(gone.rx); }
  send(gone, rq::GetAllSongs{}, "all");
  send(gone, rq::GetAllSongsOrderByTitle{}, "rows");
  send(gone, rq::GetSongById{1}, "one");
  post(ManagerMessage(Disconnected{gone.id}));
  send(other, rq::GetAllSongs{}, "mine");
  std::optional<pages::ResponseActionMessage> m;
  do {
    m = next(other, 60s);
  } while (m && m->cmi != "mine");
  ASSERT_TRUE(as<ra::QueryResult>(m));
  drain_blocking();
  const std::string text = logs.text();
  EXPECT_EQ(listings_read(text), 1u) << text;
  for (const std::uint32_t seq : {0u, 1u, 2u})
    EXPECT_NE(text.find("No ws session for " + gone.id.to_string() + " " + std::to_string(seq)),
              std::string::npos)
        << text;
  EXPECT_EQ(text.find("Error replying to client"), std::string::npos) << text;
}

// A listing under way when its session goes stops before it reads its rows, makes no
// reply, and gives its room in the peer's share back. Its key's size is known (made
// once, then changed in the file), so that it has its room at once.
TEST_F(ListingTest, AListingUnderWayForASessionThatGoesIsAbandoned) {
  fill();
  // The database has one connection, which the test holds while the listing runs.
  db::PoolOptions one = db::testing::short_options(1);
  one.wait_timeout = 5min;
  auto pool = db::open_db_pool(dir_.file("zdevdb"), one);
  ASSERT_TRUE(pool) << pool.error();
  pool_.emplace(std::move(pool).value());
  db::testing::LogCapture logs({"kovira::db", "kovira::manager::utils"});
  start();
  auto share = share_with({});
  Page page = connect(UserType::Admin, "Guest", share);
  Page other = connect();
  settle(other);
  send(page, rq::GetAllSongsOrderByArtist{}, "first");
  std::weak_ptr<const SharedListing> old;
  ASSERT_TRUE(eventually([&] {
    std::optional<OutFrame> f;
    if (page.rx.try_receive(f) == runtime::ReceiveStatus::received && f->listing) old = f->listing;
    return !old.expired();
  }));
  {
    auto held = pool_->get();
    ASSERT_TRUE(held);
    (*held)->execute("UPDATE _songs SET title = 'Changed' WHERE id = 1");
    send(page, rq::GetAllSongsOrderByArtist{}, "list");
    // The old text is let go, and the new one has its room: it is under way.
    ASSERT_TRUE(eventually([&] { return old.expired() && share->listings() == 1; }));
    { OutboundReceiver rx = std::move(page.rx); }
    post(ManagerMessage(Disconnected{page.id}));
    settle(other);
  }
  EXPECT_TRUE(eventually([&] { return share->listings() == 0 && share->held() == 0; }))
      << share->listings() << " listings, " << share->held() << " bytes";
  drain_blocking();
  EXPECT_EQ(listings_read(logs.text()), 1u) << logs.text();
}

// The listings of as many keys (artists of one size) that one machine's sessions hold,
// being made or waiting to be written, stay within its share's bound however many its
// pages ask for without reading: the rest wait their turn, in order. Another machine's
// pages and the host's are answered meanwhile, and a page that goes makes room for the
// others' waiting listings.
TEST_F(ListingTest, OneMachinesListingsStayWithinItsBoundWhileOthersAreAnswered) {
  // Each text is let go with its reader: the room is what the pages hold.
  listing_kept_for_ = 1ms;
  start();
  fill();
  fill_artists("Same", 10, 16);
  Page host = connect();
  const auto listing_of = [&](Page& p, const std::string& cmi) {
    send(p, rq::GetAllSongsByArtistName{"Same 9"}, cmi);
    std::optional<std::string> text;
    do {
      text = next_text(p, 60s);
    } while (text && text->find("\"cmi\":\"" + cmi + "\"") == std::string::npos);
    return text;
  };
  // Made first, so that the next listings are taken to be of its size.
  const std::optional<std::string> first = listing_of(host, "first");
  ASSERT_TRUE(first);
  const std::size_t size = first->size();
  // Room for four such listings, not five, whatever the small replies around them.
  auto share = share_with({.floor = size * 9 / 2, .listings = 3});
  std::vector<Page> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(connect(UserType::Admin, "Guest", share));
  // What the machine's pages are sent stays held, as by sockets that read nothing.
  std::vector<std::vector<OutFrame>> kept(pages.size());
  const auto listings_kept = [&](std::size_t page) {
    std::optional<OutFrame> f;
    while (pages[page].rx.try_receive(f) == runtime::ReceiveStatus::received)
      kept[page].push_back(std::move(*f));
    return static_cast<std::size_t>(
        std::count_if(kept[page].begin(), kept[page].end(), [](const OutFrame& f) {
          return f.whole().find("\"cmi\":\"l") != std::string::npos;
        }));
  };
  const auto kept_now = [&] {
    return std::vector<std::size_t>{listings_kept(0), listings_kept(1), listings_kept(2)};
  };
  int artist = 0;
  for (Page& p : pages)
    for (int i = 0; i < 3; ++i)
      send(p, rq::GetAllSongsByArtistName{"Same " + std::to_string(artist++)},
           "l" + std::to_string(i));
  // The first four in order are made; the other five wait.
  EXPECT_TRUE(eventually([&] {
    return kept_now() == std::vector<std::size_t>{3, 1, 0} && share->waiting() == 5;
  })) << kept_now()[0] << " " << kept_now()[1] << " " << share->waiting();
  EXPECT_LE(share->held(), share->bound());
  EXPECT_EQ(share->bound(), size * 9 / 2);

  Page elsewhere = connect();
  const std::optional<std::string> theirs = listing_of(elsewhere, "elsewhere");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), size + std::string("elsewhere").size() - std::string("first").size());
  EXPECT_TRUE(listing_of(host, "again"));
  EXPECT_EQ(share->waiting(), 5u);
  EXPECT_EQ(kept_now(), (std::vector<std::size_t>{3, 1, 0}));

  // The first page goes: its room goes to the waiting listings of the others, in turn.
  kept[0].clear();
  { OutboundReceiver rx = std::move(pages[0].rx); }
  post(ManagerMessage(Disconnected{pages[0].id}));
  EXPECT_TRUE(eventually([&] {
    const auto k = kept_now();
    return k[1] == 3 && k[2] == 1 && share->waiting() == 2;
  })) << kept_now()[1] << " " << kept_now()[2] << " " << share->waiting();
  EXPECT_LE(share->held(), share->bound());
  // The second page goes while its listings are all made: the third's go.
  kept[1].clear();
  { OutboundReceiver rx = std::move(pages[1].rx); }
  post(ManagerMessage(Disconnected{pages[1].id}));
  EXPECT_TRUE(eventually([&] { return listings_kept(2) == 3 && share->waiting() == 0; }));
}


// Machines whose shares are bounded together: one machine's page holds its listing
// by an artist, written to it and unread; another machine's listings of other
// artists wait for room in all. The
// waiting page closes: its listing leaves the line at once, while the first is still
// held. A listing made tells its machine's share its size, which sets the bound.
TEST_F(ListingTest, AClosingSessionsWaitingListingsLeaveTheLineAndAListingTellsItsSize) {
  // The text is let go with its reader: the room is what the page holds.
  listing_kept_for_ = 1ms;
  start();
  fill();
  auto group = std::make_shared<ShareGroup>(ShareLimits{.floor = 1, .listings = 3, .bound = 1});
  auto holding = std::make_shared<PeerShare>(group);
  auto waiting = std::make_shared<PeerShare>(group);
  Page first = connect(UserType::Admin, "Guest", holding);
  Page second = connect(UserType::Admin, "Guest", waiting);
  send(first, rq::GetAllSongsByArtistName{"Artist 5"}, "held");
  std::vector<OutFrame> kept;
  // The size of the listing's text once it has been sent; 0 before.
  const auto listing_kept = [&]() -> std::size_t {
    std::optional<OutFrame> f;
    while (first.rx.try_receive(f) == runtime::ReceiveStatus::received)
      kept.push_back(std::move(*f));
    for (const OutFrame& k : kept)
      if (k.listing && k.whole().find(R"("cmi":"held")") != std::string::npos)
        return k.listing->size();
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return listing_kept() > 0; }));
  EXPECT_EQ(holding->bound(), 3 * listing_kept());
  send(second, rq::GetAllSongsByArtistName{"Artist 6"}, "waits");
  send(second, rq::GetAllSongsByArtistName{"Artist 7"}, "waits too");
  ASSERT_TRUE(eventually([&] { return waiting->waiting() == 2; }));
  EXPECT_EQ(group->waiting(), 2u);
  { OutboundReceiver rx = std::move(second.rx); }
  post(ManagerMessage(Disconnected{second.id}));
  EXPECT_TRUE(eventually([&] { return group->waiting() == 0; })) << group->waiting();
  EXPECT_EQ(holding->listings(), 1u);
  EXPECT_EQ(waiting->listings(), 0u);
  kept.clear();
  EXPECT_TRUE(eventually([&] { return group->held() == 0 && group->listings() == 0; }));
}

// Other machines' listings are built a bounded number at a time over all of them (the
// build turns of their group); the host's own, in a group without them, never wait
// for that turn. Here the one turn is held, as by another machine's listing under
// way: the host's listing is answered while another machine's waits, and that one is
// answered once the turn comes back; one whose page goes meanwhile leaves the queue.
TEST_F(ListingTest, TheHostsListingsDoNotWaitBehindOtherMachines) {
  start();
  fill();
  auto others = std::make_shared<ShareGroup>(ShareLimits{.built_at_once = 1});
  const std::shared_ptr<runtime::Turns> other_listings_ = others->builds();
  Page host = connect(UserType::Admin, "Guest", share_with({}));
  Page other = connect(UserType::Admin, "Guest", std::make_shared<PeerShare>(others));
  static const char building = 0;
  asio::io_context io;
  auto taken = asio::co_spawn(io, runtime::Turns::take(other_listings_, &building, 0),
                              asio::use_future);
  io.run();
  std::optional<runtime::TurnHeld> held = taken.get();
  ASSERT_TRUE(held);

  const auto reply_to = [&](Page& p, const std::string& cmi) {
    std::optional<std::string> text;
    do {
      text = next_text(p, 60s);
    } while (text && text->find("\"cmi\":\"" + cmi + "\"") == std::string::npos);
    return text;
  };
  send(other, rq::GetAllSongs{}, "theirs");
  ASSERT_TRUE(eventually([&] { return other_listings_->waiting() == 1; }));
  send(host, rq::GetAllSongsOrderByTitle{}, "mine");
  const std::optional<std::string> mine = reply_to(host, "mine");
  ASSERT_TRUE(mine);
  // The whole library: its last song too.
  EXPECT_NE(mine->find("/music/599 "), std::string::npos) << mine->substr(0, 200);
  EXPECT_EQ(other_listings_->waiting(), 1u);
  // A page that goes while its listing waits for a turn leaves the queue at once.
  auto gone_share = std::make_shared<PeerShare>(others);
  // The group's listings are of a known size: a second goes beside the first, which
  // holds its room.
  gone_share->saw_listing(1024);
  Page gone = connect(UserType::Admin, "Guest", gone_share);
  send(gone, rq::GetAllSongs{}, "gone");
  ASSERT_TRUE(eventually([&] { return other_listings_->waiting() == 2; }));
  { OutboundReceiver rx = std::move(gone.rx); }
  post(ManagerMessage(Disconnected{gone.id}));
  EXPECT_TRUE(eventually([&] { return other_listings_->waiting() == 1; }));

  held.reset();
  const std::optional<std::string> theirs = reply_to(other, "theirs");
  ASSERT_TRUE(theirs);
  EXPECT_NE(theirs->find("/music/599 "), std::string::npos) << theirs->substr(0, 200);
  EXPECT_EQ(other_listings_->held(), 0u);
}

// The whole-library listings, whose text is made once for a state of the library and
// shared by every page that asks while the state lasts.
class SharedListingTest : public ListingTest {
 protected:
  // The next reply to `cmi` on `p`, skipping the broadcasts before it, kept whole:
  // the page holds it as a socket that reads nothing does.
  static std::optional<OutFrame> reply_frame_to(Page& p, const std::string& cmi) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<OutFrame> f;
      if (p.rx.try_receive(f) != runtime::ReceiveStatus::received) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (f->whole().find("\"cmi\":\"" + cmi + "\"") != std::string::npos) return f;
    }
    return std::nullopt;
  }
  // The reply to `p`'s request number `seq` as it was made before listings were
  // shared: the records' own writer over the executor's list.
  std::string written_alone(const Page& p, std::uint32_t seq, const std::string& cmi,
                            const db::DbRequest& request) {
    const Envelope env{std::nullopt, p.id, cmi, 42, 0, seq};
    auto conn = pool_->get();
    auto r = db::execute_db_request(**conn, request);
    EXPECT_TRUE(r);
    if (!r) return {};
    return *detail::reply_frame(
                env, ra::QueryResult{detail::db_result_to_query_result(std::move(r).value())})
                .text;
  }
  // Asks for the whole library on `p`; the sequence number of the request.
  std::uint32_t ask_all(Page& p, const std::string& cmi) {
    const std::uint32_t seq = p.seq;
    send(p, rq::GetAllSongs{}, cmi);
    return seq;
  }
  // Renames song 1, as the host's edit does, and waits for the edit's answer.
  void rename_first_song(Page& host, const std::string& title) {
    SongStoredUpdate u;
    u.id = 1;
    u.title = title;
    send(host, rq::UpdateStoredSong{u}, "edit");
    std::optional<pages::ResponseActionMessage> m;
    do {
      m = next(host, 60s);
    } while (m && m->cmi != "edit");
    ASSERT_TRUE(as<ra::QueryResult>(m));
  }
};

// Pages of three other machines and of the host ask for the whole library. The other
// machines' builds wait for their one build turn (held here, as by a listing under way
// elsewhere) or for room beside it: the pages of one machine join its build, the
// host's pages are answered meanwhile, and the text the host's made answers the
// others, whose builds leave the lines. One listing read in all; every page has the same text, counted once
// in its machine's share and once in the group, and each page's bytes are those of
// the reply made for it alone.
TEST_F(SharedListingTest, ManySessionsOfSeveralMachinesShareOneListing) {
  db::testing::LogCapture logs({"kovira::db"});
  start();
  fill();
  auto others = std::make_shared<ShareGroup>(
      ShareLimits{.floor = 1, .listings = 3, .bound = ShareGroup::kUnbounded, .built_at_once = 1});
  const std::shared_ptr<runtime::Turns> turns = others->builds();
  static const char building = 0;
  asio::io_context io;
  auto taken = asio::co_spawn(io, runtime::Turns::take(turns, &building, 0), asio::use_future);
  io.run();
  std::optional<runtime::TurnHeld> held = taken.get();
  ASSERT_TRUE(held);

  struct Asked {
    Page* page;
    std::uint32_t seq;
    std::string cmi;
  };
  std::vector<std::shared_ptr<PeerShare>> machines;
  std::vector<Page> pages;
  pages.reserve(11);
  for (int m = 0; m < 3; ++m) {
    machines.push_back(std::make_shared<PeerShare>(others));
    for (int i = 0; i < 3; ++i) pages.push_back(connect(UserType::Admin, "Guest", machines.back()));
  }
  auto host_share = share_with({});
  for (int i = 0; i < 2; ++i) pages.push_back(connect(UserType::Admin, "Guest", host_share));
  std::vector<Asked> asked;
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string cmi = "page " + std::to_string(i);
    asked.push_back({&pages[i], ask_all(pages[i], cmi), cmi});
  }
  // One build per machine waits, its machine's pages with it: the first for the turn,
  // the others for room beside it (a listing of a size not known yet goes alone).
  ASSERT_TRUE(eventually([&] { return turns->waiting() + others->waiting() == 3; }))
      << turns->waiting() << " " << others->waiting();
  std::vector<OutFrame> frames;
  for (std::size_t i = 9; i < 11; ++i) {
    const std::string cmi = "host " + std::to_string(i);
    asked.push_back({&pages[i], ask_all(pages[i], cmi), cmi});
    std::optional<OutFrame> f = reply_frame_to(pages[i], cmi);
    ASSERT_TRUE(f);
    frames.push_back(std::move(*f));
  }
  // The host's text answers them: their builds leave the lines without a turn.
  EXPECT_TRUE(eventually([&] { return turns->waiting() + others->waiting() == 0; }))
      << turns->waiting() << " " << others->waiting();
  for (std::size_t i = 0; i < 9; ++i) {
    std::optional<OutFrame> f = reply_frame_to(pages[i], asked[i].cmi);
    ASSERT_TRUE(f) << i;
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(i), std::move(*f));
  }
  held.reset();
  drain_blocking();
  EXPECT_EQ(listings_read(logs.text()), 1u) << logs.text();

  const std::shared_ptr<const SharedListing> text = frames.front().listing;
  ASSERT_TRUE(text);
  std::vector<std::size_t> heads(machines.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(asked[i].cmi);
    EXPECT_EQ(frames[i].listing, text);
    EXPECT_EQ(frames[i].whole(), written_alone(*asked[i].page, asked[i].seq, asked[i].cmi,
                                               db::DbRequest::GetAllSongs{}));
    if (i < 9) heads[i / 3] += frames[i].text->size();
  }
  // Held while the pages hold their replies: the text once, and each reply's head.
  EXPECT_EQ(others->listings(), 1u);
  EXPECT_EQ(others->held(), text->size() + heads[0] + heads[1] + heads[2]);
  for (std::size_t m = 0; m < machines.size(); ++m) {
    EXPECT_EQ(machines[m]->listings(), 1u);
    EXPECT_EQ(machines[m]->held(), text->size() + heads[m]);
  }
  frames.clear();
  EXPECT_TRUE(eventually([&] { return others->held() == 0 && others->listings() == 0; }))
      << others->held();
}

// A write of the library between two asks: the later page gets a text made anew, which
// shows the write, while the earlier keeps the old one to its end; the old text goes
// with its last reader, and a third ask of the new state shares the new text.
TEST_F(SharedListingTest, AWriteBetweenTwoAsksMakesTheLaterPageANewListing) {
  db::testing::LogCapture logs({"kovira::db"});
  start();
  fill();
  Page host = connect();
  Page earlier = connect(UserType::Admin, "Guest", share_with({}));
  Page later = connect(UserType::Admin, "Guest", share_with({}));
  Page third = connect(UserType::Admin, "Guest", share_with({}));
  const std::uint32_t first_seq = ask_all(earlier, "first");
  std::optional<OutFrame> first = reply_frame_to(earlier, "first");
  ASSERT_TRUE(first);
  drain_blocking();
  EXPECT_EQ(listings_read(logs.text()), 1u) << logs.text();
  const std::string before = first->whole();
  // The reference reads the library once more.
  EXPECT_EQ(before, written_alone(earlier, first_seq, "first", db::DbRequest::GetAllSongs{}));
  EXPECT_EQ(before.find("Renamed between the asks"), std::string::npos);

  rename_first_song(host, "Renamed between the asks");
  const std::uint32_t second_seq = ask_all(later, "second");
  std::optional<OutFrame> second = reply_frame_to(later, "second");
  ASSERT_TRUE(second);
  EXPECT_NE(second->listing, first->listing);
  EXPECT_NE(second->whole().find("Renamed between the asks"), std::string::npos);
  // The earlier page's reply is what it was.
  EXPECT_EQ(first->whole(), before);
  ask_all(third, "third");
  std::optional<OutFrame> again = reply_frame_to(third, "third");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->listing, second->listing);
  drain_blocking();
  // The listing made anew, beside the first and the reference.
  EXPECT_EQ(listings_read(logs.text()), 3u) << logs.text();
  EXPECT_EQ(second->whole(),
            written_alone(later, second_seq, "second", db::DbRequest::GetAllSongs{}));

  const std::weak_ptr<const SharedListing> old = first->listing;
  first.reset();
  EXPECT_TRUE(old.expired());
}

// The current text of a key outlives its readers for the keep time only, its room held
// meanwhile in the share of the machine that asked: then it is let go, and the next
// ask makes it anew.
TEST_F(SharedListingTest, TheCurrentListingIsLetGoOnceNobodyAskedForItForTheKeepTime) {
  db::testing::LogCapture logs({"kovira::db"});
  listing_kept_for_ = 50ms;
  start();
  fill();
  const std::pair<const char*, RequestAction> keys[] = {
      {"the whole library", rq::GetAllSongs{}},
      {"an artist", rq::GetAllSongsByArtistName{"Artist 5"}},
  };
  std::size_t reads = 0;
  for (const auto& [name, action] : keys) {
    SCOPED_TRACE(name);
    auto share = share_with({.floor = 64 << 20});
    Page p = connect(UserType::Admin, "Guest", share);
    send(p, action, "one");
    std::optional<OutFrame> one = reply_frame_to(p, "one");
    ASSERT_TRUE(one);
    const std::weak_ptr<const SharedListing> text = one->listing;
    one.reset();
    EXPECT_TRUE(eventually([&] { return text.expired(); }));
    EXPECT_EQ(share->held(), 0u);
    send(p, action, "two");
    ASSERT_TRUE(reply_frame_to(p, "two"));
    drain_blocking();
    reads += 2;
    EXPECT_EQ(listings_read(logs.text()), reads) << logs.text();
  }
}

// Pages of three other machines ask for the songs of an artist with many, and read
// nothing, while the bound in all has room for that listing once and a half; then a
// fourth machine's page asks for an artist with a few. The large listing is one text,
// shared by every page that asks for it, and the small one's room is its own key's
// need: it is answered while the large replies are all still held, none dropped.
TEST_F(SharedListingTest, ASmallListingIsAnsweredBesideSlowReadersOfALargeOne) {
  start();
  fill();
  fill_artists("Big", 1, 300);
  const db::DbRequest big_request = db::DbRequest::GetAllSongsByArtistName{"Big 0"};
  Page reference = connect();
  const std::size_t big = written_alone(reference, 0, "r", big_request).size();
  auto others = std::make_shared<ShareGroup>(
      ShareLimits{.floor = 1, .listings = 3, .bound = big * 3 / 2});
  std::vector<std::shared_ptr<PeerShare>> machines;
  std::vector<Page> pages;
  for (int m = 0; m < 3; ++m) {
    machines.push_back(std::make_shared<PeerShare>(others));
    for (int i = 0; i < 3; ++i) pages.push_back(connect(UserType::Admin, "Guest", machines.back()));
  }
  for (Page& p : pages) send(p, rq::GetAllSongsByArtistName{"Big 0"}, "big");
  std::vector<OutFrame> held;
  for (Page& p : pages) {
    std::optional<OutFrame> f = reply_frame_to(p, "big");
    ASSERT_TRUE(f);
    held.push_back(std::move(*f));
  }
  for (const OutFrame& f : held) {
    ASSERT_TRUE(f.listing);
    EXPECT_EQ(f.listing, held.front().listing);
  }
  EXPECT_EQ(others->listings(), 1u);

  auto device = std::make_shared<PeerShare>(others);
  Page small = connect(UserType::Admin, "Guest", device);
  send(small, rq::GetAllSongsByArtistName{"Artist 5"}, "small");
  std::optional<OutFrame> answer = reply_frame_to(small, "small");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->whole().find("\"artist\":\"Artist 5\""), std::string::npos)
      << answer->whole().substr(0, 300);
  EXPECT_EQ(others->waiting(), 0u);
  EXPECT_EQ(others->listings(), 2u);
  EXPECT_LE(others->held(), others->bound());
  for (Page& p : pages) {
    std::optional<OutFrame> f;
    EXPECT_NE(p.rx.try_receive(f), runtime::ReceiveStatus::closed);
  }
}

// A title changed in the database file by another connection (as by the `sqlite3`
// shell, or a second server on the same data folder) is in the next listing, although
// the text before it is current as far as this process's own writes go.
TEST_F(SharedListingTest, AWriteOfAnotherConnectionIsInTheNextListing) {
  start();
  fill();
  // Room for the text it holds and the one made anew.
  Page p = connect(UserType::Admin, "Guest", share_with({.floor = 64 << 20}));
  ask_all(p, "before");
  std::optional<OutFrame> before = reply_frame_to(p, "before");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->whole().find("Changed elsewhere"), std::string::npos);
  {
    auto elsewhere = db::open_db_pool(dir_.file("zdevdb"), db::testing::short_options(1));
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    auto conn = elsewhere->get();
    ASSERT_TRUE(conn);
    (*conn)->execute("UPDATE _songs SET title = 'Changed elsewhere' WHERE id = 1");
  }
  ask_all(p, "after");
  std::optional<OutFrame> after = reply_frame_to(p, "after");
  ASSERT_TRUE(after);
  EXPECT_NE(after->listing, before->listing);
  EXPECT_NE(after->whole().find("Changed elsewhere"), std::string::npos);
}

// While another machine's listing waits for room in all, a session that reads the
// current whole-library listing slowly and holds a small listing of its own beside it
// is judged by what it holds beyond the current text, and keeps its replies; a page
// that reads nothing of the small listing gives way.
TEST_F(SharedListingTest, AReaderOfTheCurrentListingDoesNotGiveWayForWhatItHoldsBeside) {
  start();
  fill();
  auto others = std::make_shared<ShareGroup>(ShareLimits{.floor = 1,
                                                         .listings = 3,
                                                         .bound = 1,
                                                         .give_way_after = 1ms,
                                                         .give_way_beyond = 5s});
  auto machine = std::make_shared<PeerShare>(others);
  const auto page_with_close = [&](std::shared_ptr<PeerShare> share,
                                   std::shared_ptr<std::atomic<bool>> closed) {
    auto [tx, rx] = make_outbound_queue();
    Page page{Uuid::random_v4(), std::move(rx)};
    post(ManagerMessage(Connect{page.id, std::move(tx), UserType::Admin, "page",
                                [closed] { *closed = true; }, 0, std::move(share)}));
    return page;
  };
  auto reader_closed = std::make_shared<std::atomic<bool>>(false);
  auto idle_closed = std::make_shared<std::atomic<bool>>(false);
  Page reader = page_with_close(machine, reader_closed);
  Page idle = page_with_close(machine, idle_closed);
  ask_all(reader, "all");
  std::optional<OutFrame> all = reply_frame_to(reader, "all");
  ASSERT_TRUE(all);
  send(reader, rq::GetAllSongsByArtistId{3}, "beside");
  std::optional<OutFrame> beside = reply_frame_to(reader, "beside");
  ASSERT_TRUE(beside);
  // Its reply waits in its queue, unread.
  send(idle, rq::GetAllSongsByArtistId{3}, "beside");
  // The reader takes the whole listing's bytes at a pace that would take it 50 s
  // through them (or longer, on a loaded machine), the small listing's in a moment.
  const std::size_t per_look = std::max<std::size_t>(1, all->size() / 50'000);
  const auto reads_slowly = [&] {
    all->waiting->taken_by_page(per_look);
    return true;
  };

  Page waits = connect(UserType::Admin, "Guest", std::make_shared<PeerShare>(others));
  send(waits, rq::GetAllSongsByArtistName{"Artist 5"}, "waits");
  ASSERT_TRUE(eventually([&] { return reads_slowly() && others->waiting() >= 1; }));
  ASSERT_TRUE(eventually([&] { return reads_slowly() && (*idle_closed || *reader_closed); }));
  EXPECT_TRUE(*idle_closed);
  EXPECT_FALSE(*reader_closed);
}

}  // namespace
}  // namespace kovira::manager::testing
