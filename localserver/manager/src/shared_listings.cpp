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
#include "replies.hpp"

namespace kovira::manager::detail {

namespace asio = boost::asio;
namespace ra = pages::response_action;
namespace qr = query_result;

namespace {
const std::shared_ptr<spdlog::logger>& listings_log() {
  static const auto l = log::target("kovira::manager::utils");
  return l;
}

// The bytes a record is taken to take before a text of its kind has been made: more
// than most songs' records, whose paths and names are a few dozen characters each.
constexpr std::size_t kRecordBytes = 512;
// The frame around a listing's records.
constexpr std::size_t kFrameBytes = 256;

// The page's name of a listing, for the log.
std::string_view listing_name(const db::DbRequest& request) {
  using Q = db::DbRequest;
  if (std::holds_alternative<Q::GetAllSongsOrderByArtist>(request.value))
    return "GET_ALL_SONGS_ORDER_BY_ARTIST";
  if (std::holds_alternative<Q::GetAllSongsOrderByTitle>(request.value))
    return "GET_ALL_SONGS_ORDER_BY_TITLE";
  if (std::holds_alternative<Q::GetAllSongs>(request.value)) return "GET_ALL_SONGS";
  if (std::holds_alternative<Q::GetSongsByName>(request.value)) return "GET_SONGS_BY_NAME";
  if (std::holds_alternative<Q::GetAllSongsByArtistName>(request.value))
    return "GET_ALL_SONGS_BY_ARTIST_NAME";
  if (std::holds_alternative<Q::GetAllSongsByArtistId>(request.value))
    return "GET_ALL_SONGS_BY_ARTIST_ID";
  return "a listing";
}

std::size_t list_index(db::ListingKind list) {
  return list == db::ListingKind::StoredSongs ? 0 : 1;
}

// BLOCKING: the rows a listing would write now; none on a failure. Made outside the
// coroutine: GCC 12 mishandles lambdas that capture a coroutine's own parameters.
std::function<std::optional<std::size_t>()> count_job(db::DbPool pool, db::DbRequest request) {
  return [pool = std::move(pool), request = std::move(request)] {
    return db::count_listing(pool, request);
  };
}
}  // namespace

SharedListings::SharedListings(asio::any_io_executor ex, std::chrono::milliseconds keep)
    : ex_(std::move(ex)), keep_(keep) {}

SharedListings::KeyId SharedListings::key_of(const db::DbRequest& request) {
  const std::optional<db::ListingQuery> query = db::listing_query(request);
  std::string param;
  if (query && query->param) param = *query->param;
  return {request.value.index(), std::move(param)};
}

std::shared_ptr<const SharedListing> SharedListings::current_locked(Key& k, bool look) {
  std::shared_ptr<const SharedListing> t = k.current.lock();
  if (t && k.state && (look ? k.state->look() : k.state->current())) {
    k.kept = t;
    if (!k.kept_room.listing()) k.kept_room = SharedHold(k.maker, t);
    return t;
  }
  // Gone, or of a state that has passed: it lives on with its readers alone.
  k.current.reset();
  k.state.reset();
  k.kept.reset();
  k.kept_room = SharedHold();
  return nullptr;
}

bool SharedListings::keep_locked(Key& k) {
  if (k.keeping || !k.kept) return false;
  k.keeping = true;
  return true;
}

void SharedListings::remove_locked(Key& k, const Build& b) {
  std::erase_if(k.builds, [&](const std::shared_ptr<Build>& x) { return x.get() == &b; });
}

void SharedListings::forget_if_idle_locked(const KeyId& key) {
  const auto it = keys_.find(key);
  if (it == keys_.end()) return;
  const Key& k = it->second;
  const bool read = !k.current.expired() && k.state && k.state->current();
  if (k.builds.empty() && !k.kept && !k.keeping && !read) keys_.erase(it);
}

bool SharedListings::reads_now(const Build& b) {
  // No write of this process ends while a listing reads: its text shows the library as
  // it is for as long as the state it took is current, or as it will be when it takes
  // one. Once its read is over a write may end before its text is made.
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

std::size_t SharedListings::need_of(db::ListingKind list, std::size_t rows) const {
  const std::size_t per = record_bytes_[list_index(list)];
  return rows * (per > 0 ? per : kRecordBytes) + kFrameBytes;
}

void SharedListings::ask(db::DbPool pool, runtime::Blocking blocking, db::DbRequest request,
                         db::ListingKind kind, Envelope env, std::shared_ptr<Outbox> out) {
  KeyId key = key_of(request);
  std::shared_ptr<const SharedListing> ready;
  std::shared_ptr<Build> fresh;
  std::optional<asio::awaitable<std::optional<ShareHold>>> turn;
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    Key& k = keys_[key];
    const std::optional<db::ListingQuery> query = db::listing_query(request);
    k.whole_library = query && !query->param && !query->select.empty();
    k.last_ask = std::chrono::steady_clock::now();
    ready = current_locked(k, true);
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
      fresh->key = key;
      fresh->list = kind;
      fresh->share = out->share();
      fresh->id = ++last_id_;
      fresh->askers.push_back(Asker{env, out});
      k.builds.push_back(fresh);
      // Taken here, so that a text made meanwhile finds the turn to end, and the
      // turns of one peer's listings are taken in the order of their requests. One of
      // a key whose size is not known keeps its place while its rows are counted.
      if (k.size > 0) fresh->need = k.size + kFrameBytes;
      turn.emplace(PeerShare::turn(fresh->share, fresh->need, fresh->id, fresh->need > 0));
    }
  }
  if (keep) start_keeping(key);
  if (ready) {
    out->push(shared_reply_frame(env, std::move(ready)));
    return;
  }
  asio::co_spawn(ex_,
                 run(shared_from_this(), std::move(fresh), std::move(pool), std::move(blocking),
                     std::move(*turn)),
                 asio::detached);
}

