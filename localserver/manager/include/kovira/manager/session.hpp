#pragma once
// What a page's connection and the manager share: the connection's role, the
// outbound queue of reply texts that the manager fills and the connection writes, and
// the share of memory that the sessions of the connection's peer hold for replies.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kovira/runtime/channel.hpp"
#include "kovira/runtime/turns.hpp"

namespace kovira::manager {

// What a session may do. Only Admin sessions receive what goes to every host console.
enum class UserType : std::uint8_t { Admin = 0, Player = 1, Guest = 2 };

// "Admin", "Player", "Guest".
std::string_view user_type_text(UserType t);

// The text of a listing made for one state of the library, shared read-only by every
// reply to a request of its key (the request and its parameter) while that state
// lasts: each reply writes its own head (its envelope) and then this text. `text`
// holds a head of its own first, which the replies do not write: the shared part
// begins `from`.
class SharedListing {
 public:
  // `whole_library`: a listing of the whole library (GET_ALL_SONGS and its ordered
  // forms).
  SharedListing(std::string text, std::size_t from, std::function<bool()> current,
                bool whole_library)
      : text_(std::move(text)),
        from_(std::min(from, text_.size())),
        current_(std::move(current)),
        whole_library_(whole_library) {}
  SharedListing(const SharedListing&) = delete;
  SharedListing& operator=(const SharedListing&) = delete;

  // What every reply writes after its head.
  std::string_view text() const { return std::string_view(text_).substr(from_); }
  std::size_t size() const { return text_.size() - from_; }
  // Whether the library is still in the state the text shows.
  bool current() const { return current_ && current_(); }
  // A current whole-library text: it takes no room in any share, and a session is
  // judged for giving way by what it holds beyond such texts. There is at most one of
  // each of the three kinds; any page may ask for it, the host's as often as another
  // machine's, and is answered from it at once, so that no number of its readers,
  // from however many addresses, holds anything back; and dropping one of them would
  // free nothing while others read it, its page being handed the same text again.
  bool takes_no_room() const { return whole_library_ && current(); }

 private:
  const std::string text_;
  const std::size_t from_;
  const std::function<bool()> current_;
  const bool whole_library_;
};

class WaitingClaim;

// The bytes of the replies that wait for one session, and a running total of those
// that have stopped waiting (written by its connection, or gone with it). With the
// bytes that the page has taken off its socket, these tell the manager a session that
// reads from one that has stopped.
struct WaitingCount {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::uint64_t> released{0};
  // A running total of the bytes the page has taken off its socket while a reply was
  // being written, as its connection saw them. It moves while the socket takes no
  // new byte: the system may hold megabytes for the page, and wakes a writer only
  // once a good part of them has gone.
  std::atomic<std::uint64_t> taken{0};
  // How often the connection looks at what the page has taken while it writes a
  // reply: as often as the manager looks for progress. Set before the first claim.
  std::chrono::milliseconds look_every{std::chrono::seconds(1)};
  // The replies waiting that hold a shared listing: whether there are any, and
  // whether one of them holds one that takes room (any but a current whole-library
  // text).
  bool holds_shared() const;
  bool holds_room() const;
  // The bytes waiting beyond what is left of the replies that hold a current
  // whole-library text: what the session holds that could give way.
  std::size_t bytes_beyond_current() const;

