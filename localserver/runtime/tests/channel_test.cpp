#include "kovira/runtime/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "run_on.hpp"

namespace asio = boost::asio;
using runtime_test::run_on;
using namespace kovira::runtime;

namespace {


template <class T>
asio::awaitable<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.receive()) out.push_back(*v);
  co_return out;
}

// A coroutine's parameters live in its frame; a lambda's captures would not.
asio::awaitable<void> send_count(Sender<int> tx, int n, std::vector<bool>& sent) {
  for (int i = 0; i < n; ++i) sent.push_back(co_await tx.send(i));
}

asio::awaitable<void> take_one(Receiver<int>& rx, std::optional<int>& got,
                               std::thread::id& where) {
  got = co_await rx.receive();
  where = std::this_thread::get_id();
}

// Hands `v` over and notes whether the receiver had it by the time hand_over returned.
asio::awaitable<bool> hand_over_and_look(Sender<int> tx, int v, const std::optional<int>& got,
                                         bool& had_it) {
  const bool sent = co_await tx.hand_over(v);
  had_it = got.has_value();
  co_return sent;
}

}  // namespace

TEST(Channel, HandOverRunsAWaitingReceiverOnTheSendersThread) {
  // A receiver that waits runs on the sender's thread before hand_over returns; one
  // that does not wait yet finds the item buffered and takes it on its own loop.
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting);
    asio::io_context home;
    auto [tx, rx] = make_channel<int>(4);
    std::optional<int> got;
    std::thread::id where;
    asio::co_spawn(home, take_one(rx, got, where), asio::detached);
    if (waiting) home.poll();
    bool had_it = false;
    bool sent = false;
    std::thread::id sender_thread;
    std::thread sender([&, tx = tx] {
      asio::io_context own;
      sent = run_on(own, hand_over_and_look(tx, 7, got, had_it));
      sender_thread = std::this_thread::get_id();
    });
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(had_it, waiting);
    home.run();
    EXPECT_EQ(got, 7);
    EXPECT_EQ(where == sender_thread, waiting);
  }
}

TEST(Channel, TrySendFillsToCapacityThenDrops) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::full);
  std::optional<int> v;
  EXPECT_EQ(rx.try_receive(v), ReceiveStatus::received);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::sent);
  tx = Sender<int>();  // the last sender goes: closed, buffer kept
  asio::io_context io;
  EXPECT_EQ(run_on(io, drain(rx)), (std::vector<int>{2, 4}));
  EXPECT_EQ(rx.try_receive(v), ReceiveStatus::closed);
}

TEST(Channel, CloseKeepsBufferedItemsForTheReceiver) {
  // Closed from either end, the buffer still drains; later sends fail.
  for (bool from_receiver : {false, true}) {
    SCOPED_TRACE(from_receiver);
    auto [tx, rx] = make_channel<std::string>(8);
    auto keep = tx;  // a live sender: only close() closes
    ASSERT_EQ(tx.try_send("a"), SendStatus::sent);
    ASSERT_EQ(tx.try_send("b"), SendStatus::sent);
    EXPECT_FALSE(keep.closed());
    if (from_receiver)
      rx.close();
    else
      tx.close();
    EXPECT_TRUE(keep.closed());
    EXPECT_EQ(keep.try_send("c"), SendStatus::closed);
    asio::io_context io;
    EXPECT_FALSE(run_on(io, keep.send("d")));
    EXPECT_EQ(run_on(io, drain(rx)), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(Channel, AsyncSendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> sent;
  asio::co_spawn(io, send_count(std::move(tx), 20, sent), asio::detached);
  auto got = run_on(io, drain(rx));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_EQ(sent, std::vector<bool>(20, true));
}

// Many senders on their own loops keep a small channel full: each waits for room
// in turn, and every item arrives once, each sender's in its order.
asio::awaitable<void> send_tagged(Sender<int> tx, int tag, int n) {
  for (int i = 0; i < n; ++i) co_await tx.send(tag * 1000 + i);
}

TEST(Channel, WaitingSendersAreTakenInTurn) {
  constexpr int kSenders = 24, kEach = 200;
  auto [tx, rx] = make_channel<int>(2);
  std::vector<std::thread> threads;
  for (int loop = 0; loop < 4; ++loop)
    threads.emplace_back([&, loop, tx = tx] {
      asio::io_context own;
      for (int s = loop; s < kSenders; s += 4) asio::co_spawn(own, send_tagged(tx, s, kEach), asio::detached);
      own.run();
    });
  tx = Sender<int>();
  asio::io_context io;
  const std::vector<int> got = run_on(io, drain(rx));
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), std::size_t(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (int v : got) {
    ASSERT_EQ(v % 1000, next[v / 1000]) << "sender " << v / 1000;
    ++next[v / 1000];
  }
}

TEST(Channel, BlockingSendFromAThreadMeetsACoroutineReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send_blocking(i));
  });
  auto got = run_on(io, drain(rx));
  producer.join();
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, AGoneReceiverReleasesWaitingSenders) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  std::optional<bool> result;
  std::thread producer([&result, tx = tx]() mutable { result = tx.send_blocking(2); });
  EXPECT_FALSE(tx.closed());
  // Dropping the receiver closes the channel whether the producer waits yet or not.
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  producer.join();
  EXPECT_EQ(result, false);
  EXPECT_EQ(tx.try_send(3), SendStatus::closed);
}