void SharedListings::answer_waiting_locked(Key& k, std::vector<Asker>& askers,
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
    std::vector<KeyId> emptied;
    for (auto& [key, k] : keys_) {
      std::erase_if(k.builds, [&](const std::shared_ptr<Build>& b) {
        std::erase_if(b->askers, [&](const Asker& a) { return a.out->entry() == entry; });
        if (b->phase != Build::Phase::waiting || !b->askers.empty()) return false;
        b->ended = true;
        ended.push_back(b);
        return true;
      });
      if (k.builds.empty()) emptied.push_back(key);
    }
    for (const KeyId& key : emptied) forget_if_idle_locked(key);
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

asio::awaitable<void> SharedListings::run(
    std::shared_ptr<SharedListings> self, std::shared_ptr<Build> b, db::DbPool pool,
    runtime::Blocking blocking, asio::awaitable<std::optional<ShareHold>> turn) {
  // A build whose askers have all gone, or have been answered, ends its waits
  // (end_waits).
  if (b->need == 0) {
    {
      std::lock_guard lock(self->mutex_);
      if (b->ended) co_return;
    }
    std::optional<std::size_t> rows;
    try {
      rows = co_await runtime::spawn_blocking(blocking, count_job(pool, b->request));
    } catch (const std::exception& e) {
      listings_log()->error("counting a listing failed: {}", e.what());
    }
    // Not known (the count failed): the share takes it to be of the largest size made.
    {
      std::lock_guard lock(self->mutex_);
      b->need = rows ? self->need_of(b->list, *rows) : 0;
    }
    b->share->need(b->id, b->need);
  }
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
    if (const auto it = self->keys_.find(b->key); it != self->keys_.end()) {
      remove_locked(it->second, *b);
      self->forget_if_idle_locked(b->key);
    }
    made.failure = db::DbResponse{db::DbResponse::Error{"Query failed"}};
    made.askers = std::move(b->askers);
  }
  build.reset();
  if (made.listing) {
    std::set<PeerShare*> told;
    for (const Asker& a : made.askers)
      if (told.insert(a.out->share().get()).second) a.out->share()->saw_listing(made.listing->size());
  }
  if (made.keep) self->start_keeping(b->key);
  answer(made);
  end_waits(made.ended);
  // The build's room goes once its askers' replies, and the kept text, hold the text.
}