 private:
  friend class WaitingClaim;
  mutable std::mutex shared_mutex_;
  std::vector<const WaitingClaim*> shared_;
};

// The bytes that the sessions of one peer (one machine of the network, or the host's
// own pages) hold for their replies: the listings being made for them, the texts kept
// for their keys, and the replies waiting to be written, those being written
// included. A listing takes its room before it is made and waits its turn while the
// peer holds too much; any other reply is counted but never waits. A shared listing
// counts once in the peer and once in its group, however many replies hold it, and
// never waits: it is made already. Thread-safe.
//
// The numbers of a group of shares; their reasons are MachineLimits'
// (http/machine_limits.hpp), the host's own pages being a group of their own without
// a bound in all or build turns. What the bounds count is what lies beyond the current
// whole-library texts (SharedListing::takes_no_room). A listing goes when it fits
// within its peer's bound (`floor`, or `listings` times the largest listing made for
// the peer) and the group's `bound`, or when its peer, or the group, holds no other
// listing: one of any size can always go, one of a size not known yet only then. A
// peer's listings go in the order they came; the group's, first by how few listings
// their peer holds, then in order. A first in line that waits for room in all holds
// back those behind it, so that it never waits for ever behind smaller ones, but for
// one small beside it (ShareGroup::kSmallBeside) that fits. Given room, the group's listings are
// built `built_at_once` at a time. While a listing waits for room in all, or the group
// holds more than its bound, a session of another peer that holds a listing taking
// room gives way when one has waited for at least `give_way_after` and what it holds
// beyond the current texts would, at its page's pace since, take it longer than
// `give_way_beyond`: it is dropped as one that stopped reading.
struct ShareLimits {
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
  std::size_t floor = 0;
  std::size_t listings = 1;
  std::size_t bound = kUnbounded;
  // 0: the group's listings never wait for a build turn.
  std::size_t built_at_once = 0;
  // Zero: no session of the group gives way.
  std::chrono::milliseconds give_way_after{0};
  std::chrono::milliseconds give_way_beyond{0};
};

class ShareHold;
class PeerShare;

// The shares that are bounded together. Thread-safe; its shares lock its mutex.
class ShareGroup {
 public:
  static constexpr std::size_t kUnbounded = ShareLimits::kUnbounded;
  explicit ShareGroup(ShareLimits limits);
  ShareGroup(const ShareGroup&) = delete;
  ShareGroup& operator=(const ShareGroup&) = delete;

  // What the group's shares hold together, and their listings given room or held.
  std::size_t held() const;
  // What of it the bound counts: all but the current whole-library texts.
  std::size_t counted() const;
  std::size_t bound() const { return limits_.bound; }
  const ShareLimits& limits() const { return limits_; }
  std::size_t listings() const;
  // The listings of the group's shares waiting for their turn.
  std::size_t waiting() const;
  // The turns in which the group's listings are built, once they have their room;
  // none when they never wait for one.
  const std::shared_ptr<runtime::Turns>& builds() const { return builds_; }

 private:
  friend class PeerShare;
  // The room a listing of `n` bytes (0: not known) takes in all when it may go now.
  std::optional<std::size_t> room_locked(std::size_t n) const;
  // Gives the turns that may go now, the first in line first, until it cannot go.
  void give_turns_locked();
  // How much smaller than the first in line that waits for room in all a listing is
  // that goes past it: a device's search of a few kilobytes never waits behind
  // another machine's listing of megabytes, which it holds back by a sixteenth at most.
  static constexpr std::size_t kSmallBeside = 16;

  // A session holding a listing that may give way, as its last look saw it.
  struct Reader {
    const PeerShare* share = nullptr;
    // The time its replies would take at its page's pace.
    double seconds_left = 0;
    // Looked at for at least give_way_after.
    bool judged = false;
    // Told to give way; its room goes with its connection.
    bool giving_way = false;
  };
  // Whether the reader of `session` is to give way now; marks it so.
  bool gives_way_locked(std::uint64_t session);

  const ShareLimits limits_;
  const std::shared_ptr<runtime::Turns> builds_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t listings_ = 0;
  std::size_t largest_listing_ = 0;
  std::uint64_t last_turn_ = 0;
  // The shares with turns waiting.
  std::vector<PeerShare*> waiting_;
  // The share whose first turn waits for room in all.
  const PeerShare* blocked_ = nullptr;
  std::map<std::uint64_t, Reader> readers_;
  // The shared listings the group's shares hold, with the shares that hold each.
  std::map<const SharedListing*, std::size_t> shared_;
};

class PeerShare {
 public:
  // In `group`, with its floor.
  explicit PeerShare(std::shared_ptr<ShareGroup> group);
  ~PeerShare();
  PeerShare(const PeerShare&) = delete;
  PeerShare& operator=(const PeerShare&) = delete;

  std::size_t held() const;
  std::size_t bound() const;
  // The listings waiting for their turn, and those that have had it and are being
  // made or wait to be written (a shared one counted once).
  std::size_t waiting() const;
  std::size_t listings() const;
  const std::shared_ptr<ShareGroup>& group() const { return group_; }

  // A listing of `bytes` has been made for the peer: the bound is at least
  // the group's `listings` times it.
  void saw_listing(std::size_t bytes);

