#pragma once
// The whole-library listings (GET_ALL_SONGS and its ordered forms): the text of each
// is made once for a state of the library and shared, read-only, by every session
// that asks while that state lasts, the host's and other machines' alike. Only a
// reply's head (its envelope) is its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kovira/db/library_state.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/manager/messages.hpp"
#include "kovira/runtime/blocking.hpp"
#include "outbox.hpp"

namespace kovira::manager::detail {

// A request of a kind whose text is current is answered from it at once, without
// waiting for room or a turn: the text is made. Otherwise it joins the build of its
// kind under way when that reads a state that is still current (the writes wait for
// a listing under way, so that its text shows the library as it is now), or when
// that waits for the room of its own machine (where its own would wait too); else it
// starts a build, which
// takes its room in its machine's share and its build turn as any listing does. A
// build given its turn answers its askers from a text made meanwhile, or hands them
// to a build that reads by then, before it reads itself: one build for one state,
// but no page waits behind another machine's room. The text is published as current
// only when no write of the library has ended since its state was taken.
//
// A superseded text lives as long as the replies that hold it; the current one of
// each kind is kept besides for `keep` after its last request (kListingKeptFor), so
// that at most one text per kind outlives its readers. Thread-safe: asked on the
// manager's task, built on the blocking pool.
class SharedListings : public std::enable_shared_from_this<SharedListings> {
 public:
  SharedListings(boost::asio::any_io_executor ex, std::chrono::milliseconds keep);

  // Whether `request` lists the whole library, and so is answered here.
  static bool shares(const db::DbRequest& request);

  // Answers `request` of `env` on `out`; its kind of list is `kind`.
  void ask(db::DbPool pool, runtime::Blocking blocking, db::DbRequest request,
           db::ListingKind kind, Envelope env, std::shared_ptr<Outbox> out);
  // The session `entry` has gone: it leaves the builds it waits for, and a build that
  // waits for its room or turn with nobody left to answer ends.
  void leave(std::uint64_t entry);

 private:
  struct Asker {
    Envelope env;
    std::shared_ptr<Outbox> out;
  };
  struct Build {
    explicit Build(db::DbRequest r) : request(std::move(r)) {}
    std::size_t kind = 0;
    db::DbRequest request;
    db::ListingKind list = db::ListingKind::StoredSongs;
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
  struct Kind {
    std::weak_ptr<const SharedListing> current;
    std::shared_ptr<const SharedListing> kept;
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
  };

  // The current text of `k`, kept from now on; none when it has gone or passed.
  std::shared_ptr<const SharedListing> current_locked(Kind& k);
  // Whether the keep watch of `k` is to be started.
  bool keep_locked(Kind& k);
  void remove_locked(Kind& k, const Build& b);
  static bool joins(const Build& b, const Outbox& out);
  // Whether `b` reads the library as it is now.
  static bool reads_now(const Build& b);
  void start_keeping(std::size_t kind);
  static boost::asio::awaitable<void> keep_watch(std::shared_ptr<SharedListings> self,
                                                 std::size_t kind);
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
  static void answer_waiting_locked(Kind& k, std::vector<Asker>& askers,
                                    std::vector<std::shared_ptr<Build>>& ended);
  // The builds that ended before their turn give up their places in the lines.
  static void end_waits(const std::vector<std::shared_ptr<Build>>& ended);
  static void answer(const Made& made);

  const boost::asio::any_io_executor ex_;
  const std::chrono::milliseconds keep_;
  std::mutex mutex_;
  std::map<std::size_t, Kind> kinds_;
  // The ids of the builds' turns, above every session's entry.
  std::uint64_t last_id_ = std::uint64_t{1} << 62;
};

}  // namespace kovira::manager::detail
