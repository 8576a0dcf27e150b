// The manager with real channels and a real database: sessions, the gate, reply
// routing, the exclusivity of its work, and the cloud reports.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <sstream>

#include "fixture.hpp"
#include "kovira/manager/client.hpp"
#include "manager_impl.hpp"

namespace kovira::manager::testing {
namespace {

namespace rq = pages::request_action;
using pages::RequestClass;

TEST(Gate, RoleByClass) {
  struct Case {
    RequestClass cls;
    std::optional<UserType> role;
    std::optional<std::string_view> denial;
  };
  const std::optional<UserType> none;
  const Case cases[] = {
      {RequestClass::open, UserType::Admin, std::nullopt},
      {RequestClass::open, UserType::Player, std::nullopt},
      {RequestClass::open, UserType::Guest, std::nullopt},
      {RequestClass::open, none, std::nullopt},
      {RequestClass::admin, UserType::Admin, std::nullopt},
      {RequestClass::admin, UserType::Player, "Please login as admin"},
      {RequestClass::admin, UserType::Guest, "Please login as admin"},
      {RequestClass::admin, none, "Please login as admin"},
      {RequestClass::cloud, UserType::Admin, std::nullopt},
      {RequestClass::cloud, UserType::Player, "This feature is not active"},
      {RequestClass::cloud, UserType::Guest, "This feature is not active"},
      {RequestClass::cloud, none, "This feature is not active"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::check_permission(c.cls, c.role), c.denial);
}

using T = pages::RequestActionTag;
constexpr RequestClass open = RequestClass::open, admin = RequestClass::admin,
                       cloud = RequestClass::cloud;
struct TagClass {
  T tag;
  RequestClass cls;
};
// The class of every tag, in the tags' order.
const TagClass kTagClasses[] = {
    {T::Join, open},
    {T::Disconnect, open},
    {T::Ack, open},
    {T::CloudConnect, cloud},
    {T::SetShouldConnectCloud, cloud},
    {T::Sync, cloud},
    {T::GetStartDump, admin},
    {T::UpdateUserPrefs, admin},
    {T::UpdateLocalPasscode, admin},
    // It hands out the sign-in state.
    {T::GetLoginCbUrl, admin},
    {T::ClearAppToken, admin},
    {T::ClearCloudSongs, cloud},
    {T::ClearLibrary, admin},
    {T::GetLocalAddress, admin},
    {T::GetHomeDir, admin},
    {T::GetDirInfo, admin},
    {T::ListDir, admin},
    {T::GetLetterDrives, admin},
    {T::ScanDir, admin},
    {T::GetScansUpdate, admin},
    {T::CancelScanDir, admin},
    {T::ClearScanDir, admin},
    {T::GetSongById, open},
    {T::GetSongByHash, open},
    {T::GetSongsByName, open},
    {T::GetAllSongsByArtistName, open},
    {T::GetAllSongsByArtistId, open},
    {T::GetAllSongs, open},
    {T::GetAllSongsOrderByArtist, open},
    {T::GetAllSongsOrderByTitle, open},
    {T::GetAllSongsDirect, open},
    {T::GetSonglists, open},
    {T::GetSonglistById, open},
    {T::InsertSonglist, admin},
    {T::UpdateSonglist, admin},
    {T::GenerateBackupFile, admin},
    {T::ParseBackFile, admin},
    {T::ParseCsv, cloud},
    {T::UpdateSong, admin},
    {T::UpdateSongs, admin},
    {T::UpdateStoredSong, admin},
    {T::UpdateStoredSongs, admin},
    {T::CloudAction, cloud},
};

// The request of tag `i`, its payload left empty.
RequestAction request_of_tag(std::size_t i) {
  RequestAction out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == i ? (out = std::variant_alternative_t<I, RequestAction::variant_type>{}, 0) : 0), ...);
  }(std::make_index_sequence<pages::kRequestActionTagCount>());
  return out;
}

TEST(Gate, ClassOfEachTag) {
  ASSERT_EQ(std::size(kTagClasses), pages::kRequestActionTagCount);
  for (std::size_t i = 0; i < std::size(kTagClasses); ++i) {
    const TagClass& c = kTagClasses[i];
    SCOPED_TRACE(pages::request_action_tag_text(c.tag));
    EXPECT_EQ(static_cast<std::size_t>(c.tag), i);
    EXPECT_EQ(pages::request_class(c.tag), c.cls);
  }
}

TEST(StartManager, NeedsAReceiver) {
  asio::thread_pool io(1);
  ManagerSetup s;
  auto h = start_manager(io.get_executor(), std::move(s));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "WS RX not set");
}

// The manager tells its own threads from a connection's by asking its executor: one
// that cannot tell (a strand here) is refused rather than taken as always its own.
TEST(StartManager, RefusesAnExecutorThatCannotTellItsThreads) {
  asio::io_context io;
  TempDir dir;
  auto pool = db::open_db_pool(dir.file("zdevdb"), db::testing::short_options());
  ASSERT_TRUE(pool);
  runtime::BlockingPool blocking(1);
  auto [tx, rx] = make_inbox();
  ManagerSetup s;
  s.db_pool = *pool;
  s.blocking = blocking.handle();
  s.manager_tx = tx;
  auto h = start_manager(asio::make_strand(io), std::move(s), std::move(rx));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "the manager needs the executor of an io_context or a thread pool");
}

