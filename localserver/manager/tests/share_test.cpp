// A peer's share of reply memory on a loop of the test's own: which listings go at
// once, which wait and in what order they go, and what never waits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "kovira/manager/session.hpp"

namespace kovira::manager::testing {
namespace {

namespace asio = boost::asio;

// The listings asked for on the shares of machines of one group (machine 0 by
// default), each with the hold it was given once it has its turn.
class Listings {
 public:
  // Each machine's bound is `floor` or three times its largest listing.
  explicit Listings(std::size_t floor, std::size_t in_all = ShareGroup::kUnbounded,
                    std::chrono::milliseconds give_way_after = {},
                    std::chrono::milliseconds give_way_beyond = {})
      : group_(std::make_shared<ShareGroup>(
            ShareLimits{floor, 3, in_all, 0, give_way_after, give_way_beyond})) {}

  // Asks for a turn for `bytes` of `session` on `machine`'s share; its index.
  std::size_t ask(std::size_t bytes, std::uint64_t session, std::size_t machine = 0) {
    const std::size_t i = answers_.size();
    answers_.push_back(std::make_shared<Answer>());
    asio::co_spawn(io_, take(shared(machine), bytes, session, answers_.back()), asio::detached);
    run();
    return i;
  }
  // Whether listing `i` has had an answer, and whether it was given its turn.
  bool answered(std::size_t i) {
    run();
    return answers_[i]->done;
  }
  bool given(std::size_t i) {
    run();
    return answers_[i]->hold.has_value();
  }
  // Listing `i` is done with its room.
  void finish(std::size_t i) {
    answers_[i]->hold.reset();
    run();
  }
  PeerShare& share(std::size_t machine = 0) { return *shared(machine); }
  const std::shared_ptr<PeerShare>& shared(std::size_t machine = 0) {
    while (shares_.size() <= machine)
      shares_.push_back(std::make_shared<PeerShare>(group_));
    return shares_[machine];
  }
  ShareGroup& group() { return *group_; }
  ShareHold& hold(std::size_t i) { return *answers_[i]->hold; }

 private:
  // Runs what is ready; the loop stops whenever it runs out of work.
  void run() {
    io_.restart();
    io_.poll();
  }
  struct Answer {
    bool done = false;
    std::optional<ShareHold> hold;
  };
  static asio::awaitable<void> take(std::shared_ptr<PeerShare> share, std::size_t bytes,
                                    std::uint64_t session, std::shared_ptr<Answer> answer) {
    answer->hold = co_await PeerShare::turn(std::move(share), bytes, session);
    answer->done = true;
  }

