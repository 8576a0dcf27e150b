#include "shared_listings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "kovira/db/executor.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/log.hpp"
#include "kovira/runtime/turns.hpp"
#include "manager_impl.hpp"

namespace kovira::manager::detail {

namespace asio = boost::asio;
namespace ra = pages::response_action;
namespace qr = query_result;

namespace {
const std::shared_ptr<spdlog::logger>& listings_log() {
  static const auto l = log::target("kovira::manager::utils");
  return l;
}
}  // namespace

SharedListings::SharedListings(asio::any_io_executor ex, std::chrono::milliseconds keep)
    : ex_(std::move(ex)), keep_(keep) {}

namespace {
// The page's name of a whole-library listing, for the log.
std::string_view listing_name(const db::DbRequest& request) {
  using Q = db::DbRequest;
  if (std::holds_alternative<Q::GetAllSongsOrderByArtist>(request.value))
    return "GET_ALL_SONGS_ORDER_BY_ARTIST";
  if (std::holds_alternative<Q::GetAllSongsOrderByTitle>(request.value))
    return "GET_ALL_SONGS_ORDER_BY_TITLE";
  if (std::holds_alternative<Q::GetAllSongs>(request.value)) return "GET_ALL_SONGS";
  return "a whole-library listing";
}
}  // namespace

bool SharedListings::shares(const db::DbRequest& request) {
  const std::optional<db::ListingQuery> query = db::listing_query(request);
  return query && !query->param && !query->select.empty();
}

std::shared_ptr<const SharedListing> SharedListings::current_locked(Kind& k) {
  std::shared_ptr<const SharedListing> t = k.current.lock();
  if (t && t->current()) {
    k.kept = t;
    return t;
  }
  // Gone, or of a state that has passed: it lives on with its readers alone.
  k.current.reset();
  k.kept.reset();
  return nullptr;
}

bool SharedListings::keep_locked(Kind& k) {
  if (k.keeping || !k.kept) return false;
  k.keeping = true;
  return true;
}

void SharedListings::remove_locked(Kind& k, const Build& b) {
  std::erase_if(k.builds, [&](const std::shared_ptr<Build>& x) { return x.get() == &b; });
}

bool SharedListings::reads_now(const Build& b) {
  // No write ends while a listing reads: its text shows the library as it is for as
  // long as the state it took is current, or as it will be when it takes one. Once
  // its read is over a write may end before its text is made.
  return b.phase == Build::Phase::reading && (!b.state || b.state->current());
}

bool SharedListings::joins(const Build& b, const Outbox& out) {
  switch (b.phase) {
    case Build::Phase::reading:
      return reads_now(b);
    case Build::Phase::waiting:
      return b.share == out.share();
    case Build::Phase::read:
      break;
  }
  return false;
}

void SharedListings::ask(db::DbPool pool, runtime::Blocking blocking, db::DbRequest request,
                         db::ListingKind kind, Envelope env, std::shared_ptr<Outbox> out) {
  const std::size_t index = request.value.index();
  std::shared_ptr<const SharedListing> ready;
  std::shared_ptr<Build> fresh;
  std::optional<asio::awaitable<std::optional<ShareHold>>> turn;
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    Kind& k = kinds_[index];
    k.last_ask = std::chrono::steady_clock::now();
    ready = current_locked(k);
    if (ready) {
      keep = keep_locked(k);
    } else {
      for (const std::shared_ptr<Build>& b : k.builds) {
        if (joins(*b, *out)) {
          b->askers.push_back(Asker{std::move(env), std::move(out)});
          return;
        }
      }
      fresh = std::make_shared<Build>(request);
      fresh->kind = index;
      fresh->list = kind;
      fresh->share = out->share();
      fresh->id = ++last_id_;
      fresh->askers.push_back(Asker{env, out});
      k.builds.push_back(fresh);
      // Taken here, so that a text made meanwhile finds the turn to end. The turns of
      // one peer's listings are taken in the order of their requests.
      turn.emplace(PeerShare::turn(fresh->share, listing_estimate(request), fresh->id));
    }
  }
  if (keep) start_keeping(index);
  if (ready) {
    out->push(shared_reply_frame(env, std::move(ready)));
    return;
  }
  asio::co_spawn(ex_,
                 run(shared_from_this(), std::move(fresh), std::move(pool), std::move(blocking),
                     std::move(*turn)),
                 asio::detached);
}