TEST_F(ManagerTest, RefusedRequestsAnswerTheirDenial) {
  start();
  Page player = connect(UserType::Player);
  send(player, rq::GetStartDump{}, "a");
  auto m = next(player);
  auto* f = as<ra::FeatureNotEnabled>(m);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value, "Please login as admin");
  send(player, rq::CloudAction{}, "b");
  f = as<ra::FeatureNotEnabled>(m = next(player));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value, "This feature is not active");
  EXPECT_TRUE(cloud_->sent.empty());
  // Open requests pass for a Guest.
  Page guest = connect(UserType::Guest);
  send(guest, rq::GetAllSongs{}, "c");
  EXPECT_TRUE(as<ra::QueryResult>(next(guest)));
}

// Every admin and cloud request a player page sends is refused with its class's text,
// and nothing of it is carried out.
TEST_F(ManagerTest, EveryRefusedTagIsAnsweredItsDenial) {
  start();
  Page player = connect(UserType::Player);
  for (const TagClass& c : kTagClasses) {
    if (c.cls == open) continue;
    const std::string_view tag = pages::request_action_tag_text(c.tag);
    SCOPED_TRACE(tag);
    send(player, request_of_tag(static_cast<std::size_t>(c.tag)), std::string(tag));
    auto m = next(player);
    auto* f = as<ra::FeatureNotEnabled>(m);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, c.cls == admin ? "Please login as admin" : "This feature is not active");
  }
  EXPECT_TRUE(cloud_->sent.empty());
  EXPECT_EQ(cloud_->connect_count(), 0u);
}

TEST_F(ManagerTest, ASecondSyncWhileOneRunsIsTurnedAway) {
  start();
  Page p = connect();
  send(p, rq::Sync{}, "first");
  auto m = next(p);
  ASSERT_TRUE(as<ra::SyncStarted>(m));
  send(p, rq::Sync{}, "second");
  auto* flash = as<ra::FlashMessage>(m = next(p));
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->value, (pages::FlashMessage{pages::FlashStatus::Info,
                                                  "Cloud sync already in progress", true}));
  EXPECT_EQ(m->cmi, "second");
  EXPECT_EQ(cloud_->syncs_started, 1u);
  // A sync that ended in an error lets the next one start.
  post(ManagerMessage(manager_message::Cum{cloud_update::SyncError{"upload failed"}}));
  EXPECT_TRUE(as<ra::SyncFailed>(next(p)));
  send(p, rq::Sync{}, "third");
  m = next(p);
  ASSERT_TRUE(as<ra::SyncStarted>(m));
  EXPECT_EQ(m->cmi, "third");
  EXPECT_EQ(cloud_->syncs_started, 2u);
}

TEST_F(ManagerTest, ReplyEchoesItsRequest) {
  start();
  Page p = connect();
  p.seq = 7;
  send(p, rq::GetLocalAddress{}, "abc");
  auto text = next_text(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"mid":7,"cst":42,"cmi":"abc","action":{"type":"LOCAL_NET_ADDRESS","payload":"192.168.1.20"},"wantsAck":false})");
  send(p, rq::GetHomeDir{});
  text = next_text(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("cmi":null)"), std::string::npos) << *text;
}

TEST_F(ManagerTest, BroadcastsReachAdminsOnlyAndSkipTheNewcomer) {
  start();
  Page a = connect(UserType::Admin, "first");
  Page player = connect(UserType::Player);
  Page b = connect(UserType::Admin, "second");
  // The first admin hears of the others, the second hears nothing of itself.
  auto m = next(a);
  auto* flash = as<ra::FlashMessage>(m);
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->value.message, "Guest connected");
  m = next(a);
  flash = as<ra::FlashMessage>(m);
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->value.message, "second connected");
  EXPECT_EQ(m->mid, 0u);
  EXPECT_EQ(m->cst, 0u);
  EXPECT_EQ(m->cmi, std::nullopt);
  post(ManagerMessage(manager_message::Cum{cloud_update::SyncComplete{"done", 0}}));
  for (Page* admin : {&a, &b}) {
    auto done = next(*admin);
    auto* sc = as<ra::SyncComplete>(done);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->value, "0");
    auto fl = next(*admin);
    ASSERT_TRUE(as<ra::FlashMessage>(fl));
    EXPECT_EQ(as<ra::FlashMessage>(fl)->value.message, "Sync Complete: 0 songs");
  }
  settle(player);
  EXPECT_TRUE(skipped_.empty());
}

// The notice of a newcomer is put up once on the board, not pushed into the queue of
// each page open: however many pages are open, a connect queues nothing, and a burst
// of connects in one round writes each page one copy of each text, the newest
// kNoticesHeld of them when they are many.
class Notices : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    clock_ = std::make_shared<FakeClock>();
    start();
  }
  // The round that the connects since the last asked for: asked (a sleep of the
  // clock's) and then let come.
  void next_round(std::size_t sleeps) {
    ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() == sleeps; }));
    clock_->advance(kNoticeRound);
  }
  // What the page is written of the notices once the round is out: all at once.
  static std::vector<std::string> taken_once_out(Page& p) {
    std::vector<OutFrame> frames;
    EXPECT_TRUE(eventually([&] {
      frames = p.notices->take();
      return !frames.empty();
    }));
    std::vector<std::string> texts;
    for (const auto& f : frames) {
      auto m = codec::read_json<pages::ResponseActionMessage>(f.whole());
      EXPECT_TRUE(m);
      if (auto* flash = m ? std::get_if<ra::FlashMessage>(&m->action) : nullptr)
        texts.push_back(flash->value.message);
    }
    return texts;
  }
};

