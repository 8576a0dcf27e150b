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

  // What one machine's sessions hold for their replies, listings being made and
  // replies waiting to be written (manager::PeerShare): the floor of its bound (the
  // bound grows to three times the largest listing made for it); and what all other
  // machines' sessions hold together (manager::ShareGroup), past which their further
  // listings wait their turn.
  std::size_t reply_floor = manager::kPeerShareFloor;
  std::size_t replies_in_all = manager::kOtherMachinesShare;

  // The login attempts of one machine after a refusal: the next is compared no
  // sooner than this after the last, the wait doubling with each refusal up to the
  // longest, so that a machine that guesses gets one try in 30 s; and the addresses of
  // one machine whose refusals are kept (past them the one whose last turn lies
  // furthest back is forgotten), so that a /64 cannot grow the table without end.
  static constexpr std::chrono::milliseconds login_first_delay{1000};
  static constexpr std::chrono::milliseconds login_longest_delay{30000};
  static constexpr std::size_t login_addresses_kept = 64;
};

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
