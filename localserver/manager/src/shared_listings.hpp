#pragma once
// Every listing a page asks for (the whole library's, GET_ALL_SONGS and its ordered
// forms, and those by a name or any other parameter): the text of each key (its
// request and parameter) is made once for a state of the library and shared,
// read-only, by every session that asks while that state lasts, the host's and other
// machines' alike. Only a reply's head (its envelope) is its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovira/db/library_state.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/manager/messages.hpp"
#include "kovira/runtime/blocking.hpp"
#include "outbox.hpp"

namespace kovira::manager::detail {

// A request of a key whose text is current is answered from it at once, without
// waiting for room or a turn: the text is made (the file's change counter is read
// first, so that another program's write is seen). Otherwise it joins the build of
// its key under way when that reads a state that is still current (the writes wait
// for a listing under way, so that its text shows the library as it is now), or when
// that waits for the room of its own machine (where its own would wait too); else it
// starts a build, which takes its room in its machine's share and its build turn as
// any listing does. Its room is its own key's need: the size of the key's last text
// when it is remembered, else its rows counted at once times the bytes a record of its
// kind took last. A build given its turn answers its askers from a text made
// meanwhile, or hands them to a build that reads by then, before it reads itself: one
// build for one state, but no page waits behind another machine's room. The text is
// published as current only when no write of the library has ended since its state
// was taken.
//
// A superseded text lives as long as the replies that hold it; the current one of
// each key is kept besides for `keep` after its last request (kListingKeptFor), held
// in the share of the machine whose request made it, and then forgotten with its key.
// Thread-safe: asked on the manager's task, built on the blocking pool.
class SharedListings : public std::enable_shared_from_this<SharedListings> {
 public:
  SharedListings(boost::asio::any_io_executor ex, std::chrono::milliseconds keep);

  // Answers the listing request `request` (one that db::listing_kind names) of `env`
  // on `out`; its kind of list is `kind`.
  void ask(db::DbPool pool, runtime::Blocking blocking, db::DbRequest request,
           db::ListingKind kind, Envelope env, std::shared_ptr<Outbox> out);
  // The session `entry` has gone: it leaves the builds it waits for, and a build that
  // waits for its room or turn with nobody left to answer ends.
  void leave(std::uint64_t entry);

 private:
  // A listing's key: its request's kind and its parameter.
  using KeyId = std::pair<std::size_t, std::string>;
  struct Asker {
    Envelope env;
    std::shared_ptr<Outbox> out;
  };
  struct Build {
    explicit Build(db::DbRequest r) : request(std::move(r)) {}
    KeyId key;
    db::DbRequest request;
    db::ListingKind list = db::ListingKind::StoredSongs;
    // The room it asks for; 0 until it is known.
    std::size_t need = 0;
    // Whose room and turns it takes: the first asker's, under the build's own id, so
    // that the build goes on when that asker leaves and others wait for it.
    std::shared_ptr<PeerShare> share;
    std::uint64_t id = 0;
    enum class Phase : std::uint8_t { waiting, reading, read } phase = Phase::waiting;
    // The state it reads, once taken.
    std::optional<db::LibraryState> state;
    // Ended before its turn: its askers have gone, or have been answered.
    bool ended = false;
    std::vector<Asker> askers;
  };
  struct Key {
    bool whole_library = false;
    std::weak_ptr<const SharedListing> current;
    // The state the current text shows.
    std::optional<db::LibraryState> state;
    // The share of the machine whose request made the current text.
    std::shared_ptr<PeerShare> maker;
    std::shared_ptr<const SharedListing> kept;
    // The kept text's room in the maker's share.
    SharedHold kept_room;
    // The size of the key's last text; 0 before the first.
    std::size_t size = 0;
    std::chrono::steady_clock::time_point last_ask{};
    bool keeping = false;
    std::vector<std::shared_ptr<Build>> builds;
  };
  // What a build's job came to: a text for its askers, a failure's reply, or nothing
  // (its askers have gone, or went to another build).
  struct Made {
    std::shared_ptr<const SharedListing> listing;
    std::optional<db::DbResponse> failure;
    std::vector<Asker> askers;
    // The builds it answered, which end their waits.
    std::vector<std::shared_ptr<Build>> ended;
    // Whether the keep watch of its key is to be started.
    bool keep = false;
  };

  static KeyId key_of(const db::DbRequest& request);
  // The current text of `k`, kept from now on; none when it has gone or passed.
  // `look`: the file's change counter is read first.
  std::shared_ptr<const SharedListing> current_locked(Key& k, bool look);
  // Whether the keep watch of `k` is to be started.
  static bool keep_locked(Key& k);
  static void remove_locked(Key& k, const Build& b);
  // Forgets `key` when nothing of it is left: no build, no text kept.
  void forget_if_idle_locked(const KeyId& key);
  static bool joins(const Build& b, const Outbox& out);
  // Whether `b` reads the library as it is now.
  static bool reads_now(const Build& b);
  // The room a text of `rows` records of `list` takes, as the last text of its kind.
  std::size_t need_of(db::ListingKind list, std::size_t rows) const;
  void start_keeping(const KeyId& key);
  static boost::asio::awaitable<void> keep_watch(std::shared_ptr<SharedListings> self, KeyId key);
  static boost::asio::awaitable<void> run(std::shared_ptr<SharedListings> self,
                                          std::shared_ptr<Build> b, db::DbPool pool,
                                          runtime::Blocking blocking,
                                          boost::asio::awaitable<std::optional<ShareHold>> turn);
  // BLOCKING: the build's job, once it has its room and turn.
  Made make(Build& b, const db::DbPool& pool, ShareHold& hold);
  static std::function<Made()> job(std::shared_ptr<SharedListings> self, std::shared_ptr<Build> b,
                                   db::DbPool pool, ShareHold* hold);
  // Takes the askers of the builds of `k` that wait for their room or turn into
  // `askers`, and those builds out of `k`: a text of the state they asked in is made.
  static void answer_waiting_locked(Key& k, std::vector<Asker>& askers,
                                    std::vector<std::shared_ptr<Build>>& ended);
  // The builds that ended before their turn give up their places in the lines.
  static void end_waits(const std::vector<std::shared_ptr<Build>>& ended);
  static void answer(const Made& made);

  const boost::asio::any_io_executor ex_;
  const std::chrono::milliseconds keep_;
  std::mutex mutex_;
  std::map<KeyId, Key> keys_;
  // The bytes a record of each kind of list took in its last text.
  std::array<std::size_t, 2> record_bytes_{};
  // The ids of the builds' turns, above every session's entry.
  std::uint64_t last_id_ = std::uint64_t{1} << 62;
};

}  // namespace kovira::manager::detail