TEST_F(Notices, ABurstOfConnectsWritesEachPageItsTextsOnceAndQueuesNothing) {
  struct Case {
    std::size_t pages;
    std::vector<std::string> names;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {1, {"Guest"}, {"Guest connected"}},
      {40, {"Guest"}, {"Guest connected"}},
      {40, std::vector<std::string>(30, "Guest"), {"Guest connected"}},
      {3, {"a", "b", "a", "c", "d", "e"}, {"a connected", "c connected", "d connected", "e connected"}},
  };
  std::size_t sleeps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    std::vector<Page> pages;
    for (std::size_t i = 0; i < c.pages; ++i) pages.push_back(connect());
    // Past the rounds of their own arrivals (the first one's came out at once): the
    // first page is told of the others once it is out.
    settle(pages.back());
    if (c.pages > 1 || sleeps > 0) next_round(++sleeps);
    if (c.pages > 1) taken_once_out(pages.front());
    for (auto& p : pages) p.notices->take();
    std::vector<Page> newcomers;
    for (const auto& name : c.names) newcomers.push_back(connect(UserType::Admin, name));
    settle(pages.front());
    for (auto& p : pages) EXPECT_EQ(p.rx.size(), 0u);
    next_round(++sleeps);
    for (auto& p : pages) EXPECT_EQ(taken_once_out(p), c.told);
    // A newcomer is told of those that came after it, never of itself.
    EXPECT_TRUE(newcomers.back().notices->take().empty());
    for (auto& p : pages) post(ManagerMessage(Disconnected{p.id}));
    for (auto& p : newcomers) post(ManagerMessage(Disconnected{p.id}));
  }
}

// Once a round has passed in quiet, the next notice comes out at once; a page that
// has gone, or was replaced under its id, is on the board no more.
TEST_F(Notices, AQuietBoardTellsAtOnceAndForgetsPagesThatHaveGone) {
  Page a = connect();
  Page gone = connect(UserType::Admin, "gone");
  next_round(1);
  EXPECT_EQ(taken_once_out(a), std::vector<std::string>{"gone connected"});
  clock_->advance(kNoticeRound);
  post(ManagerMessage(Disconnected{gone.id}));
  Page player = connect(UserType::Player, "player");
  settle(player);
  EXPECT_EQ(clock_->sleeps().size(), 1u);
  EXPECT_EQ(taken_once_out(a), std::vector<std::string>{"player connected"});
  EXPECT_TRUE(gone.notices->take().empty());
  // The player's own notices: none, it is no host console.
  clock_->advance(kNoticeRound);
  connect(UserType::Admin, "late");
  settle(player);
  EXPECT_EQ(taken_once_out(a), std::vector<std::string>{"late connected"});
  EXPECT_TRUE(player.notices->take().empty());
}

TEST_F(ManagerTest, ConnectReplacesAnEntry) {
  start();
  Page p = connect();
  auto [tx, rx] = make_outbound_queue();
  post(ManagerMessage(Connect{p.id, std::move(tx), UserType::Player, "again", nullptr, 0}));
  // The entry is now the Player's: an admin request is refused on the new queue.
  Page q{p.id, std::move(rx)};
  send(q, rq::GetStartDump{}, "x");
  EXPECT_TRUE(as<ra::FeatureNotEnabled>(next(q)));
}

TEST_F(ManagerTest, RepliesKeepTheirOrder) {
  start();
  Page p = connect();
  for (int i = 0; i < 20; ++i) send(p, rq::GetLocalAddress{}, std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    auto m = next(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmi, std::to_string(i));
  }
}

TEST_F(ManagerTest, SlowPageGetsEveryReply) {
  start();
  Page p = connect();
  for (int i = 0; i < 40; ++i) send(p, rq::GetHomeDir{}, std::to_string(i));
  // Nothing read yet: the queue fills to its 32, the rest wait in the overflow.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (p.rx.size() < kOutboundCapacity && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(p.rx.size(), kOutboundCapacity);
  for (int i = 0; i < 40; ++i) {
    auto m = next(p);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->cmi, std::to_string(i));
  }
}