TEST(Channel, BlockingReceiveWithALimit) {
  using namespace std::chrono_literals;
  using clock = std::chrono::steady_clock;
  std::optional<int> v;
  {
    // Nothing comes: empty, once the limit has passed; the channel works on.
    auto [tx, rx] = make_channel<int>(1);
    const auto start = clock::now();
    EXPECT_EQ(rx.receive_blocking_for(v, 20ms), ReceiveStatus::empty);
    EXPECT_GE(clock::now() - start, 20ms);
    EXPECT_FALSE(v);
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    EXPECT_EQ(rx.receive_blocking_for(v, 60s), ReceiveStatus::received);
    EXPECT_EQ(v, 1);
  }
  {
    // An item or a close from another thread ends the wait; items buffered before
    // the close are taken first. The limit is never reached.
    auto [tx, rx] = make_channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
      ASSERT_TRUE(tx.send_blocking(3));
      ASSERT_TRUE(tx.send_blocking(4));
    });
    std::vector<int> got;
    ReceiveStatus s;
    while ((s = rx.receive_blocking_for(v, 60s)) == ReceiveStatus::received) got.push_back(*v);
    producer.join();
    EXPECT_EQ(s, ReceiveStatus::closed);
    EXPECT_FALSE(v);
    EXPECT_EQ(got, (std::vector<int>{3, 4}));
  }
  Receiver<int> none;
  EXPECT_EQ(none.receive_blocking_for(v, 60s), ReceiveStatus::closed);
}

TEST(ChannelSelect, TakesFromEither) {
  asio::io_context io;
  auto [ta, ra] = make_channel<int>(4);
  auto [tb, rb] = make_channel<std::string>(4);
  // Nothing buffered: the select waits until a thread sends on the second channel.
  std::thread later([tb = tb]() mutable { tb.send_blocking("x"); });
  auto first = run_on(io, select(ra, rb));
  later.join();
  ASSERT_EQ(first.index(), 2u);
  EXPECT_EQ(std::get<2>(first), "x");

  // One channel closed and drained before the call: an item of the other still
  // comes before the news of the close.
  ASSERT_EQ(ta.try_send(5), SendStatus::sent);
  tb.close();
  EXPECT_TRUE(rb.finished());
  auto second = run_on(io, select(ra, rb));
  ASSERT_EQ(second.index(), 1u);
  EXPECT_EQ(std::get<1>(second), 5);
}

namespace {

asio::awaitable<void> select_into(Receiver<int>& a, Receiver<int>& b,
                                  std::optional<std::size_t>& index) {
  auto got = co_await select(a, b);
  index = got.index();
}

}  // namespace