void SharedListings::answer_waiting_locked(Kind& k, std::vector<Asker>& askers,
                                           std::vector<std::shared_ptr<Build>>& ended) {
  std::erase_if(k.builds, [&](const std::shared_ptr<Build>& b) {
    if (b->phase != Build::Phase::waiting) return false;
    for (Asker& a : b->askers) askers.push_back(std::move(a));
    b->askers.clear();
    b->ended = true;
    ended.push_back(b);
    return true;
  });
}

void SharedListings::end_waits(const std::vector<std::shared_ptr<Build>>& ended) {
  // Their coroutines end once their waits do.
  for (const std::shared_ptr<Build>& b : ended) b->share->leave(b->id);
}

void SharedListings::leave(std::uint64_t entry) {
  std::vector<std::shared_ptr<Build>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [index, k] : kinds_) {
      std::erase_if(k.builds, [&](const std::shared_ptr<Build>& b) {
        std::erase_if(b->askers, [&](const Asker& a) { return a.out->entry() == entry; });
        if (b->phase != Build::Phase::waiting || !b->askers.empty()) return false;
        b->ended = true;
        ended.push_back(b);
        return true;
      });
    }
  }
  end_waits(ended);
}

// Made outside the coroutine: GCC 12 mishandles lambdas that capture a coroutine's own
// parameters.
std::function<SharedListings::Made()> SharedListings::job(std::shared_ptr<SharedListings> self,
                                                          std::shared_ptr<Build> b,
                                                          db::DbPool pool, ShareHold* hold) {
  return [self = std::move(self), b = std::move(b), pool = std::move(pool), hold] {
    return self->make(*b, pool, *hold);
  };
}

asio::awaitable<void> SharedListings::run(std::shared_ptr<SharedListings> self,
                                          std::shared_ptr<Build> b, db::DbPool pool,
                                          runtime::Blocking blocking,
                                          asio::awaitable<std::optional<ShareHold>> turn) {
  // A build whose askers have all gone, or have been answered, ends its waits
  // (end_waits).
  std::optional<ShareHold> given = co_await std::move(turn);
  if (!given) co_return;
  std::optional<runtime::TurnHeld> build;
  if (std::shared_ptr<runtime::Turns> builds = b->share->group()->builds()) {
    std::optional<asio::awaitable<std::optional<runtime::TurnHeld>>> take;
    {
      // Taken under the lock that ends builds, so that an end finds the wait to end.
      std::lock_guard lock(self->mutex_);
      if (b->ended) co_return;
      take.emplace(runtime::Turns::take(std::move(builds), b->share.get(), b->id));
    }
    build = co_await std::move(*take);
    if (!build) co_return;
  }
  ShareHold hold = std::move(*given);
  Made made;
  try {
    made = co_await runtime::spawn_blocking(blocking, job(self, b, pool, &hold));
  } catch (const std::exception& e) {
    listings_log()->error("listing failed: {}", e.what());
    std::lock_guard lock(self->mutex_);
    self->remove_locked(self->kinds_[b->kind], *b);
    made.failure = db::DbResponse{db::DbResponse::Error{"Query failed"}};
    made.askers = std::move(b->askers);
  }
  build.reset();
  if (made.listing) {
    note_listing_size(b->request, made.listing->size());
    std::set<PeerShare*> told;
    for (const Asker& a : made.askers)
      if (told.insert(a.out->share().get()).second) a.out->share()->saw_listing(made.listing->size());
    if (made.listing->current()) {
      bool keep = false;
      {
        std::lock_guard lock(self->mutex_);
        keep = self->keep_locked(self->kinds_[b->kind]);
      }
      if (keep) self->start_keeping(b->kind);
    }
  }
  answer(made);
  end_waits(made.ended);
  // The build's room goes once its askers' replies hold the text.
}