// A page that keeps reading, however slowly, is never dropped: the stall limit counts
// from the last reply it took, not from when the overflow began.
TEST_F(ManagerTest, SteadyReaderOutlastsTheStallLimit) {
  stall_limit_ = 1s;
  start();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_outbound_queue();
  Page p{Uuid::random_v4(), std::move(rx)};
  post(ManagerMessage(
      Connect{p.id, std::move(tx), UserType::Admin, "steady", [closed] { *closed = true; }, 0}));
  constexpr int kReplies = static_cast<int>(kOutboundCapacity) + 100;
  for (int i = 0; i < kReplies; ++i) send(p, rq::GetHomeDir{}, std::to_string(i));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (p.rx.size() < kOutboundCapacity && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // About 100 * 25 ms in all, well past the limit, but never more than 25 ms
  // between two replies.
  for (int i = 0; i < kReplies; ++i) {
    auto m = next(p);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->cmi, std::to_string(i));
    if (i >= static_cast<int>(kOutboundCapacity)) std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(*closed);
}

// A reply its connection is writing, whose socket takes no new byte while the page
// takes what the socket holds: the session is kept as long as the connection tells
// of the page taking bytes, and dropped once it stops.
TEST_F(ManagerTest, PageThatDrainsItsSocketOutlastsTheStallLimit) {
  stall_limit_ = 1s;
  start();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_outbound_queue();
  Page p{Uuid::random_v4(), std::move(rx)};
  post(ManagerMessage(
      Connect{p.id, std::move(tx), UserType::Admin, "draining", [closed] { *closed = true; }, 0}));
  send(p, rq::GetHomeDir{}, "held");
  std::optional<OutFrame> held;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (p.rx.try_receive(held) != runtime::ReceiveStatus::received &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held && held->waiting);
  // The connection looks as often as the manager does.
  EXPECT_EQ(held->waiting->look_every(), stall_limit_ / 4);
  // None of the reply's bytes written off: it waits for three limits, the page taking
  // a little every 50 ms.
  const auto reading_until = std::chrono::steady_clock::now() + 3 * stall_limit_;
  while (std::chrono::steady_clock::now() < reading_until) {
    std::this_thread::sleep_for(50ms);
    held->waiting->taken_by_page(1000);
  }
  EXPECT_FALSE(*closed);
  const auto dropped_until = std::chrono::steady_clock::now() + 60s;
  while (!*closed && std::chrono::steady_clock::now() < dropped_until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*closed);
}

TEST_F(ManagerTest, StuckPageIsDroppedOthersGoOn) {
  stall_limit_ = 300ms;
  start();
  auto [tx, rx] = make_outbound_queue();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  Page stuck{Uuid::random_v4(), std::move(rx)};
  post(ManagerMessage(
      Connect{stuck.id, std::move(tx), UserType::Admin, "stuck", [closed] { *closed = true; }, 0}));
  Page other = connect();
  for (int i = 0; i < 40; ++i) send(stuck, rq::GetHomeDir{}, std::to_string(i));
  // The other page is answered at once while the stuck one waits.
  send(other, rq::GetHomeDir{}, "o");
  auto m = next(other);
  ASSERT_TRUE(m);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!*closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*closed);
  // Its entry is gone: nothing more reaches its queue.
  settle(other);
  const std::size_t held = stuck.rx.size();
  send(stuck, rq::GetStartDump{}, "late");
  settle(other);
  EXPECT_EQ(stuck.rx.size(), held);
}

TEST_F(ManagerTest, DisconnectRemovesTheEntry) {
  start();
  Page p = connect();
  post(ManagerMessage(Disconnected{p.id}));
  Page q = connect();
  send(p, rq::GetStartDump{}, "gone");
  settle(q);
  std::optional<OutFrame> f;
  EXPECT_NE(p.rx.try_receive(f), runtime::ReceiveStatus::received);
}

std::vector<SongStored> many_songs(std::size_t n) {
  std::vector<SongStored> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SongStored s;
    s.artist_name = "Artist " + std::to_string(i % 100);
    s.title = "Title " + std::to_string(i);
    s.title_norm = s.title;
    SongMedia m;
    m.hash = "h" + std::to_string(i);
    m.path = "/m/" + m.hash + ".mp4";
    m.filename = m.hash + ".mp4";
    m.duration = 200;
    m.media_type = media::Mp4{};
    s.media = m;
    v.push_back(std::move(s));
  }
  return v;
}

TEST_F(ManagerTest, MissingRowsAreAnsweredNotFound) {
  start();
  Page p = connect();
  struct Case {
    RequestAction request;
    const char* cmi;
  };
  for (const Case& c : {Case{rq::GetSongById{4242}, "song"}, Case{rq::GetSonglistById{77}, "list"}}) {
    send(p, c.request, c.cmi);
    auto m = next(p);
    ASSERT_TRUE(m) << c.cmi;
    EXPECT_EQ(m->cmi, c.cmi);
    auto* q = as<ra::QueryResult>(m);
    ASSERT_TRUE(q) << c.cmi;
    auto* f = std::get_if<query_result::Failure>(&q->value);
    ASSERT_TRUE(f) << c.cmi;
    EXPECT_EQ(f->value, "Not Found") << c.cmi;
  }
}

TEST_F(ManagerTest, RequestDuringAnInsertWaitsForIt) {
  start();
  Page p = connect();
  post(ManagerMessage(manager_message::Sum{scanner::update::InsertSongs{1, many_songs(10000)}}));
  send(p, rq::GetAllSongs{}, "after");
  // The insert's result reaches the admins first; the query then sees every song.
  auto first = next(p, 120s);
  ASSERT_TRUE(as<ra::QueryResult>(first));
  EXPECT_EQ(first->cmi, std::nullopt);
  auto second = next(p, 120s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cmi, "after");
  auto* q = as<ra::QueryResult>(second);
  ASSERT_TRUE(q);
  auto* songs = std::get_if<query_result::StoredSongs>(&q->value);
  ASSERT_TRUE(songs);
  EXPECT_EQ(songs->value.size(), 10000u);
}