  // Room for a listing of about `bytes` (on `share`; 0: not known, taken to be the
  // largest made for the peer, or else for the group), held from the moment it is
  // given: at once when it may go now, otherwise in its turn, which is taken at the
  // call (not when the result is awaited). None, and nothing held, when the listing's
  // session leaves first (leave). The awaiting coroutine resumes on its own executor.
  // `counted`: false for a listing whose need is still being counted, which keeps its
  // place in line, and those of the peer behind it, and goes only once `need` tells it.
  static boost::asio::awaitable<std::optional<ShareHold>> turn(std::shared_ptr<PeerShare> share,
                                                               std::size_t bytes,
                                                               std::uint64_t session,
                                                               bool counted = true);
  // The listing of `session` whose need was being counted takes about `bytes` (0: not
  // known).
  void need(std::uint64_t session, std::size_t bytes);
  // The session has gone: its listings that wait for their turn, or for their build
  // turn, end without one.
  void leave(std::uint64_t session);

  // The session's look at its replies, while one of them holds a listing that may
  // give way (one of its own, or a shared one of a state that has passed): `waiting`
  // bytes of them wait, and its page has taken `taken` bytes in the `since` a listing
  // has waited. True when the session is to give way (and drop itself): another
  // peer's listing waits for room in all (see ShareLimits).
  bool looked(std::uint64_t session, std::size_t waiting, std::uint64_t taken,
              std::chrono::milliseconds since);
  // The session holds no listing that may give way any more, or has gone.
  void unlooked(std::uint64_t session);

 private:
  friend class ShareHold;
  friend class ShareGroup;
  friend class SharedHold;
  struct Turn {
    std::size_t bytes;
    bool counted;
    std::uint64_t session;
    // Its place in the group's line.
    std::uint64_t order;
    // Sent the room given.
    runtime::Sender<std::size_t> wake;
  };
  static boost::asio::awaitable<std::optional<ShareHold>> await_turn(
      std::shared_ptr<PeerShare> share, runtime::Receiver<std::size_t> answer);
  void add(std::size_t n);
  // `listing_ends`: the hold of a listing (its room, then its reply's) goes with them.
  void remove(std::size_t n, bool listing_ends);
  // One more, or one fewer, of the peer's replies holds `listing`.
  void hold_shared(const SharedListing* listing);
  void let_go_shared(const SharedListing* listing);
  // The room the listing of `t` (of 0 bytes: not known) takes when the peer's own
  // bound lets it go now (0: still not known); none while its need is being counted.
  std::optional<std::size_t> room_for_locked(const Turn& t) const;
  std::size_t bound_locked() const;
  // Drops the share from the group's line once none of its turns waits.
  void unlist_if_idle_locked();

  const std::shared_ptr<ShareGroup> group_;
  std::size_t held_ = 0;
  // The listings given room and not yet written or dropped, a shared one counted once.
  std::size_t listings_ = 0;
  std::size_t largest_listing_ = 0;
  std::deque<Turn> turns_;
  // The shared listings the peer's replies hold, with how many of them hold each.
  std::map<const SharedListing*, std::size_t> shared_;
};

// Bytes held in a peer's share, given back as they are written off and, whatever is
// left, when the hold goes. Empty (holding nothing, of no share) when made by default
// or moved from. Used by one thread at a time.
class ShareHold {
 public:
  ShareHold() = default;
  // Holds `bytes` more in `share` (none: holds nothing), without waiting.
  ShareHold(std::shared_ptr<PeerShare> share, std::size_t bytes);
  ShareHold(ShareHold&& other) noexcept;
  ShareHold& operator=(ShareHold&& other) noexcept;
  ~ShareHold();

  explicit operator bool() const { return share_ != nullptr; }
  std::size_t bytes() const { return bytes_; }
  // Holds `bytes` from now on, without waiting.
  void resize(std::size_t bytes);
  // `n` of the bytes held have gone (more than are held count as all of them).
  void written(std::size_t n);

 private:
  friend class PeerShare;
  struct Adopt {};
  // Takes over `bytes` that the share already counts.
  ShareHold(Adopt, std::shared_ptr<PeerShare> share, std::size_t bytes)
      : share_(std::move(share)), bytes_(share_ ? bytes : 0), listing_(true) {}
  void release();

