// The request enumeration over the typed operations: each request runs its operation
// and wraps the result in the answer its callers expect.
#include "kovira/db/executor.hpp"

#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "kovira/overloaded.hpp"

#include <type_traits>

namespace kovira::db {

namespace {

// Wraps an operation's value in the answer `Wrap`; a failure stays a failure.
template <class Wrap, class T>
DbResult<DbResponse> answer(DbResult<T> result) {
  // The caller names `Wrap` and the compiler deduces T from the operation's result. An error is
  // passed on as it is, outside any DbResponse.
  if (!result) return std::move(result).error();
  // An operation without a value has nothing to move, so the branch is chosen at compile time. The
  // DbResult<void> of update_sync_info becomes an empty R::Success, while a
  // DbResult<std::uint64_t> holding 5 becomes R::Count with 5.
  if constexpr (std::is_void_v<T>) {
    return Wrap{};
  } else {
    return Wrap{std::move(result).value()};
  }
}

using R = DbResponse;

// Each request alternative has its own `handle`, picked by overload resolution in
// execute_db_request. They take the request as an rvalue, so a handler may move the payload on to
// its operation.
DbResult<DbResponse> handle(Connection& conn, DbRequest::Init&&) {
  return answer<R::DbInfo>(init_db(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSyncInfo&& r) {
  // A version that matches no row comes back as the error NotFound, not as an answer.
  return answer<R::Success>(update_sync_info(conn, r.sync_id, r.sync_time, r.version));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::Healthcheck&&) {
  // Three outcomes do not fit `answer`: an error stays an error, true becomes Success and false
  // becomes Failure, which is still a successful result of the call.
  auto healthy = healthcheck(conn);
  if (!healthy) return std::move(healthy).error();
  if (*healthy) return R::Success{};
  return R::Failure{};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongById&& r) {
  return answer<R::Song>(song_by_id(conn, r.id));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongByHash&& r) {
  return answer<R::Song>(song_by_hash(conn, r.hash));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongsByName&& r) {
  return answer<R::Songs>(songs_by_name(conn, r.title));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsByArtistName&& r) {
  return answer<R::Songs>(songs_by_artist_name(conn, r.artist));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsByArtistId&& r) {
  return answer<R::Songs>(songs_by_artist_id(conn, r.id));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongs&&) {
  return answer<R::StoredSongs>(stored_songs(conn, SongOrder::AsStored));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsOrderByArtist&&) {
  return answer<R::StoredSongs>(stored_songs(conn, SongOrder::ByArtist));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsOrderByTitle&&) {
  // Unlike the two requests above, this one answers with R::Songs, so a caller looking for
  // R::StoredSongs would find nothing.
  return answer<R::Songs>(song_rows(conn, SongRowOrder::ByTitle));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSonglists&&) {
  return answer<R::Songlists>(songlists(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSonglistById&& r) {
  return answer<R::Songlist>(songlist_by_id(conn, r.id));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllMediaPreviews&&) {
  return answer<R::MediaPreviews>(media_previews(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSyncSongs&&) {
  return answer<R::SyncSongs>(sync_songs(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetIncrementSyncCount&&) {
  // The number is the count after the increment, as the update statement returns it.
  return answer<R::Count>(increment_sync_count(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertSongs&& r) {
  return answer<R::InsertedSongs>(insert_songs(conn, std::move(r.songs)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertSonglist&& r) {
  // The answer holds R::Songlists, not an inserted id, and a list update below answers in the same
  // way.
  return answer<R::Songlists>(insert_songlist(conn, std::move(r.list)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSonglist&& r) {
  // Checked before any database work. The refusal is an R::Error inside a successful result, so a
  // caller that tests only for a DbErrors failure does not notice it.
  if (!r.list.id) {
    db_log()->debug("no id for songlist update");
    return R::Error{"no id for songlist update"};
  }
  // Copied out before the list is moved. The order in which a call's arguments are evaluated is
  // not fixed, so reading the id within the call could find a list already moved from.
  const std::uint64_t id = *r.list.id;
  return answer<R::Songlists>(update_songlist(conn, id, std::move(r.list)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertStoreSong&& r) {
  return answer<R::Count>(insert_store_song(conn, std::move(r.song)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertStoreSongs&& r) {
  return answer<R::Count>(insert_store_songs(conn, std::move(r.songs)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSong&& r) {
  return answer<R::SongUpdate>(update_song(conn, std::move(r.update)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSongs&& r) {
  return answer<R::SongsUpdate>(update_songs(conn, std::move(r.updates)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateStoredSong&& r) {
  // The operation takes a vector, so a single update travels as a list of one. It is pushed by
  // move, because a braced initialiser would copy it. The answer is a Count, where UpdateSong
  // answers with a SongUpdate.
  std::vector<SongStoredUpdate> one;
  one.push_back(std::move(r.update));
  return answer<R::Count>(build_song_update_query(conn, std::move(one)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateStoredSongs&& r) {
  return answer<R::Count>(build_song_update_query(conn, std::move(r.updates)));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::ClearSongs&&) {
  // The number is the one clear_library_tables works out, which is not a plain total of the
  // deleted rows.
  return answer<R::Count>(clear_library_tables(conn));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsDirect&& r) {
  // The directive is a variant inside the request, so it needs a visit of its own. There is one
  // overload per directive and no catch-all, so a new directive does not compile until it is
  // handled.
  struct Run {
    Connection& conn;
    DbResult<DbResponse> operator()(const search_directive::None&) {
      return answer<R::Songs>(song_rows(conn, SongRowOrder::AsStored));
    }
    DbResult<DbResponse> operator()(const search_directive::ByArtist&) {
      return answer<R::Songs>(song_rows(conn, SongRowOrder::ByArtist));
    }
    DbResult<DbResponse> operator()(const search_directive::ArtistName& d) {
      return answer<R::Songs>(songs_by_artist_name(conn, d.value));
    }
    DbResult<DbResponse> operator()(const search_directive::ArtistId& d) {
      return answer<R::Songs>(songs_by_artist_id(conn, d.value));
    }
    DbResult<DbResponse> operator()(const search_directive::ByTitle&) {
      return answer<R::Songs>(song_rows(conn, SongRowOrder::ByTitle));
    }
    DbResult<DbResponse> operator()(const search_directive::TitleName& d) {
      return answer<R::Songs>(songs_by_name(conn, d.value));
    }
    // The one directive here that answers with R::StoredSongs; the others answer with R::Songs, so
    // a caller must allow for both.
    DbResult<DbResponse> operator()(const search_directive::NewSongType&) {
      return answer<R::StoredSongs>(stored_songs(conn, SongOrder::AsStored));
    }
  };
  return std::visit(Run{conn}, r.directive);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetKv&& r) {
  // The answer needs the key as well as the value, which `answer` cannot supply. The key is moved
  // only after the lookup, which reads it through a view, and after the error check.
  auto value = get_kv_on_connection(conn, r.key);
  if (!value) return std::move(value).error();
  return R::KeyVal{std::move(r.key), std::move(value).value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::SetKv&& r) {
  return answer<R::KeyVal>(set_kv_on_connection(conn, r.key, r.value));
}

}  // namespace

// Describes a request whose rows can be written as a listing: the kind of row, the select and, for
// the requests by name, the text it searches for. An empty optional means that the request is not
// a listing. The kind and order for a request have to agree with those its handler uses, or the
// two ways of asking would give different results.
std::optional<ListingQuery> listing_query(const DbRequest& request) {
  using Q = DbRequest;
  using K = ListingKind;
  // A lambda for an exact request type wins over the generic one at the end, whatever their order.
  // A request without a lambda of its own therefore counts as no listing without any compile
  // error, and GetAllSongsDirect is among these.
  return std::visit(
      kovira::overloaded{
          [](const Q::GetAllSongs&) -> std::optional<ListingQuery> {
            return ListingQuery{K::StoredSongs, stored_songs_select(SongOrder::AsStored)};
          },
          [](const Q::GetAllSongsOrderByArtist&) -> std::optional<ListingQuery> {
            return ListingQuery{K::StoredSongs, stored_songs_select(SongOrder::ByArtist)};
          },
          [](const Q::GetAllSongsOrderByTitle&) -> std::optional<ListingQuery> {
            return ListingQuery{K::Songs, song_rows_select(SongRowOrder::ByTitle)};
          },
          [](const Q::GetSongsByName& r) -> std::optional<ListingQuery> {
            // The title travels beside the select rather than inside its text, so the SQL stays
            // the same for each title.
            return ListingQuery{K::Songs, songs_by_name_select(), r.title};
          },
          [](const Q::GetAllSongsByArtistName& r) -> std::optional<ListingQuery> {
            return ListingQuery{K::Songs, songs_by_artist_name_select(), r.artist};
          },
          // The library keeps artists only as names (songs_by_artist_id).
          [](const Q::GetAllSongsByArtistId&) -> std::optional<ListingQuery> {
            // Only the select is empty. The kind is still Songs, so listing_kind reports this
            // request as a listing.
            return ListingQuery{K::Songs, {}};
          },
          [](const auto&) -> std::optional<ListingQuery> { return std::nullopt; },
      },
      request.value);
}

namespace {

// Whether each request writes. Every request has its line, with no default: a request
// added without one does not compile, as one left out would run as short work and
// wait for the write turn holding a connection.
struct Writes {
  using Q = DbRequest;
  bool operator()(const Q::Init&) const { return true; }
  bool operator()(const Q::UpdateSyncInfo&) const { return true; }
  bool operator()(const Q::Healthcheck&) const { return false; }
  bool operator()(const Q::GetSongById&) const { return false; }
  bool operator()(const Q::GetSongByHash&) const { return false; }
  bool operator()(const Q::GetSongsByName&) const { return false; }
  bool operator()(const Q::GetAllSongsByArtistName&) const { return false; }
  bool operator()(const Q::GetAllSongsByArtistId&) const { return false; }
  bool operator()(const Q::GetAllSongs&) const { return false; }
  bool operator()(const Q::GetAllSongsOrderByArtist&) const { return false; }
  bool operator()(const Q::GetAllSongsOrderByTitle&) const { return false; }
  bool operator()(const Q::GetAllSonglists&) const { return false; }
  bool operator()(const Q::GetSonglistById&) const { return false; }
  bool operator()(const Q::GetAllMediaPreviews&) const { return false; }
  bool operator()(const Q::GetAllSyncSongs&) const { return false; }
  // The name says Get, but the operation updates _version before it returns the count, so it
  // belongs with the writes.
  bool operator()(const Q::GetIncrementSyncCount&) const { return true; }
  bool operator()(const Q::InsertSongs&) const { return true; }
  bool operator()(const Q::InsertSonglist&) const { return true; }
  bool operator()(const Q::UpdateSonglist&) const { return true; }
  bool operator()(const Q::InsertStoreSong&) const { return true; }
  bool operator()(const Q::InsertStoreSongs&) const { return true; }
  bool operator()(const Q::UpdateSong&) const { return true; }
  bool operator()(const Q::UpdateSongs&) const { return true; }
  bool operator()(const Q::UpdateStoredSong&) const { return true; }
  bool operator()(const Q::UpdateStoredSongs&) const { return true; }
  bool operator()(const Q::ClearSongs&) const { return true; }
  // One answer covers every directive, since the directive is not looked at here. A directive that
  // wrote would make this line untrue.
  bool operator()(const Q::GetAllSongsDirect&) const { return false; }
  bool operator()(const Q::GetKv&) const { return false; }
  bool operator()(const Q::SetKv&) const { return true; }
};

}  // namespace

// Decides from the request's type alone and needs no connection, so it can be asked before one is
// taken: GetKv gives false, SetKv gives true.
bool request_writes(const DbRequest& request) {
  return std::visit(Writes{}, request.value);
}

// Builds the whole query to read its kind, which keeps one source for what counts as a listing.
std::optional<ListingKind> listing_kind(const DbRequest& request) {
  if (auto query = listing_query(request)) return query->kind;
  return std::nullopt;
}

DbResult<std::size_t> write_listing(Connection& conn, const DbRequest& request, std::string& out,
                                    const ListingGoOn& go_on) {
  const std::optional<ListingQuery> query = listing_query(request);
  // Returned before anything is added to `out`. Asking listing_kind first avoids this error, as
  // both rest on listing_query.
  if (!query) return DbErrors::Other("not a listing request");
  return write_listing_rows(conn, *query, out, go_on);
}

// Takes the request by value because its payload is used up: strings and song vectors move through
// the handler into the operation.
DbResult<DbResponse> execute_db_request(Connection& conn, DbRequest request) {
  // The outer move makes the visit hand out rvalues. The inner one is needed as well, since the
  // named `r` is an lvalue and would not bind to the handlers' && parameters.
  return std::visit([&](auto&& r) { return handle(conn, std::move(r)); },
                    std::move(request.value));
}

}  // namespace kovira::db