// A request that a connection's loop hands to the waiting manager is handled on that
// loop's thread; what reaches the inbox meanwhile is handled back on the manager's own
// threads, so that the connection's loop, which serves other connections too, is not
// held for as long as the inbox stays full.
TEST_F(ManagerTest, AfterAHandedOverRequestTheRestRunsOnTheManagersThreads) {
  // The first send of each round holds the manager until the round's later requests
  // are in its inbox.
  struct Round {
    std::mutex m;
    std::vector<std::thread::id> sent_on;
    std::promise<void> first_sent;
    std::shared_future<void> go_on;
  } round;
  cloud_->on_send = [&round] {
    std::unique_lock lock(round.m);
    round.sent_on.push_back(std::this_thread::get_id());
    if (round.sent_on.size() > 1) return;
    std::shared_future<void> go_on = round.go_on;
    round.first_sent.set_value();
    lock.unlock();
    go_on.wait();
  };
  cloud_->connected = true;
  start();
  Page page = connect();
  ManagerClient client = handle_.client();
  constexpr std::size_t kQueued = 3;
  // The round trip that ends a round is answered just before the manager waits again:
  // a round whose first request came in before it did is tried again.
  bool handed_over = false;
  for (int attempt = 0; attempt < 20 && !handed_over; ++attempt) {
    settle(page);
    std::promise<void> go_on;
    std::future<void> first_sent;
    {
      std::lock_guard lock(round.m);
      round.sent_on.clear();
      round.first_sent = std::promise<void>();
      first_sent = round.first_sent.get_future();
      round.go_on = go_on.get_future().share();
    }
    asio::io_context connection;
    auto sent = asio::co_spawn(connection, client.send(request(page, rq::CloudAction{}, "first")),
                               asio::use_future);
    std::thread connection_thread([&connection] { connection.run(); });
    const std::thread::id connection_id = connection_thread.get_id();
    first_sent.wait();
    for (std::size_t i = 0; i < kQueued; ++i) send(page, rq::CloudAction{}, "queued");
    go_on.set_value();
    EXPECT_TRUE(sent.get());
    connection_thread.join();
    settle(page);
    std::lock_guard lock(round.m);
    ASSERT_EQ(round.sent_on.size(), kQueued + 1);
    handed_over = round.sent_on[0] == connection_id;
    if (!handed_over) continue;
    for (std::size_t i = 1; i <= kQueued; ++i)
      EXPECT_NE(round.sent_on[i], connection_id) << "queued request " << i
                                                 << " ran on the connection's thread";
  }
  EXPECT_TRUE(handed_over) << "no request found the manager waiting";
}

// ---------------------------------------------------------------------------
// Cloud reports and the reconnect loop

relay::ClientResponse staff_frame(protocol::StaffResponseAction a) {
  relay::ClientResponse r;
  r.action = protocol::replies::Staff{std::move(a)};
  return r;
}

ManagerMessage closed_msg(std::uint64_t connection) {
  return manager_message::Cum{cloud_update::CloudConnectMsg{
      connection, staff_frame(protocol::staff_reply::ConnectionClosed{std::nullopt})}};
}
ManagerMessage join_error(std::uint64_t connection, std::string text) {
  return manager_message::Cum{cloud_update::CloudConnectMsg{
      connection, staff_frame(protocol::staff_reply::JoinKvrError{std::move(text)})}};
}
ManagerMessage joined(std::uint64_t connection) {
  return manager_message::Cum{cloud_update::CloudConnectMsg{
      connection, staff_frame(protocol::staff_reply::JoinedKvr{})}};
}

class Reconnect : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    clock_ = std::make_shared<FakeClock>();
    start();
    page_ = connect();
    send(page_, rq::CloudConnect{"TEST"}, "c");
    drain();
  }
  // Everything the admin has been sent so far.
  std::vector<pages::ResponseActionMessage> drain() {
    skipped_.clear();
    settle(page_);
    return skipped_;
  }
  void wait_for_sleeps(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (clock_->sleeps().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_->sleeps().size(), n);
  }
  // The timer's tick reaches the inbox on its own: wait for the attempt it makes.
  void wait_connects(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cloud_->connect_count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cloud_->connect_count(), n);
    drain();
  }
  static std::optional<pages::CloudConnectionStatus> last_status(
      const std::vector<pages::ResponseActionMessage>& ms) {
    std::optional<pages::CloudConnectionStatus> s;
    for (auto& m : ms)
      if (auto* st = std::get_if<ra::CloudConnectionStatus>(&m.action)) s = st->value;
    return s;
  }
  static bool has_flash(const std::vector<pages::ResponseActionMessage>& ms,
                        std::string_view text) {
    for (auto& m : ms)
      if (auto* f = std::get_if<ra::FlashMessage>(&m.action); f && f->value.message == text)
        return true;
    return false;
  }
  Page page_;
};

TEST_F(Reconnect, CloseBacksOffUntilJoined) {
  ASSERT_EQ(cloud_->connect_count(), 1u);
  post(closed_msg(1));
  auto ms = drain();
  EXPECT_EQ(last_status(ms), (pages::CloudConnectionStatus{false, true, true}));
  wait_for_sleeps(1);
  EXPECT_EQ(clock_->sleeps().back(), 1s);
  clock_->advance(1s);
  // A retryable failure of the new connection: the next attempt waits 2 s, then 4 s.
  wait_connects(2);
  post(join_error(2, "connection failed"));
  wait_for_sleeps(2);
  EXPECT_EQ(clock_->sleeps().back(), 2s);
  clock_->advance(2s);
  wait_connects(3);
  post(closed_msg(3));
  wait_for_sleeps(3);
  EXPECT_EQ(clock_->sleeps().back(), 4s);
  clock_->advance(4s);
  wait_connects(4);
  // Joined: the back-off starts over.
  post(joined(4));
  drain();
  post(closed_msg(4));
  wait_for_sleeps(4);
  EXPECT_EQ(clock_->sleeps().back(), 1s);
}

