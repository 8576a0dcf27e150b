#include "kovira/runtime/turns.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using kovira::runtime::TurnHeld;
using kovira::runtime::Turns;

namespace {

// Askers that take a turn each and keep it until the test lets it go.
struct Askers {
  explicit Askers(std::size_t at_once) : turns(std::make_shared<Turns>(at_once)) {}

  // `name` asks for a turn for `key`; what it gets is kept in `held[name]`.
  void ask(const std::string& name, const void* key, std::uint64_t session = 0,
           unsigned rank = 0, std::size_t weight = 1) {
    asio::co_spawn(
        io,
        [](Askers* self, std::string name,
           asio::awaitable<std::optional<TurnHeld>> turn) -> asio::awaitable<void> {
          std::optional<TurnHeld> got = co_await std::move(turn);
          if (!got) {
            self->refused.push_back(name);
            co_return;
          }
          self->order.push_back(name);
          self->held.emplace(name, std::move(*got));
        }(this, name, Turns::take(turns, key, session, rank, weight)),
        asio::detached);
    run();
  }
  void let_go(const std::string& name) {
    held.erase(name);
    run();
  }
  // Runs what is ready; the waits still pending keep io.run() from returning.
  void run() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<Turns> turns;
  std::map<std::string, TurnHeld> held;
  std::vector<std::string> order;
  std::vector<std::string> refused;
};

// Three machines, told apart by their addresses.
const char machine_a = 'a', machine_b = 'b', machine_c = 'c';

}  // namespace

TEST(Turns, NoMoreThanAtOnceAreHeldAndTheNextGoesWhenOneIsGivenBack) {
  Askers a(2);
  a.ask("1", &machine_a);
  a.ask("2", &machine_b);
  a.ask("3", &machine_c);
  EXPECT_EQ(a.order, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.turns->held(), 2u);
  EXPECT_EQ(a.turns->waiting(), 1u);
  a.let_go("1");
  EXPECT_EQ(a.order, (std::vector<std::string>{"1", "2", "3"}));
  a.let_go("2");
  a.let_go("3");
  EXPECT_EQ(a.turns->held(), 0u);
}

TEST(Turns, AFreedTurnGoesToTheKeyHoldingFewest) {
  // Machine A asks three, B one after them: B's goes before A's later ones.
  Askers a(1);
  a.ask("a1", &machine_a);
  a.ask("a2", &machine_a);
  a.ask("a3", &machine_a);
  a.ask("b1", &machine_b);
  a.let_go("a1");
  // Nobody holds a turn: the earliest waiter goes.
  EXPECT_EQ(a.order.back(), "a2");
  EXPECT_EQ(a.turns->held(), 1u);
  Askers two(2);
  two.ask("a1", &machine_a);
  two.ask("a2", &machine_a);
  two.ask("a3", &machine_a);
  two.ask("b1", &machine_b);
  two.let_go("a1");
  // A still holds one, B none: B's goes.
  EXPECT_EQ(two.order, (std::vector<std::string>{"a1", "a2", "b1"}));
  two.let_go("a2");
  EXPECT_EQ(two.order.back(), "a3");
}

TEST(Turns, ASessionThatLeavesEndsItsWaitsAndKeepsNobodyBack) {
  Askers a(1);
  a.ask("first", &machine_a, 1);
  a.ask("gone", &machine_b, 2);
  a.ask("next", &machine_c, 3);
  a.turns->leave(2);
  a.run();
  EXPECT_EQ(a.refused, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(a.turns->waiting(), 1u);
  a.let_go("first");
  EXPECT_EQ(a.order, (std::vector<std::string>{"first", "next"}));
}

TEST(Turns, ALowerRankGoesFirstAndTurnsOfWeightFillTheirBound) {
  // Ranks: the later rank-0 waiter goes before the earlier rank-1 one.
  Askers ranked(1);
  ranked.ask("held", &machine_a);
  ranked.ask("later rank", &machine_b, 0, 1);
  ranked.ask("first rank", &machine_a, 0, 0);
  ranked.let_go("held");
  EXPECT_EQ(ranked.order.back(), "first rank");
  ranked.let_go("first rank");
  EXPECT_EQ(ranked.order.back(), "later rank");

  // Weights: 6 of 10 held, a waiter of 6 keeps a lighter one behind it until it fits;
  // one heavier than the whole goes when nothing is held.
  Askers weighed(10);
  weighed.ask("a6", &machine_a, 0, 0, 6);
  weighed.ask("b6", &machine_b, 0, 0, 6);
  weighed.ask("c1", &machine_c, 0, 0, 1);
  EXPECT_EQ(weighed.order, std::vector<std::string>{"a6"});
  EXPECT_EQ(weighed.turns->held(), 6u);
  weighed.let_go("a6");
  EXPECT_EQ(weighed.order, (std::vector<std::string>{"a6", "b6", "c1"}));
  EXPECT_EQ(weighed.turns->held(), 7u);
  weighed.ask("a20", &machine_a, 0, 0, 20);
  weighed.let_go("b6");
  weighed.let_go("c1");
  EXPECT_EQ(weighed.order.back(), "a20");
  EXPECT_EQ(weighed.turns->held(), 20u);
}