TEST(ChannelSelect, AChannelClosedAroundTheCallEndsIt) {
  // The caller saw both channels open; then one closes, just before the call or
  // while it waits. Either way the call ends (after what was buffered) instead
  // of waiting on the other channel for ever.
  struct Case {
    const char* name;
    bool first_closes;
    bool while_waiting;
    bool buffered;
  };
  const Case cases[] = {
      {"first, before the call", true, false, false},
      {"second, before the call", false, false, false},
      {"first, before the call, one item buffered", true, false, true},
      {"first, while the call waits", true, true, false},
      {"second, while the call waits", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ta, ra] = make_channel<int>(1);
    auto [tb, rb] = make_channel<int>(1);
    Sender<int>& closing = c.first_closes ? ta : tb;
    Receiver<int>& closed = c.first_closes ? ra : rb;
    Receiver<int>& open = c.first_closes ? rb : ra;
    ASSERT_FALSE(closed.finished());
    asio::io_context io;
    if (c.buffered) {
      ASSERT_EQ(closing.try_send(4), SendStatus::sent);
    }
    if (!c.while_waiting) closing.close();
    if (c.buffered) {
      auto item = run_on(io, select(ra, rb));
      EXPECT_EQ(item.index(), c.first_closes ? 1u : 2u);
    }
    std::optional<std::size_t> index;
    asio::co_spawn(io, select_into(ra, rb, index), asio::detached);
    io.poll();
    if (c.while_waiting) {
      ASSERT_FALSE(index) << "nothing to take yet";
      std::thread closer([&closing] { closing.close(); });
      closer.join();
      io.poll();
    }
    // Had it not ended, the loop's destruction would drop the wait.
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(closed.finished());
    EXPECT_FALSE(open.finished());
  }
}

TEST(ChannelSelect, ACloseFromAnotherThreadAlwaysEndsTheCall) {
  // The close lands anywhere: before the call looks, between its looks and its
  // watches, or while it waits.
  for (int round = 0; round < 500; ++round) {
    auto [ta, ra] = make_channel<int>(1);
    auto [tb, rb] = make_channel<int>(1);
    Sender<int>& closing = round % 2 ? tb : ta;
    asio::io_context io;
    std::optional<std::size_t> index;
    asio::co_spawn(io, select_into(ra, rb, index), asio::detached);
    std::thread closer([&closing] { closing.close(); });
    io.poll();
    closer.join();
    io.poll();  // runs the wake-up, if the call was waiting
    ASSERT_EQ(index, 0u) << "round " << round;
  }
}

TEST(ChannelSelect, NeitherChannelStarves) {
  asio::io_context io;
  auto [ta, ra] = make_channel<int>(200);
  auto [tb, rb] = make_channel<int>(200);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(ta.try_send(i), SendStatus::sent);
    ASSERT_EQ(tb.try_send(i), SendStatus::sent);
  }
  auto count_firsts = [&]() -> asio::awaitable<int> {
    int firsts = 0;
    for (int i = 0; i < 200; ++i) {
      auto s = co_await select(ra, rb);
      if (s.index() == 1) ++firsts;
    }
    co_return firsts;
  };
  int firsts = run_on(io, count_firsts());
  // With even chances, fewer than 50 of 200 from one side is far below 1e-12.
  EXPECT_GT(firsts, 50);
  EXPECT_LT(firsts, 150);
}

TEST(ChannelSelect, ManyWakeUpsOnOneChannel) {
  // A select that is woken again and again by one channel must keep working on
  // the quiet other one.
  asio::io_context io;
  auto [ta, ra] = make_channel<int>(1);
  auto [tb, rb] = make_channel<int>(1);
  std::thread producer([ta = std::move(ta)]() mutable {
    for (int i = 0; i < 2000; ++i) ta.send_blocking(i);
  });
  auto consume = [&]() -> asio::awaitable<int> {
    int n = 0;
    while (true) {
      auto s = co_await select(ra, rb);
      if (s.index() != 1) break;
      if (++n == 2000) tb.try_send(-1);
    }
    co_return n;
  };
  EXPECT_EQ(run_on(io, consume()), 2000);
  producer.join();
}