// A relay session that cannot be opened, or fails while open, sends two reports:
// JOIN_KVR_ERROR "Disconnected from cloud" and CONNECTION_CLOSED, in either order.
// Together they are one failed attempt.
TEST_F(Reconnect, BothReportsOfOneFailedSessionCountAsOneFailure) {
  // The first session fails, its close reported first: the loop starts after 1 s.
  post(closed_msg(1));
  post(join_error(1, "Disconnected from cloud"));
  drain();
  wait_for_sleeps(1);
  EXPECT_EQ(clock_->sleeps().back(), 1s);
  clock_->advance(1s);
  wait_connects(2);

  struct Case {
    bool closed_first;
    std::chrono::seconds wait;
  };
  std::uint64_t connection = 2;
  for (const Case& c : {Case{false, 2s}, Case{true, 4s}, Case{false, 6s}}) {
    SCOPED_TRACE(connection);
    const ManagerMessage error = join_error(connection, "Disconnected from cloud");
    const ManagerMessage closed = closed_msg(connection);
    post(c.closed_first ? closed : error);
    post(c.closed_first ? error : closed);
    drain();
    wait_for_sleeps(connection);
    EXPECT_EQ(clock_->sleeps().back(), c.wait);
    clock_->advance(c.wait);
    wait_connects(++connection);
  }
}

// A relay that answers the join and then breaks. Its end report goes straight to the
// manager and can overtake the join reply and the failure report, which queue behind
// the relay's frames. In either order the consoles are not told "connected" once the
// connection has closed, and while the host wants the cloud another attempt follows
// after the loop's wait.
struct BreakAfterJoin {
  const char* name;
  bool closed_first;
  // The loop already runs: the session that breaks is one of its attempts.
  bool in_loop;
  bool should_reconnect;
  // The wait before the next attempt; none: no attempt.
  std::optional<std::chrono::seconds> wait;
};

void PrintTo(const BreakAfterJoin& c, std::ostream* os) { *os << c.name; }

class ReconnectAfterJoin : public Reconnect,
                           public ::testing::WithParamInterface<BreakAfterJoin> {
 protected:
  static bool says_connected(const std::vector<pages::ResponseActionMessage>& ms) {
    for (auto& m : ms) {
      if (auto* st = std::get_if<ra::CloudConnectionStatus>(&m.action);
          st && st->value.is_cloud_connected)
        return true;
      if (auto* d = std::get_if<ra::CloudConnectionDump>(&m.action);
          d && d->value.is_cloud_connected)
        return true;
    }
    return false;
  }
};

TEST_P(ReconnectAfterJoin, TheBrokenSessionIsRetried) {
  const BreakAfterJoin& c = GetParam();
  std::uint64_t connection = 1;
  if (c.in_loop) {
    post(closed_msg(connection));
    wait_for_sleeps(1);
    clock_->advance(1s);
    wait_connects(++connection);
  }
  if (!c.should_reconnect) {
    send(page_, rq::SetShouldConnectCloud{false}, "f");
    drain();
  }
  const std::size_t sleeps = clock_->sleeps().size();
  const std::size_t connects = cloud_->connect_count();
  // A join reply that comes first tells of a connection that was up then.
  if (!c.closed_first) {
    post(joined(connection));
    EXPECT_TRUE(says_connected(drain()));
  }
  post(closed_msg(connection));
  if (c.closed_first) post(joined(connection));
  post(join_error(connection, "Disconnected from cloud"));
  const auto ms = drain();
  EXPECT_FALSE(says_connected(ms));
  EXPECT_EQ(last_status(ms), (pages::CloudConnectionStatus{false, c.should_reconnect,
                                                           c.should_reconnect}));
  if (!c.wait) {
    EXPECT_EQ(clock_->sleeps().size(), sleeps);
    clock_->advance(60s);
    drain();
    EXPECT_EQ(cloud_->connect_count(), connects);
    return;
  }
  wait_for_sleeps(sleeps + 1);
  EXPECT_EQ(clock_->sleeps().back(), *c.wait);
  clock_->advance(*c.wait);
  wait_connects(connects + 1);
}

// Joined first, the join ends the loop and the close starts it over (1 s); closed
// first, the loop counts the session as one more failed attempt.
INSTANTIATE_TEST_SUITE_P(
    Orders, ReconnectAfterJoin,
    ::testing::Values(
        BreakAfterJoin{"JoinedThenClosed", false, false, true, 1s},
        BreakAfterJoin{"ClosedThenJoined", true, false, true, 1s},
        BreakAfterJoin{"InTheLoopJoinedThenClosed", false, true, true, 1s},
        BreakAfterJoin{"InTheLoopClosedThenJoined", true, true, true, 2s},
        BreakAfterJoin{"NotWantedJoinedThenClosed", false, false, false, std::nullopt},
        BreakAfterJoin{"NotWantedClosedThenJoined", true, false, false, std::nullopt}),
    [](const ::testing::TestParamInfo<BreakAfterJoin>& info) { return info.param.name; });

