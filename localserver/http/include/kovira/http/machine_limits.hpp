#pragma once
// What one other machine of the network may make the server hold, and what all of them
// together may: every number, with its reason, and the one table type that keys each
// of them by machine.
//
// A machine is an IPv4 address, or an IPv6 address's /64: a device may take any
// address of its IPv6 network, and on IPv4 it may answer for as many addresses as it
// likes, so a bound per machine has a bound over all other machines beside it. The
// host's own connections (loopback) are counted in none of them.
#include "kovira/http/message.hpp"
#include "kovira/manager/session.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <utility>

namespace kovira::http {

// The largest message a page may send on its WebSocket.
inline constexpr std::size_t kWsMessageLimit = 1024 * 1024;

struct MachineLimits {
  // Connections one machine may hold at once; more are closed as they are accepted.
  // A device's pages hold a few each (a console or player, its media requests), so
  // this leaves a household behind one address its pages, and keeps one peer from
  // taking the descriptors.
  std::size_t connections = 64;
  // Descriptors kept free for the host's own connections: another machine's
  // connection that would leave fewer free is closed as it is accepted, and a file it
  // asks for is refused with 503. Enough for the console, the player and their media.
  std::size_t reserved_descriptors = 16;

  // The bytes that other machines' request bodies may hold in all while they arrive
  // and are served, and what one machine may hold of that, so that one machine's
  // bodies leave room for others'. A body that would take either past its bound is
  // answered 503 and its connection closed.
  std::size_t bodies_in_all = 16 * 1024 * 1024;
  std::size_t bodies = 4 * 1024 * 1024;
  // A body of at most this many bytes is counted with its connection, as its head is
  // (up to the header limit, 16 KiB), and in neither bound above: a login or a media
  // request takes a few hundred bytes, so no number of addresses that hold large
  // bodies can keep a new device's login or media request out. What small bodies
  // hold is bounded by the connections, by a quarter of what their heads may.
  std::size_t small_body = 4 * 1024;

  // What one machine's sessions hold for their replies, listings being made, texts
  // kept for their keys and replies waiting to be written, a listing that many of them
  // share counted once (manager::PeerShare): the floor of its bound, which grows to
  // `reply_listings` times the largest listing made for it. The floor holds the
  // listing of a library of 200,000 songs (about 155 MB) and the replies around it;
  // three listings let a machine's console, player and staff tablet each have one.
  std::size_t reply_floor = 256 * 1024 * 1024;
  std::size_t reply_listings = 3;
  // What all other machines' sessions hold together (manager::ShareGroup) beyond the
  // current whole-library texts (manager::SharedListing::takes_no_room), a shared
  // listing counted once, past which the listings they would have made wait their
  // turn: twice one machine's floor, or three listings of a library of 200,000 songs,
  // so that two machines each have their floor and a laptop never runs short however
  // many addresses ask. A listing's room is its own key's need (the size of its last
  // text, else its rows counted), so that a device's search of a few kilobytes finds
  // room beside other machines' listings of megabytes, and goes past one that waits.
  std::size_t replies_in_all = 512 * 1024 * 1024;
  // Other machines' listings built at once, over all of them: two leave the host's own
  // listings most of the cores, and most of the database pool's listing connections
  // (db::DbPool::listing_connections).
  std::size_t listings_built_at_once = 2;
  // While another machine's listing waits for room in all, or all hold more than it,
  // each session holding a listing that takes room (any but a current whole-library
  // text) whose replies have waited at least `give_way_after` and would, at the pace
  // its page has taken them since, hold what lies beyond the current texts longer than
  // `give_way_beyond`, gives the room up: it is dropped as one that stopped reading,
  // and its page asks again. Its page then has had time for the receive buffers to
  // fill (a page's system takes in megabytes in the first second), so that its pace is
  // its own; one that would be through within the longer time keeps its replies. A
  // device thus waits for room about the sum of the two at most, and a slow reader
  // keeps every reply while nobody waits. A reader of a current whole-library text
  // alone never gives way (manager::SharedListing::takes_no_room).
  std::chrono::milliseconds give_way_after{std::chrono::seconds(5)};
  std::chrono::milliseconds give_way_beyond{std::chrono::seconds(15)};