  std::shared_ptr<PeerShare> share_;
  std::size_t bytes_ = 0;
  // Held for a listing (given by PeerShare::turn).
  bool listing_ = false;
};

// One reply's hold of a shared listing in its peer's share, which counts the listing
// once while any of its replies holds it. Empty when made by default or moved from.
class SharedHold {
 public:
  SharedHold() = default;
  SharedHold(std::shared_ptr<PeerShare> share, std::shared_ptr<const SharedListing> listing);
  SharedHold(SharedHold&& other) noexcept = default;
  SharedHold& operator=(SharedHold&& other) noexcept;
  ~SharedHold();

  const std::shared_ptr<const SharedListing>& listing() const { return listing_; }

 private:
  void release();
  std::shared_ptr<PeerShare> share_;
  std::shared_ptr<const SharedListing> listing_;
};

// One reply's share of its session's waiting bytes, from the moment it is queued, and
// of its peer's share. The connection writes it off as the socket takes the reply's
// bytes; what is left goes when the claim does (the reply written, or dropped with
// its connection). A shared listing it holds stays held in the peer's share until then.
class WaitingClaim {
 public:
  WaitingClaim(std::shared_ptr<WaitingCount> count, std::size_t bytes, ShareHold share = {},
               SharedHold shared = {});
  ~WaitingClaim();
  WaitingClaim(const WaitingClaim&) = delete;
  WaitingClaim& operator=(const WaitingClaim&) = delete;

  // `n` more bytes of the reply have gone out (more than are left counts as the rest).
  // Called by the one connection that writes the reply.
  void written(std::size_t n);
  // The page has taken `n` more bytes off its socket: progress, though nothing is
  // written off. Called by the connection while it writes the reply.
  void taken_by_page(std::uint64_t n);
  // How often the connection looks at what the page takes while it writes.
  std::chrono::milliseconds look_every() const { return count_->look_every; }

 private:
  friend struct WaitingCount;
  const std::shared_ptr<WaitingCount> count_;
  // Written by the connection, read by the session's watch.
  std::atomic<std::size_t> left_;
  ShareHold share_;
  SharedHold shared_;
};

// One reply on its way to a page: the frame's JSON text, shared by every receiver of
// a broadcast, with what the connection logs about it. A reply of a shared listing is
// its own head in `text` followed by the listing's text, written as one message.
struct OutFrame {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const SharedListing> listing;
  // The page's message id of the request it answers (none in a broadcast).
  std::optional<std::string> cmi;
  // When the request was received, microseconds since the Unix epoch; 0 in a broadcast.
  std::uint64_t received_us = 0;
  // Held while the reply waits for its connection and while the connection writes
  // it; the connection writes it off as it goes, and lets go of it once the reply is
  // written.
  std::shared_ptr<WaitingClaim> waiting;

  // The bytes of the message, and the message itself (a copy, for tests and logs).
  std::size_t size() const {
    return (text ? text->size() : 0) + (listing ? listing->size() : 0);
  }
  std::string whole() const {
    std::string out = text ? *text : std::string();
    if (listing) out.append(listing->text());
    return out;
  }
};

// Room of a session's outbound queue. Replies that find it full wait in a bounded
// overflow the manager keeps per session. A session that has replies waiting is
// dropped, whatever its queue holds, once for the stall limit (`ManagerSetup::stall_limit`)
// its socket has taken no new byte and its page none of those the socket holds; one
// that reads, however slowly, is not.
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::size_t kOverflowCapacity = 1024;
// The bytes of replies that may wait for one session, in its queue and overflow and
// what is left of the reply being written. A reply that would take a session over it
// drops the session as one that stopped reading, unless nothing else waits: one
// reply of any size can always go. Room for the listing of a library of 200,000
// songs (about 155 MB) and the smaller replies around it.
inline constexpr std::size_t kWaitingBytesLimit = 256 * 1024 * 1024;

using OutboundSender = runtime::Sender<OutFrame>;
using OutboundReceiver = runtime::Receiver<OutFrame>;

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  return runtime::make_channel<OutFrame>(kOutboundCapacity);
}

// Asks the connection to close (its socket too), from any thread. Called by the
// manager when it drops a session that stopped reading.
using CloseConnection = std::function<void()>;

}  // namespace kovira::manager