SharedListings::Made SharedListings::make(Build& b, const db::DbPool& pool, ShareHold& hold) {
  Made made;
  {
    std::lock_guard lock(mutex_);
    Kind& k = kinds_[b.kind];
    // A text made, or a build reading, since this one asked answers its askers.
    if (b.askers.empty()) {
      remove_locked(k, b);
      return made;
    }
    if (std::shared_ptr<const SharedListing> t = current_locked(k)) {
      remove_locked(k, b);
      made.listing = std::move(t);
      made.askers = std::move(b.askers);
      return made;
    }
    for (const std::shared_ptr<Build>& other : k.builds) {
      if (other.get() != &b && reads_now(*other)) {
        for (Asker& a : b.askers) other->askers.push_back(std::move(a));
        remove_locked(k, b);
        return made;
      }
    }
    b.phase = Build::Phase::reading;
  }
  const auto anyone_there = [&] {
    std::lock_guard lock(mutex_);
    return std::any_of(b.askers.begin(), b.askers.end(),
                       [](const Asker& a) { return !a.out->closed(); });
  };
  const QueryResult list = b.list == db::ListingKind::StoredSongs ? QueryResult(qr::StoredSongs{})
                                                                  : QueryResult(qr::Songs{});
  std::string room;
  room.reserve(listing_estimate(b.request));
  db::ListingOutcome outcome;
  auto [text, from] = shared_listing_text(std::move(room), [&](json::Writer& w) {
    ra::write_with_payload(w, ra::QueryResult{list}, [&](json::Writer& w) {
      query_result::write_with_payload(w, list, [&](json::Writer& w) {
        // Its room in the share grows with its text; it stops between rows once
        // every asker has gone.
        outcome = db::run_listing(
            pool, b.request, w.raw_in_place(),
            [&](std::size_t bytes) {
              if (bytes > hold.bytes()) hold.resize(bytes);
              return anyone_there();
            },
            [&](const db::LibraryState& state) {
              std::lock_guard lock(mutex_);
              b.state = state;
            });
      });
    });
  });
  std::lock_guard lock(mutex_);
  Kind& k = kinds_[b.kind];
  b.phase = Build::Phase::read;
  remove_locked(k, b);
  if (outcome.end == db::ListingOutcome::End::stopped) return made;
  made.askers = std::move(b.askers);
  if (outcome.failure) {
    made.failure = std::move(outcome.failure);
    return made;
  }
  const db::LibraryState state = outcome.state;
  made.listing = std::make_shared<const SharedListing>(std::move(text), from,
                                                       [state] { return state.current(); });
  listings_log()->info("listing built {} {} bytes{}", listing_name(b.request),
                       made.listing->size(), state.current() ? "" : " (the library changed meanwhile)");
  // Current only while no write has ended since its state was taken: one that ended
  // meanwhile may have changed what it read. A current one answers the builds of its
  // kind that still wait, whose askers asked before it was made.
  std::vector<std::shared_ptr<Build>> ended;
  if (state.current()) {
    k.current = made.listing;
    k.kept = made.listing;
    answer_waiting_locked(k, made.askers, ended);
  }
  made.ended = std::move(ended);
  return made;
}

void SharedListings::answer(const Made& made) {
  for (const Asker& a : made.askers) {
    if (a.out->closed()) {
      listings_log()->warn("Error replying to client: {} mid: {} cid: {}",
                           a.env.session_id.to_string(), a.env.seq, a.env.cmi.value_or(" - "));
      continue;
    }
    if (made.listing) {
      a.out->push(shared_reply_frame(a.env, made.listing));
    } else if (made.failure) {
      a.out->push(reply_frame(a.env, ra::QueryResult{db_result_to_query_result(*made.failure)}));
    }
  }
}

void SharedListings::start_keeping(std::size_t kind) {
  asio::co_spawn(ex_, keep_watch(shared_from_this(), kind), asio::detached);
}

asio::awaitable<void> SharedListings::keep_watch(std::shared_ptr<SharedListings> self,
                                                 std::size_t kind) {
  asio::steady_timer timer(self->ex_);
  while (true) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(self->mutex_);
      Kind& k = self->kinds_[kind];
      until = k.last_ask + self->keep_;
      if (!k.kept || std::chrono::steady_clock::now() >= until) {
        // Its readers hold it as long as they need it; the next request after them
        // makes it anew.
        k.kept.reset();
        k.keeping = false;
        co_return;
      }
    }
    timer.expires_at(until);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kovira::manager::detail
