/*
 * Turns a database request or answer into one diagnostic text. Each debug_text overload visits the
 * variant held in `value` with a stateless visitor that has one call operator per alternative.
 * Alternatives without a payload to show return their bare name, many others hand the payload to
 * codec::debug through `with`, and the rest format their fields by hand. Key-value values and the
 * user's token are replaced by a fixed marker on the way, so the result does not carry them.
 */
#include "kovira/db/request.hpp"

#include "db_log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kovira::db {

namespace {

// `show` runs only when there is a value, so it takes a plain T and never meets an empty optional.
// With std::to_string's result as the shown text, an optional holding 3 gives Some(3) and an empty
// one gives None.
template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

// Doubled braces are fmt's escape for literal ones, so version 3 begins as "DbVersion { version:
// 3, id: ". The last sync id goes through `quoted` because it is free text; an empty one still
// shows as a pair of quotes.
std::string version_text(const DbVersion& v) {
  return fmt::format(
      "DbVersion {{ version: {}, id: {}, needs_sync: {}, last_sync_id: {}, last_sync_time: {}, "
      "sync_count: {} }}",
      v.version, v.id.to_string(), v.needs_sync, quoted(v.last_sync_id), v.last_sync_time,
      v.sync_count);
}

// Takes the place of a secret or private value. The marker is the same whatever it replaces, so
// the text does not even tell whether the value was empty or how long it was.
constexpr std::string_view kHidden = "<hidden>";

// "Name(payload)" with the payload's diagnostic form.
template <class T>
std::string with(std::string_view name, const T& payload) {
  // The form follows the payload's type, so ids, strings, records and vectors of records share
  // this one path. A payload type that codec::debug does not accept fails to compile here.
  return fmt::format("{}({})", name, codec::debug(payload));
}

// There is no catch-all overload on purpose of the rule std::visit sets: the visitor must accept
// each alternative, so a request added to DbRequest does not compile until its text is written
// here.
struct RequestText {
  std::string operator()(const DbRequest::Init& r) const {
    // An absent name reads Init(None); the name "main" reads Init(Some("main")).
    return fmt::format("Init({})", opt(r.name, quoted));
  }
  std::string operator()(const DbRequest::UpdateSyncInfo& r) const {
    // With version 4 the last field reads "version: Some(4)", without one "version: None". The
    // lambda picks one overload of std::to_string, whose bare name could not be passed as a
    // function.
    return fmt::format("UpdateSyncInfo {{ sync_id: {}, sync_time: {}, version: {} }}",
                       quoted(r.sync_id), r.sync_time,
                       opt(r.version, [](std::uint64_t v) { return std::to_string(v); }));
  }
  std::string operator()(const DbRequest::Healthcheck&) const { return "Healthcheck"; }
  std::string operator()(const DbRequest::GetSongById& r) const {
    return with("GetSongById", r.id);
  }
  std::string operator()(const DbRequest::GetSongByHash& r) const {
    return with("GetSongByHash", r.hash);
  }
  std::string operator()(const DbRequest::GetSongsByName& r) const {
    return with("GetSongsByName", r.title);
  }
  std::string operator()(const DbRequest::GetAllSongsByArtistName& r) const {
    return with("GetAllSongsByArtistName", r.artist);
  }
  std::string operator()(const DbRequest::GetAllSongsByArtistId& r) const {
    return with("GetAllSongsByArtistId", r.id);
  }
  std::string operator()(const DbRequest::GetAllSongs&) const { return "GetAllSongs"; }
  std::string operator()(const DbRequest::GetAllSongsOrderByArtist&) const {
    return "GetAllSongsOrderByArtist";
  }
  std::string operator()(const DbRequest::GetAllSongsOrderByTitle&) const {
    return "GetAllSongsOrderByTitle";
  }
  std::string operator()(const DbRequest::GetAllSonglists&) const { return "GetAllSonglists"; }
  std::string operator()(const DbRequest::GetSonglistById& r) const {
    return with("GetSonglistById", r.id);
  }
  std::string operator()(const DbRequest::GetAllSyncSongs&) const { return "GetAllSyncSongs"; }
  std::string operator()(const DbRequest::InsertSongs& r) const {
    return with("InsertSongs", r.songs);
  }
  std::string operator()(const DbRequest::InsertSonglist& r) const {
    return with("InsertSonglist", r.list);
  }
  std::string operator()(const DbRequest::UpdateSonglist& r) const {
    return with("UpdateSonglist", r.list);
  }
  std::string operator()(const DbRequest::InsertStoreSong& r) const {
    return with("InsertStoreSong", r.song);
  }
  std::string operator()(const DbRequest::InsertStoreSongs& r) const {
    return with("InsertStoreSongs", r.songs);
  }
  std::string operator()(const DbRequest::UpdateSong& r) const {
    return with("UpdateSong", r.update);
  }
  std::string operator()(const DbRequest::UpdateSongs& r) const {
    return with("UpdateSongs", r.updates);
  }
  std::string operator()(const DbRequest::UpdateStoredSong& r) const {
    return with("UpdateStoredSong", r.update);
  }
  std::string operator()(const DbRequest::UpdateStoredSongs& r) const {
    return with("UpdateStoredSongs", r.updates);
  }
  std::string operator()(const DbRequest::GetAllSongsDirect& r) const {
    return with("GetAllSongsDirect", r.directive);
  }
  std::string operator()(const DbRequest::GetAllMediaPreviews&) const {
    return "GetAllMediaPreviews";
  }
  std::string operator()(const DbRequest::GetIncrementSyncCount&) const {
    return "GetIncrementSyncCount";
  }
  std::string operator()(const DbRequest::ClearSongs&) const { return "ClearSongs"; }
  std::string operator()(const DbRequest::GetKv& r) const {
    return fmt::format("GetKv({})", quoted(r.key));
  }
  std::string operator()(const DbRequest::SetKv& r) const {
    // The key stays readable, as it tells which setting was written; the value gives way to the
    // marker. KeyVal in the answers follows the same rule, and both must keep it for a value to
    // stay out of the text.
    return fmt::format("SetKv({}, {})", quoted(r.key), kHidden);
  }
};

// Works like RequestText for the answers: one overload per alternative, so a new kind of answer
// needs its line here before the visit compiles.
struct ResponseText {
  std::string operator()(const DbResponse::Success&) const { return "Success"; }
  std::string operator()(const DbResponse::Failure&) const { return "Failure"; }
  std::string operator()(const DbResponse::NotFound&) const { return "NotFound"; }
  std::string operator()(const DbResponse::Exists&) const { return "Exists"; }
  std::string operator()(const DbResponse::ExistsId& r) const {
    return fmt::format("ExistsId({})", r.id);
  }
  std::string operator()(const DbResponse::Count& r) const {
    return fmt::format("Count({})", r.value);
  }
  std::string operator()(const DbResponse::InsertedId& r) const {
    return fmt::format("InsertedId({})", r.id);
  }
  std::string operator()(const DbResponse::InsertedIds& r) const {
    // The ids are joined inside literal square brackets: 4 and 7 give InsertedIds([4, 7]), and no
    // ids give InsertedIds([]).
    return fmt::format("InsertedIds([{}])", fmt::join(r.ids, ", "));
  }
  std::string operator()(const DbResponse::InsertedSongs& r) const {
    return with("InsertedSongs", r.outcomes);
  }
  std::string operator()(const DbResponse::Song& r) const { return with("Song", r.song); }
  std::string operator()(const DbResponse::Songs& r) const { return with("Songs", r.songs); }
  std::string operator()(const DbResponse::StoredSongs& r) const {
    return with("StoredSongs", r.songs);
  }
  std::string operator()(const DbResponse::SongUpdate& r) const {
    return with("SongUpdate", r.song);
  }
  std::string operator()(const DbResponse::SongsUpdate& r) const {
    return with("SongsUpdate", r.songs);
  }
  std::string operator()(const DbResponse::Songlist& r) const { return with("Songlist", r.list); }
  std::string operator()(const DbResponse::Songlists& r) const {
    return with("Songlists", r.lists);
  }
  std::string operator()(const DbResponse::SyncSongs& r) const {
    return with("SyncSongs", r.songs);
  }
  std::string operator()(const DbResponse::SonglistInsertedId& r) const {
    return fmt::format("SonglistInsertedId({})", r.id);
  }
  std::string operator()(const DbResponse::MediaPreviews& r) const {
    // Each preview becomes its own string first, because fmt::join only puts a separator between
    // elements and would not quote the hash or name the fields.
    std::vector<std::string> items;
    for (const auto& p : r.previews) {
      items.push_back(fmt::format("MediaPreview {{ id: {}, hash: {} }}", p.id, quoted(p.hash)));
    }
    return fmt::format("MediaPreviews([{}])", fmt::join(items, ", "));
  }
  std::string operator()(const DbResponse::KeyVal& r) const {
    return fmt::format("KeyVal({}, {})", quoted(r.key), kHidden);
  }
  std::string operator()(const DbResponse::DbInfo& r) const {
    return fmt::format("DbInfo({})", version_text(r.version));
  }
  std::string operator()(const DbResponse::DbUser& r) const {
    // The token's field is named but its content is not shown. A field added to the user does not
    // appear by itself, as the list is written by hand.
    return fmt::format("DbUser(User {{ id: {}, username: {}, user_type: {}, token: {} }})",
                       r.user.id, quoted(r.user.username), quoted(r.user.user_type), kHidden);
  }
  std::string operator()(const DbResponse::Error& r) const {
    return fmt::format("Error({})", quoted(r.text));
  }
};

}  // namespace

// Reads the request by const reference and leaves it whole. Take the text before handing the
// request to execute_db_request by move, as the payload may be gone afterwards.
std::string debug_text(const DbRequest& request) {
  return std::visit(RequestText{}, request.value);
}

// An error carried as an answer is covered here as DbResponse::Error; a DbErrors value is a
// separate type with its own debug().
std::string debug_text(const DbResponse& response) {
  return std::visit(ResponseText{}, response.value);
}

}  // namespace kovira::db