SharedListings::Made SharedListings::make(Build& b, const db::DbPool& pool, ShareHold& hold) {
  Made made;
  {
    std::lock_guard lock(mutex_);
    Key& k = keys_[b.key];
    // A text made, or a build reading, since this one asked answers its askers.
    if (b.askers.empty()) {
      remove_locked(k, b);
      forget_if_idle_locked(b.key);
      return made;
    }
    if (std::shared_ptr<const SharedListing> t = current_locked(k, true)) {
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
  room.reserve(b.need);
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
  Key& k = keys_[b.key];
  b.phase = Build::Phase::read;
  remove_locked(k, b);
  if (outcome.end == db::ListingOutcome::End::stopped) {
    forget_if_idle_locked(b.key);
    return made;
  }
  made.askers = std::move(b.askers);
  if (outcome.failure) {
    made.failure = std::move(outcome.failure);
    forget_if_idle_locked(b.key);
    return made;
  }
  const db::LibraryState state = outcome.state;
  made.listing = std::make_shared<const SharedListing>(
      std::move(text), from, [state] { return state.current(); }, k.whole_library);
  k.size = made.listing->size();
  if (outcome.rows > 0) record_bytes_[list_index(b.list)] = k.size / outcome.rows;
  listings_log()->info("listing built {} {} bytes{}", listing_name(b.request),
                       made.listing->size(), state.current() ? "" : " (the library changed meanwhile)");
  // Current only while no write has ended since its state was taken: one that ended
  // meanwhile may have changed what it read. A current one answers the builds of its
  // key that still wait, whose askers asked before it was made, and is kept.
  if (state.current()) {
    k.current = made.listing;
    k.state = state;
    k.maker = b.share;
    k.kept = made.listing;
    k.kept_room = SharedHold(b.share, made.listing);
    answer_waiting_locked(k, made.askers, made.ended);
    made.keep = keep_locked(k);
  } else {
    forget_if_idle_locked(b.key);
  }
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

void SharedListings::start_keeping(const KeyId& key) {
  asio::co_spawn(ex_, keep_watch(shared_from_this(), key), asio::detached);
}

asio::awaitable<void> SharedListings::keep_watch(std::shared_ptr<SharedListings> self, KeyId key) {
  asio::steady_timer timer(self->ex_);
  while (true) {
    std::chrono::steady_clock::time_point until;
    // Let go of outside the lock.
    SharedHold room;
    {
      std::lock_guard lock(self->mutex_);
      const auto it = self->keys_.find(key);
      if (it == self->keys_.end()) co_return;
      Key& k = it->second;
      const auto now = std::chrono::steady_clock::now();
      if (k.kept && now >= k.last_ask + self->keep_) {
        // Its readers hold it as long as they need it.
        k.kept.reset();
        room = std::move(k.kept_room);
      }
      if (k.state && !k.state->current()) {
        k.current.reset();
        k.state.reset();
      }
      if (k.kept) {
        until = k.last_ask + self->keep_;
      } else if (!k.current.expired()) {
        // Read still: a request meanwhile is answered from it and keeps it again.
        until = now + self->keep_;
      } else {
        // Nobody asks, nobody reads: the key is forgotten, and the next request after
        // its readers makes its text anew.
        k.keeping = false;
        self->forget_if_idle_locked(key);
        co_return;
      }
    }
    room = SharedHold();
    timer.expires_at(until);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kovira::manager::detail