  // What other machines' pages have asked and not been answered yet: every request
  // counts from the moment its message has been read until its reply is handed to its
  // session's outbox or its handling has ended (a write waiting in the writers' line,
  // a listing waiting for room or being built, any request under way), and the
  // request of a session that has gone ends with it. One machine may have `requests`
  // of them; all other machines together may hold `request_bytes_in_all` of them,
  // each counted at its message's size but at least `request_counted_least`. Past
  // either bound the server reads no more of that machine's messages (each of its
  // sockets holds at most the one it has read) until its earlier requests are
  // answered: its pages see slower answers, never an error. The next place goes in
  // the machine to the session that holds the fewest, over all machines to the one
  // that holds the least. A page that opens asks about ten things at once: the
  // console, the player and a tablet of one device start without waiting. Over all
  // machines, the bound keeps what their requests hold (their parsed forms take about
  // three times their messages) within 256 MiB, and leaves the largest messages of two
  // machines' full counts room; at least 16 KiB each, more than 4,096 requests never
  // count, and a device's few small requests find room beside large ones. The host's
  // own requests count in neither bound, and its writes go ahead of other machines'
  // in the writers' line (runtime::Blocking::writes).
  std::size_t requests = 32;
  std::size_t request_bytes_in_all = 64 * 1024 * 1024;
  std::size_t request_counted_least = 16 * 1024;

  // The reply shares' limits: of other machines together, and of the host's own
  // pages, a group of their own without a bound in all or build turns.
  constexpr manager::ShareLimits other_machines_replies() const {
    return {reply_floor, reply_listings, replies_in_all, listings_built_at_once, give_way_after,
            give_way_beyond};
  }
  constexpr manager::ShareLimits host_replies() const {
    manager::ShareLimits l;
    l.floor = reply_floor;
    l.listings = reply_listings;
    return l;
  }

  // The login attempts of one machine after a refusal: the next is compared no
  // sooner than this after the last, the wait doubling with each refusal up to the
  // longest, so that a machine that guesses gets one try in 30 s; and the addresses of
  // one machine whose refusals are kept (past them the one whose last turn lies
  // furthest back is forgotten), so that a /64 cannot grow the table without end.
  static constexpr std::chrono::milliseconds login_first_delay{1000};
  static constexpr std::chrono::milliseconds login_longest_delay{30000};
  static constexpr std::size_t login_addresses_kept = 64;
};

// The reasons above that are arithmetic.
namespace machine_limits_check {
inline constexpr MachineLimits kDefaults{};
// One machine's bodies leave room for others'.
static_assert(kDefaults.bodies * 2 <= kDefaults.bodies_in_all);
// All other machines together hold at least two machines' floors.
static_assert(kDefaults.replies_in_all >= 2 * kDefaults.reply_floor);
// Three listings of a library of 200,000 songs (about 155 MB each) fit in all, and one
// in a machine's floor.
static_assert(kDefaults.replies_in_all >= 3 * 155'000'000);
static_assert(kDefaults.reply_floor >= 155'000'000);
// A listing's page is judged only after the receive buffers have filled, and is let
// finish when it soon would.
static_assert(kDefaults.give_way_after >= std::chrono::seconds(1));
static_assert(kDefaults.give_way_beyond >= kDefaults.give_way_after);
// A device waits for room within the half minute a person waits.
static_assert(kDefaults.give_way_after + kDefaults.give_way_beyond <= std::chrono::seconds(30));
static_assert(kDefaults.listings_built_at_once >= 1);
// What other machines' requests hold, about three times their messages, stays within
// 256 MiB; two machines' full counts of the largest messages fit in all.
static_assert(kDefaults.request_bytes_in_all * 3 <= 256 * 1024 * 1024);
static_assert(kDefaults.request_bytes_in_all >= 2 * kDefaults.requests * kWsMessageLimit);
static_assert(kDefaults.request_bytes_in_all / kDefaults.request_counted_least <= 4096);
static_assert(kDefaults.requests >= 3 * 10);
}  // namespace machine_limits_check

// Entries keyed by the machine of an address (peer_network): every address of one
// IPv6 /64, and an IPv4 address in any of its forms, find the same entry. A thin map;
// its owner locks it.
template <class Entry>
class MachineTable {
 public:
  using Address = boost::asio::ip::address;
  using Map = std::map<Address, Entry>;
  using iterator = typename Map::iterator;

  // The address that stands for `peer`'s machine.
  static Address key(const Address& peer) { return peer_network(peer); }

  // The entry of `peer`'s machine, made when missing.
  Entry& operator[](const Address& peer) { return entries_[key(peer)]; }
  // The same, and whether it was made now.
  std::pair<iterator, bool> try_emplace(const Address& peer) {
    return entries_.try_emplace(key(peer));
  }
  iterator find(const Address& peer) { return entries_.find(key(peer)); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  void erase(iterator it) { entries_.erase(it); }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(entries_, pred);
  }
  std::size_t size() const { return entries_.size(); }

 private:
  Map entries_;
};

}  // namespace kovira::http