namespace {

using std::chrono_literals::operator""ms;
using namespace asio::experimental::awaitable_operators;

// Two channels of one slot each, for a wait that never ends by itself.
struct Waits {
  Waits() {
    std::tie(tx, rx) = make_channel<int>(1);
    std::tie(tx2, rx2) = make_channel<int>(1);
  }
  Sender<int> tx;
  Receiver<int> rx;
  Sender<int> tx2;
  Receiver<int> rx2;
};

// Each wait in its plain form (ec null: a cancellation throws) or its error-code
// form; none may end by itself.
asio::awaitable<void> receive_wait(Waits& w, boost::system::error_code* ec) {
  auto got = ec ? co_await w.rx.receive(*ec) : co_await w.rx.receive();
  EXPECT_TRUE(ec) << "the receive ended by itself";
  EXPECT_FALSE(got);
}
asio::awaitable<void> send_wait(Waits& w, boost::system::error_code* ec) {
  EXPECT_EQ(w.tx.try_send(1), SendStatus::sent);
  const bool sent = ec ? co_await w.tx.send(2, *ec) : co_await w.tx.send(2);
  EXPECT_TRUE(ec) << "the send ended by itself";
  EXPECT_FALSE(sent);
}
asio::awaitable<void> select_wait(Waits& w, boost::system::error_code* ec) {
  auto got = ec ? co_await select(w.rx, w.rx2, *ec) : co_await select(w.rx, w.rx2);
  EXPECT_TRUE(ec) << "the select ended by itself";
  EXPECT_EQ(got.index(), 0u);
}

struct WaitCase {
  const char* name;
  asio::awaitable<void> (*wait)(Waits&, boost::system::error_code*);
  // What the first channel holds after the cancelled wait; empty: nothing.
  std::vector<int> left;
};

const std::vector<WaitCase>& wait_cases() {
  static const std::vector<WaitCase> cases = {
      {"receive", receive_wait, {}},
      {"send into a full channel", send_wait, {1}},
      {"select", select_wait, {}},
  };
  return cases;
}

// After the wait, what is left and what is sent next reach the receiver.
void still_delivers(Waits& w, const WaitCase& c) {
  std::vector<int> want = c.left;
  if (want.empty()) {
    EXPECT_EQ(w.tx.try_send(7), SendStatus::sent);
    want.push_back(7);
  }
  w.tx = Sender<int>();
  asio::io_context io;
  EXPECT_EQ(run_on(io, drain(w.rx)), want);
}

}  // namespace

TEST(ChannelCancel, AWaitRacedWithATimerEndsWithTheTimer) {
  for (const auto& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Waits w;
    asio::io_context io;
    asio::steady_timer timer(io, 50ms);
    std::optional<std::size_t> winner;
    auto race = [&]() -> asio::awaitable<void> {
      auto r = co_await (c.wait(w, nullptr) || timer.async_wait(asio::use_awaitable));
      winner = r.index();
    };
    asio::co_spawn(io, race(), asio::detached);
    // Runs out of work once the cancelled wait has let go of the loop.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(winner, 1u);
    still_delivers(w, c);
  }
}

TEST(ChannelCancel, ABoundSignalSetsTheErrorAndRunReturns) {
  for (const auto& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Waits w;
    asio::io_context io;
    asio::cancellation_signal signal;
    boost::system::error_code ec;
    bool ended = false;
    asio::co_spawn(io, c.wait(w, &ec),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     ended = true;
                   }));
    asio::steady_timer timer(io, 20ms);
    timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(ended);
    EXPECT_EQ(ec, asio::error::operation_aborted);
    still_delivers(w, c);
  }
}

TEST(ChannelCancel, DestroyingTheLoopDropsItsWaits) {
  for (const auto& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Waits w;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> frame = alive;
    {
      asio::io_context io;
      auto hold = [](std::shared_ptr<int>, Waits& w, const WaitCase& c) -> asio::awaitable<void> {
        co_await c.wait(w, nullptr);
      };
      asio::co_spawn(io, hold(std::move(alive), w, c), asio::detached);
      io.poll();  // the wait is pending
      EXPECT_FALSE(frame.expired());
    }
    // The waiting coroutine went with its loop, and a late wake-up finds nothing.
    EXPECT_TRUE(frame.expired());
    still_delivers(w, c);
  }
}

TEST(ChannelCancel, ASendWhoseItemWasTakenBeforeItsCancellationIsSent) {
  // The receiver takes the waiting sender's item into the room it makes; a
  // cancellation that comes before the sender has run again is too late.
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  asio::cancellation_signal signal;
  std::optional<bool> sent;
  boost::system::error_code ec;
  auto send = [](Sender<int> tx, std::optional<bool>& sent,
                 boost::system::error_code& ec) -> asio::awaitable<void> {
    sent = co_await tx.send(2, ec);
  };
  asio::co_spawn(io, send(tx, sent, ec), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();  // the send waits for room
  ASSERT_FALSE(sent);
  std::optional<int> got;
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::received);
  EXPECT_EQ(got, 1);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(sent, true);
  EXPECT_FALSE(ec);
  got.reset();
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::received);
  EXPECT_EQ(got, 2);
}