TEST_F(Reconnect, BackOffIsCappedAtTenSeconds) {
  post(closed_msg(1));
  wait_for_sleeps(1);
  std::uint64_t connection = 1;
  for (int i = 1; i <= 7; ++i) {
    clock_->advance(10s);
    ++connection;
    wait_connects(connection);
    post(closed_msg(connection));
    wait_for_sleeps(static_cast<std::size_t>(i) + 1);
    EXPECT_EQ(clock_->sleeps().back(), std::chrono::seconds(std::min(2 * i, 10)));
  }
}

TEST_F(Reconnect, ReportOfAnOlderConnectionIsIgnored) {
  send(page_, rq::CloudConnect{"TEST"}, "c2");
  drain();
  post(closed_msg(1));
  auto ms = drain();
  EXPECT_FALSE(last_status(ms));
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(Reconnect, FlagOffEndsWithTheReport) {
  send(page_, rq::SetShouldConnectCloud{false}, "f");
  drain();
  post(closed_msg(1));
  auto ms = drain();
  EXPECT_EQ(last_status(ms), (pages::CloudConnectionStatus{false, false, false}));
  EXPECT_TRUE(has_flash(ms, "Failed to reconnect to cloud"));
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(Reconnect, NotAuthorizedEndsTheLoop) {
  post(closed_msg(1));
  wait_for_sleeps(1);
  clock_->advance(1s);
  wait_connects(2);
  post(join_error(2, "Not Authorized"));
  auto ms = drain();
  EXPECT_TRUE(has_flash(ms, "Failed to reconnect to cloud"));
  EXPECT_EQ(last_status(ms), (pages::CloudConnectionStatus{false, false, false}));
  clock_->advance(60s);
  drain();
  EXPECT_EQ(cloud_->connect_count(), 2u);
}

TEST_F(Reconnect, NoTokenEndsTheLoop) {
  cloud_->connect_results.push_back(CloudError(CloudError::Kind::NoToken));
  post(closed_msg(1));
  wait_for_sleeps(1);
  clock_->advance(1s);
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<pages::ResponseActionMessage> ms;
  while (!has_flash(ms, "Failed to reconnect to cloud") && std::chrono::steady_clock::now() < until)
    for (auto& m : drain()) ms.push_back(m);
  EXPECT_TRUE(has_flash(ms, "Failed to reconnect to cloud"));
  EXPECT_EQ(clock_->sleeps().size(), 1u);
}

TEST_F(Reconnect, JoinErrorAloneStartsNothing) {
  post(join_error(1, "Network Error, cannot connect to cloud"));
  auto ms = drain();
  EXPECT_TRUE(has_flash(ms, "Network Error, cannot connect to cloud"));
  EXPECT_EQ(last_status(ms), (pages::CloudConnectionStatus{false, true, true}));
  EXPECT_TRUE(clock_->sleeps().empty());
  // Not connected any more: the start-up dump says so.
  send(page_, rq::GetStartDump{}, "d");
  auto d = next(page_);
  ASSERT_TRUE(as<ra::StartUpDump>(d));
  EXPECT_FALSE(as<ra::StartUpDump>(d)->value.is_cloud_connected);
}

TEST_F(Reconnect, CloudActionWhileDisconnectedConnectsAndResends) {
  post(join_error(1, "gone"));
  drain();
  cloud_->connected = false;
  send(page_, rq::CloudAction{}, "ca");
  drain();
  EXPECT_EQ(cloud_->connect_count(), 2u);
  EXPECT_EQ(cloud_->sent.size(), 1u);
}

// A session reply passed on from the relay keeps the relay's text in its UTF-8 bytes;
// the manager's own notice of the same text escapes what is above U+007F.
TEST_F(Reconnect, RelayedRepliesKeepTheirUtf8) {
  const std::string name = "Beyonc\xC3\xA9 \xE6\x9D\xB1 \xF0\x9D\x84\x9E";
  post(manager_message::Cum{
      cloud_update::CloudConnectMsg{1, staff_frame(protocol::staff_reply::JoinStaffError{name})}});
  relay::ClientResponse failed;
  failed.action = protocol::replies::FailedJoin{name};
  post(manager_message::Cum{cloud_update::CloudConnectMsg{1, failed}});
  std::optional<std::string> relayed, notice;
  while (!relayed || !notice) {
    auto text = next_text(page_);
    ASSERT_TRUE(text);
    if (text->find("CLOUD_RESPONSE_STAFF_ACTION") != std::string::npos) relayed = text;
    if (text->find("FLASH_MESSAGE") != std::string::npos) notice = text;
  }
  EXPECT_NE(relayed->find(name), std::string::npos) << *relayed;
  EXPECT_NE(notice->find("Beyonc\\u00e9 \\u6771 \\ud834\\udd1e"), std::string::npos) << *notice;
  auto staff = codec::read_json<pages::ResponseActionMessage>(*relayed);
  ASSERT_TRUE(staff);
  auto* action = std::get_if<ra::CloudResponseStaffAction>(&staff->action);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->value,
            protocol::StaffResponseAction(protocol::staff_reply::JoinStaffError{name}));
  auto flash = codec::read_json<pages::ResponseActionMessage>(*notice);
  ASSERT_TRUE(flash);
  ASSERT_TRUE(std::get_if<ra::FlashMessage>(&flash->action));
  EXPECT_EQ(std::get<ra::FlashMessage>(flash->action).value.message, name);
}


// ---------------------------------------------------------------------------
// A song's end

// A player page whose link dropped sends its song's end again once it is back: one end
// per song goes to the relay, and none of an entry that the relay has moved past.
class SongEnd : public Reconnect {
 protected:
  // The entries W, X, Y and Z.
  static Uuid entry(char name) {
    const char digit = static_cast<char>('a' + (name - 'W'));
    return parse_uuid(std::string(8, digit) + "-aaaa-4bbb-8ccc-dddddddddddd").value();
  }
  static RequestedSong song(char name) {
    RequestedSong s;
    s.id = entry(name);
    return s;
  }
  // A player reply of the relay.
  void relay_says(protocol::PlayerResponseActions reply) {
    relay::ClientResponse r;
    r.action = protocol::replies::Player{std::move(reply)};
    post(manager_message::Cum{cloud_update::CloudConnectMsg{1, std::move(r)}});
  }
  // The entry `name` as the relay names it current ('-': none).
  static std::optional<RequestedSong> current(char name) {
    if (name == '-') return std::nullopt;
    return song(name);
  }
  // The page's end of `name` ('0': the page had no entry).
  void page_ends(char name) {
    relay::ClientRequest end;
    end.sender_id = Uuid::random_v4();
    end.dest_id = Uuid::random_v4();
    const std::string text = name == '0' ? std::string("0") : entry(name).to_string();
    end.msg = protocol::actions::Player{protocol::player::OnSongEnd{text}};
    send(page_, rq::CloudAction{std::move(end)});
  }
  // The ends the relay was sent, by name.
  std::string ends_sent() {
    drain();
    std::lock_guard l(cloud_->m_);
    std::string names;
    for (const auto& r : cloud_->sent) {
      const auto* p = std::get_if<protocol::actions::Player>(&r.msg);
      const auto* e = p ? std::get_if<protocol::player::OnSongEnd>(&p->value) : nullptr;
      if (!e) continue;
      char name = '?';
      if (e->value == "0") name = '0';
      for (char c : std::string("XYZ"))
        if (e->value == entry(c).to_string()) name = c;
      names += name;
    }
    return names;
  }
};

// Steps: "pX" the relay's playlist update makes X current ('-': none), "sX" its state
// update, "jX" its join, "nX" a join that names no session (which the pages ignore),
// "eX" the page ends X.
TEST_F(SongEnd, OneEndPerSongAndNoneOfAnEntryTheRelayHasMovedPast) {
  struct Case {
    const char* name;
    const char* steps;
    const char* sent;
  };
  const Case cases[] = {
      {"an end sent again while its entry is current", "pX eX eX", "X"},
      {"an end sent again after the relay moved on", "pX eX pY eX", "X"},
      {"the next entry's end after the relay moved on", "pX eX pY eY eY", "XY"},
      {"the end of an entry the relay has moved past", "pX pY eX eY", "Y"},
      {"no entry current: a song's end, and the end of none", "p- eX e0 e0", "0"},
      {"the state update and the join name the current entry", "pX sY eX jZ eY eZ", "Z"},
      {"a join that names no session changes nothing", "pX nY eX", "X"},
      {"an entry made current again after another", "pX eX pY pX eX", "XX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(cloud_->m_);
      cloud_->sent.clear();
    }
    // Each case starts with the relay on an entry none of them names.
    relay_says(protocol::player_reply::UpdatePlaylistSongs{{song('W'), {}, {}, {}}});
    drain();
    {
      std::lock_guard l(cloud_->m_);
      cloud_->sent.clear();
    }
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      const char what = step[0], name = step[1];
      PlayerState state;
      if (what != 'e' && what != 'p') state.current_song = current(name);
      state.session_id = Uuid::random_v4();
      state.player_id = "player";
      switch (what) {
        case 'p':
          relay_says(protocol::player_reply::UpdatePlaylistSongs{{current(name), {}, {}, {}}});
          break;
        case 's':
          relay_says(protocol::player_reply::UpdateState{state});
          break;
        case 'j':
          relay_says(protocol::player_reply::Joined{state});
          break;
        case 'n':
          state.session_id.reset();
          relay_says(protocol::player_reply::Joined{state});
          break;
        case 'e':
          page_ends(name);
          break;
      }
    }
    EXPECT_EQ(ends_sent(), c.sent);
  }
}

// Before the relay has named any entry, the ends of each entry go once.
TEST_F(SongEnd, BeforeTheRelayNamesAnEntryEachEntrysEndGoesOnce) {
  page_ends('X');
  page_ends('X');
  page_ends('Y');
  EXPECT_EQ(ends_sent(), "XY");
}

// An end that could not be sent (no relay, and none to be had) has not gone: the
// page's next one goes.
TEST_F(SongEnd, AnEndThatFailedToGoGoesTheNextTime) {
  relay_says(protocol::player_reply::UpdatePlaylistSongs{{song('X'), {}, {}, {}}});
  {
    std::lock_guard l(cloud_->m_);
    cloud_->connected = false;
    cloud_->connect_results.push_back(CloudError(CloudError::Kind::NoToken));
  }
  page_ends('X');
  EXPECT_EQ(ends_sent(), "");
  {
    std::lock_guard l(cloud_->m_);
    cloud_->connected = true;
  }
  page_ends('X');
  EXPECT_EQ(ends_sent(), "X");
}

}  // namespace
}  // namespace kovira::manager::testing