  asio::io_context io_;
  std::shared_ptr<ShareGroup> group_;
  std::vector<std::shared_ptr<PeerShare>> shares_;
  std::vector<std::shared_ptr<Answer>> answers_;
};

TEST(PeerShare, ListingsPastTheBoundWaitTheirTurnInOrder) {
  Listings l(100);
  const auto first = l.ask(60, 1);
  EXPECT_TRUE(l.given(first));
  EXPECT_EQ(l.share().held(), 60u);
  // Over the bound: it waits, and so does a later one that would fit, behind it.
  const auto second = l.ask(60, 2);
  const auto third = l.ask(10, 3);
  EXPECT_FALSE(l.answered(second));
  EXPECT_FALSE(l.answered(third));
  EXPECT_EQ(l.share().waiting(), 2u);
  // Other replies are counted without waiting, whatever the bound.
  std::optional<ShareHold> small(std::in_place, l.shared(), 500);
  EXPECT_EQ(l.share().held(), 560u);
  // Once the peer holds no other listing the next one goes, whatever else it holds;
  // the one behind it goes once it fits.
  l.finish(first);
  EXPECT_TRUE(l.given(second));
  EXPECT_FALSE(l.answered(third));
  small.reset();
  EXPECT_TRUE(l.given(third));
  EXPECT_EQ(l.share().held(), 70u);
  EXPECT_EQ(l.share().waiting(), 0u);
  l.finish(second);
  l.finish(third);
  EXPECT_EQ(l.share().held(), 0u);
  // A listing that fills the bound exactly goes beside the one held; a byte more waits.
  const auto held = l.ask(60, 6);
  const auto fills = l.ask(40, 7);
  EXPECT_TRUE(l.given(held));
  EXPECT_TRUE(l.given(fills));
  EXPECT_EQ(l.share().held(), 100u);
  const auto past = l.ask(1, 8);
  EXPECT_FALSE(l.answered(past));
  l.finish(fills);
  EXPECT_TRUE(l.given(past));
  l.finish(held);
  l.finish(past);
  // One listing larger than the bound goes when the peer holds no other, alone.
  const auto large = l.ask(1000, 4);
  EXPECT_TRUE(l.given(large));
  const auto next = l.ask(1, 5);
  EXPECT_FALSE(l.answered(next));
  l.finish(large);
  EXPECT_TRUE(l.given(next));
}

TEST(PeerShare, ASessionThatLeavesTakesItsWaitingListingsWithIt) {
  Listings l(100);
  const auto held = l.ask(100, 1);
  const auto gone_first = l.ask(50, 2);
  const auto stays = l.ask(50, 3);
  const auto gone_later = l.ask(50, 2);
  EXPECT_TRUE(l.given(held));
  l.share().leave(2);
  EXPECT_TRUE(l.answered(gone_first));
  EXPECT_FALSE(l.given(gone_first));
  EXPECT_TRUE(l.answered(gone_later));
  EXPECT_FALSE(l.given(gone_later));
  EXPECT_FALSE(l.answered(stays));
  EXPECT_EQ(l.share().waiting(), 1u);
  EXPECT_EQ(l.share().held(), 100u);
  const auto front = l.ask(1, 4);
  l.finish(held);
  EXPECT_TRUE(l.given(stays));
  EXPECT_TRUE(l.given(front));
  // A session that leaves from the front lets the next one go.
  const auto waits = l.ask(50, 5);
  const auto behind = l.ask(40, 6);
  EXPECT_FALSE(l.answered(waits));
  l.share().leave(5);
  EXPECT_TRUE(l.given(behind));
  EXPECT_EQ(l.share().held(), 91u);
}

TEST(PeerShare, TheBoundGrowsWithTheLargestListing) {
  Listings l(100);
  EXPECT_EQ(l.share().bound(), 100u);
  l.share().saw_listing(20);
  EXPECT_EQ(l.share().bound(), 100u);
  const auto first = l.ask(80, 1);
  const auto second = l.ask(80, 1);
  EXPECT_FALSE(l.answered(second));
  // Three listings of the largest size fit: the one waiting goes.
  l.share().saw_listing(80);
  EXPECT_EQ(l.share().bound(), 240u);
  EXPECT_TRUE(l.given(first));
  EXPECT_TRUE(l.given(second));
}

// A listing of a size not known yet goes only when the peer holds no other listing;
// once one has been made, it is taken to be of that one's size.
TEST(PeerShare, AListingOfAnUnknownSizeGoesAloneUntilOneIsKnown) {
  Listings l(1000);
  const auto first = l.ask(0, 1);
  EXPECT_TRUE(l.given(first));
  EXPECT_EQ(l.hold(first).bytes(), 0u);
  const auto second = l.ask(0, 2);
  EXPECT_FALSE(l.answered(second));
  l.hold(first).resize(128);
  l.share().saw_listing(128);
  EXPECT_TRUE(l.given(second));
  EXPECT_EQ(l.hold(second).bytes(), 128u + 2);
  EXPECT_EQ(l.share().held(), 2u * 128 + 2);
  // A listing written to its last byte still holds its turn until its hold goes.
  Listings alone(1000);
  const auto only = alone.ask(0, 1);
  const auto after = alone.ask(0, 2);
  alone.hold(only).resize(10);
  alone.hold(only).written(10);
  EXPECT_EQ(alone.share().held(), 0u);
  EXPECT_FALSE(alone.answered(after));
  alone.finish(only);
  EXPECT_TRUE(alone.given(after));
}

// A hold follows the reply's size and is written off with its bytes, through the
// reply's claim as through itself; what is left goes with it.
TEST(PeerShare, AHoldIsWrittenOffAsItsReplyGoes) {
  Listings l(100);
  const auto listing = l.ask(40, 1);
  ASSERT_TRUE(l.given(listing));
  l.hold(listing).resize(70);
  EXPECT_EQ(l.share().held(), 70u);
  l.hold(listing).resize(30);
  EXPECT_EQ(l.share().held(), 30u);
  auto count = std::make_shared<WaitingCount>();
  {
    WaitingClaim claim(count, 30, std::move(l.hold(listing)));
    EXPECT_EQ(l.share().held(), 30u);
    claim.written(10);
    EXPECT_EQ(l.share().held(), 20u);
    EXPECT_EQ(count->bytes.load(), 20u);
    claim.written(5);
    EXPECT_EQ(l.share().held(), 15u);
  }
  EXPECT_EQ(l.share().held(), 0u);
  EXPECT_EQ(count->bytes.load(), 0u);
  EXPECT_EQ(count->released.load(), 30u);
  {
    WaitingClaim fresh(count, 12, ShareHold(l.shared(), 12));
    EXPECT_EQ(l.share().held(), 12u);
    fresh.written(100);
    EXPECT_EQ(l.share().held(), 0u);
  }
  EXPECT_EQ(l.share().held(), 0u);
}


// The machines of one group hold at most its bound together, each within its own:
// a listing that fills the bound in all exactly goes, one byte more waits, and the
// room another machine's listing gives back lets it go. What is held past the bound
// (replies that never wait, a listing alone) holds the others back.
TEST(ShareGroup, ListingsOfAllMachinesTogetherStayWithinItsBound) {
  Listings l(1000, 100);
  const auto a = l.ask(60, 1, 0);
  const auto b = l.ask(40, 2, 1);
  EXPECT_TRUE(l.given(a));
  EXPECT_TRUE(l.given(b));
  EXPECT_EQ(l.group().held(), 100u);
  EXPECT_EQ(l.group().listings(), 2u);
  const auto c = l.ask(1, 3, 2);
  EXPECT_FALSE(l.answered(c));
  EXPECT_EQ(l.group().waiting(), 1u);
  // A share of another group (the host's) is not held back.
  Listings host(1000, 100);
  EXPECT_TRUE(host.given(host.ask(100, 1)));
  l.finish(a);
  EXPECT_TRUE(l.given(c));
  EXPECT_EQ(l.group().held(), 41u);
  l.finish(b);
  l.finish(c);
  EXPECT_EQ(l.group().held(), 0u);
  EXPECT_EQ(l.group().listings(), 0u);

  // One listing larger than the bound goes while no other machine holds one; then
  // even a small one of another machine waits for it.
  const auto large = l.ask(500, 4, 0);
  EXPECT_TRUE(l.given(large));
  const auto small = l.ask(1, 5, 1);
  EXPECT_FALSE(l.answered(small));
  l.finish(large);
  EXPECT_TRUE(l.given(small));
  l.finish(small);
  // Replies that never wait count in all.
  ShareHold replies(l.shared(2), 100);
  EXPECT_EQ(l.group().held(), 100u);
  const auto first = l.ask(1, 6, 0);
  EXPECT_TRUE(l.given(first));
  const auto behind = l.ask(1, 7, 1);
  EXPECT_FALSE(l.answered(behind));
  replies.written(1);
  EXPECT_FALSE(l.answered(behind));
  l.finish(first);
  EXPECT_TRUE(l.given(behind));
}

// The room that frees goes first to the machine that holds the fewest listings, so
// that one that holds some cannot take all that is left while another waits; among
// equals, to the listing that came first, which holds back those behind it while it
// waits for room in all.
TEST(ShareGroup, TurnsGoFirstToTheMachineThatHoldsTheFewestListings) {
  Listings l(1000, 100);
  const auto a1 = l.ask(50, 1, 0);
  const auto a2 = l.ask(30, 1, 0);
  EXPECT_TRUE(l.given(a1));
  EXPECT_TRUE(l.given(a2));
  const auto a3 = l.ask(30, 1, 0);
  const auto b1 = l.ask(30, 2, 1);
  EXPECT_FALSE(l.answered(a3));
  EXPECT_FALSE(l.answered(b1));
  // Machine 0 came first, but it holds a listing and machine 1 none.
  l.finish(a2);
  EXPECT_TRUE(l.given(b1));
  EXPECT_FALSE(l.answered(a3));
  l.finish(a1);
  EXPECT_TRUE(l.given(a3));
  // Among machines that hold none, the first that came; a smaller one behind it that
  // would fit waits with it.
  const auto c1 = l.ask(60, 3, 2);
  const auto d1 = l.ask(30, 4, 3);
  EXPECT_FALSE(l.answered(c1));
  EXPECT_FALSE(l.answered(d1));
  l.finish(b1);
  EXPECT_TRUE(l.given(c1));
  EXPECT_FALSE(l.answered(d1));
  l.finish(a3);
  EXPECT_TRUE(l.given(d1));
  EXPECT_EQ(l.group().held(), 90u);
  // A machine at its own bound holds back none of the others.
  Listings own(50, 1000);
  const auto full = own.ask(50, 1, 0);
  const auto over_own = own.ask(10, 1, 0);
  const auto other = own.ask(10, 2, 1);
  EXPECT_TRUE(own.given(full));
  EXPECT_FALSE(own.answered(over_own));
  EXPECT_TRUE(own.given(other));
}

// A machine that has made no listing yet takes the size of the largest any machine
// of the group has made; a listing of a size not known to any goes only alone. A
// session that leaves takes its listings out of the group's line.
TEST(ShareGroup, AnUnknownSizeIsTheGroupsLargestAndALeavingSessionLeavesTheLine) {
  Listings l(1000, 200);
  const auto unknown = l.ask(0, 1, 0);
  EXPECT_TRUE(l.given(unknown));
  const auto other_unknown = l.ask(0, 2, 1);
  EXPECT_FALSE(l.answered(other_unknown));
  l.hold(unknown).resize(64);
  l.share(0).saw_listing(64);
  EXPECT_TRUE(l.given(other_unknown));
  EXPECT_EQ(l.hold(other_unknown).bytes(), 65u);
  EXPECT_EQ(l.group().held(), 129u);
  const auto waits = l.ask(80, 3, 2);
  const auto also = l.ask(10, 3, 2);
  EXPECT_EQ(l.group().waiting(), 2u);
  l.share(2).leave(3);
  EXPECT_TRUE(l.answered(waits));
  EXPECT_FALSE(l.given(waits));
  EXPECT_FALSE(l.given(also));
  EXPECT_EQ(l.group().waiting(), 0u);
}

// Which reader of a listing no other page shares gives way, looked at as its session
// does: each that has been judged and would hold its replies beyond the longer time
// at its page's pace, while room in all is wanted (a listing waits for it, or the
// group holds more than its bound); not one that is soon through, nor one of the
// machine that waits, nor any while no room is wanted.
struct GiveWayCase {
  const char* name;
  std::size_t machine;
  std::size_t waiting;
  std::uint64_t taken;
  std::chrono::milliseconds since;
  // Whether a listing of machine 1 waits for room, or the group holds more than its
  // bound without one.
  enum class Wanted { waits, over, no } wanted;
  bool gives_way;
};
void PrintTo(const GiveWayCase& c, std::ostream* os) { *os << c.name; }

class GiveWay : public ::testing::TestWithParam<GiveWayCase> {};

TEST_P(GiveWay, OnlyReadersBeyondTheTimeGiveWayWhileRoomIsWanted) {
  using namespace std::chrono_literals;
  const GiveWayCase& c = GetParam();
  Listings l(1000, 100, 2s, 10s);
  const auto held = l.ask(60, 1, 0);
  ASSERT_TRUE(l.given(held));
  std::optional<ShareHold> over;
  if (c.wanted == GiveWayCase::Wanted::waits) {
    EXPECT_FALSE(l.answered(l.ask(60, 2, 1)));
  } else if (c.wanted == GiveWayCase::Wanted::over) {
    over.emplace(l.shared(2), 50);
    EXPECT_GT(l.group().held(), l.group().bound());
  }
  EXPECT_EQ(l.share(c.machine).looked(7, c.waiting, c.taken, c.since), c.gives_way);
  // Told once: it is giving way.
  EXPECT_FALSE(l.share(c.machine).looked(7, c.waiting, c.taken, c.since));
  l.share(c.machine).unlooked(7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveWay,
    ::testing::Values(
        // 1000 bytes at 20 a second: 50 s.
        GiveWayCase{"a slow reader", 0, 1000, 100, std::chrono::seconds(5),
                    GiveWayCase::Wanted::waits, true},
        GiveWayCase{"a slow reader while the group holds past its bound", 0, 1000, 100,
                    std::chrono::seconds(5), GiveWayCase::Wanted::over, true},
        GiveWayCase{"one that has read nothing", 2, 1000, 0, std::chrono::seconds(5),
                    GiveWayCase::Wanted::waits, true},
        // 1000 bytes at 200 a second: 5 s.
        GiveWayCase{"a reader soon through", 0, 1000, 1000, std::chrono::seconds(5),
                    GiveWayCase::Wanted::waits, false},
        GiveWayCase{"a slow reader not judged yet", 0, 1000, 10, std::chrono::seconds(1),
                    GiveWayCase::Wanted::waits, false},
        GiveWayCase{"a slow reader of the machine that waits", 1, 1000, 100,
                    std::chrono::seconds(5), GiveWayCase::Wanted::waits, false},
        GiveWayCase{"a slow reader while no room is wanted", 0, 1000, 100,
                    std::chrono::seconds(5), GiveWayCase::Wanted::no, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A shared listing counts once in a machine's share and once in the group, as one
// listing, however many replies of however many machines hold it. While it is the
// current one it takes no room from a listing that waits; once its state has passed
// it does, until it goes with the last of its replies.
TEST(ShareGroup, ASharedListingCountsOnceWhateverItsReplies) {
  Listings l(1000, 150);
  auto current = std::make_shared<std::atomic<bool>>(true);
  const auto text = std::make_shared<const SharedListing>("{head}" + std::string(100, 'x'), 6,
                                                          [current] { return current->load(); },
                                                          true);
  std::vector<SharedHold> holds;
  for (std::size_t machine = 0; machine < 2; ++machine)
    for (int i = 0; i < 3; ++i) holds.emplace_back(l.shared(machine), text);
  EXPECT_EQ(l.group().held(), 100u);
  EXPECT_EQ(l.group().listings(), 1u);
  EXPECT_EQ(l.share(0).held(), 100u);
  EXPECT_EQ(l.share(1).listings(), 1u);
  const auto beside = l.ask(140, 8, 2);
  EXPECT_TRUE(l.given(beside));
  l.finish(beside);
  *current = false;
  const auto waits = l.ask(60, 9, 2);
  EXPECT_FALSE(l.answered(waits));
  holds.erase(holds.begin(), holds.begin() + 5);
  EXPECT_EQ(l.group().held(), 100u);
  EXPECT_EQ(l.share(0).held(), 0u);
  EXPECT_FALSE(l.answered(waits));
  holds.clear();
  EXPECT_EQ(l.share(1).held(), 0u);
  EXPECT_TRUE(l.given(waits));
  EXPECT_EQ(l.group().held(), 60u);
}

// A listing waits for room in all: one small beside it (a sixteenth of it at most)
// that fits goes past it, a larger one waits behind it.
TEST(ShareGroup, ASmallListingGoesPastALargeOneThatWaitsForRoomInAll) {
  Listings l(1000, 200);
  const auto held = l.ask(150, 1, 0);
  ASSERT_TRUE(l.given(held));
  const auto large = l.ask(160, 2, 1);
  EXPECT_FALSE(l.answered(large));
  const auto small = l.ask(10, 3, 2);
  EXPECT_TRUE(l.given(small));
  const auto larger = l.ask(20, 4, 3);
  EXPECT_FALSE(l.answered(larger));
  l.finish(held);
  EXPECT_TRUE(l.given(large));
  EXPECT_TRUE(l.given(larger));
}

// A current text of a listing by a name takes room as any listing does: the one beside
// it waits until its readers let it go.
TEST(ShareGroup, ACurrentListingByANameTakesItsRoom) {
  Listings l(1000, 150);
  const auto text = std::make_shared<const SharedListing>(
      "{head}" + std::string(100, 'x'), 6, [] { return true; }, false);
  std::optional<SharedHold> hold(std::in_place, l.shared(0), text);
  const auto beside = l.ask(140, 8, 1);
  EXPECT_FALSE(l.answered(beside));
  hold.reset();
  EXPECT_TRUE(l.given(beside));
}

}  // namespace
}  // namespace kovira::manager::testing
