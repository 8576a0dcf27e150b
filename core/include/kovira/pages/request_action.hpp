#pragma once
// The requests a page sends to the manager, and the frame that carries them:
//   {"cmi":"7","cst":5,"action":{"type":"LIST_DIR","payload":"__HOME__"},"page":null}
// The "type" of an action is read as a string or as a one-member object
// {"GET_ALL_SONGS":null}, never by position.
//
// Every request is declared once, in KOVIRA_PAGE_REQUESTS below: its permission class,
// its name (the wire tag is the name in SCREAMING_SNAKE_CASE) and, when it carries
// one, the type of its payload. Its place in that list is its tag and its index in
// RequestAction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/pages/search.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/records/page.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song_edit.hpp"
#include "kovira/relay/frames.hpp"

namespace kovira::pages {

// Who may make a request: any page (open), or only a host console (admin and
// cloud, which differ in the text a refused page is sent).
enum class RequestClass : std::uint8_t { open, admin, cloud };

// The payload of "JOIN".
struct JoinMessage {
  std::string username;
  bool operator==(const JoinMessage&) const = default;
};
KOVIRA_CODEC(JoinMessage)

// UNIT(class, Name) is a request without payload, VALUE(class, Name, Payload) one with.
// clang-format off
#define KOVIRA_PAGE_REQUESTS(UNIT, VALUE)                                   \
  VALUE(open, Join, ::kovira::pages::JoinMessage)                           \
  VALUE(open, Disconnect, std::optional<std::string>)                       \
  VALUE(open, Ack, std::uint32_t)                                           \
  VALUE(cloud, CloudConnect, std::string)                                   \
  VALUE(cloud, SetShouldConnectCloud, bool)                                 \
  UNIT(cloud, Sync)                                                         \
  UNIT(admin, GetStartDump)                                                 \
  VALUE(admin, UpdateUserPrefs, ::kovira::UserPrefsUpdate)                  \
  VALUE(admin, UpdateLocalPasscode, std::string)                            \
  /* Admin: it hands out the sign-in state. */                              \
  UNIT(admin, GetLoginCbUrl)                                                \
  UNIT(admin, ClearAppToken)                                                \
  UNIT(cloud, ClearCloudSongs)                                              \
  UNIT(admin, ClearLibrary)                                                 \
  UNIT(admin, GetLocalAddress)                                              \
  UNIT(admin, GetHomeDir)                                                   \
  UNIT(admin, GetDirInfo)                                                   \
  VALUE(admin, ListDir, std::string)                                        \
  UNIT(admin, GetLetterDrives)                                              \
  VALUE(admin, ScanDir, ::kovira::ScanRequest)                              \
  UNIT(admin, GetScansUpdate)                                               \
  VALUE(admin, CancelScanDir, std::string)                                  \
  VALUE(admin, ClearScanDir, std::string)                                   \
  VALUE(open, GetSongById, std::uint64_t)                                   \
  VALUE(open, GetSongByHash, std::string)                                   \
  VALUE(open, GetSongsByName, std::string)                                  \
  VALUE(open, GetAllSongsByArtistName, std::string)                         \
  VALUE(open, GetAllSongsByArtistId, std::uint64_t)                         \
  UNIT(open, GetAllSongs)                                                   \
  UNIT(open, GetAllSongsOrderByArtist)                                      \
  UNIT(open, GetAllSongsOrderByTitle)                                       \
  VALUE(open, GetAllSongsDirect, ::kovira::pages::SearchDirectives)         \
  UNIT(open, GetSonglists)                                                  \
  VALUE(open, GetSonglistById, std::uint64_t)                               \
  VALUE(admin, InsertSonglist, ::kovira::UpdateSonglist)                    \
  VALUE(admin, UpdateSonglist, ::kovira::UpdateSonglist)                    \
  UNIT(admin, GenerateBackupFile)                                           \
  /* BACK, not BACKUP. */                                                   \
  VALUE(admin, ParseBackFile, std::string)                                  \
  VALUE(cloud, ParseCsv, std::string)                                       \
  VALUE(admin, UpdateSong, ::kovira::DbSongUpdate)                          \
  VALUE(admin, UpdateSongs, std::vector<::kovira::DbSongUpdate>)            \
  VALUE(admin, UpdateStoredSong, ::kovira::SongStoredUpdate)                \
  VALUE(admin, UpdateStoredSongs, std::vector<::kovira::SongStoredUpdate>)  \
  VALUE(cloud, CloudAction, ::kovira::relay::ClientRequest)
// clang-format on

// What the list expands to: the records, the variant's alternatives, the tags.
#define KOVIRA_DETAIL_REQUEST_UNIT(CLASS, Name)                 \
  struct Name {                                                 \
    static constexpr ::kovira::pages::RequestClass permission = \
        ::kovira::pages::RequestClass::CLASS;                   \
    bool operator==(const Name&) const = default;               \
  };
#define KOVIRA_DETAIL_REQUEST_VALUE(CLASS, Name, Payload)       \
  struct Name {                                                 \
    Payload value{};                                            \
    static constexpr bool newtype = true;                       \
    static constexpr ::kovira::pages::RequestClass permission = \
        ::kovira::pages::RequestClass::CLASS;                   \
    bool operator==(const Name&) const = default;               \
  };
#define KOVIRA_DETAIL_REQUEST_NAME_UNIT(CLASS, Name) , Name
#define KOVIRA_DETAIL_REQUEST_NAME_VALUE(CLASS, Name, Payload) , Name
#define KOVIRA_DETAIL_REQUEST_TAG_UNIT(CLASS, Name) Name,
#define KOVIRA_DETAIL_REQUEST_TAG_VALUE(CLASS, Name, Payload) Name,

// Every request's name, in the list's order, separated by commas.
#define KOVIRA_PAGE_REQUEST_NAMES \
  KOVIRA_DETAIL_TAIL(             \
      ~KOVIRA_PAGE_REQUESTS(KOVIRA_DETAIL_REQUEST_NAME_UNIT, KOVIRA_DETAIL_REQUEST_NAME_VALUE))

namespace request_action {
KOVIRA_PAGE_REQUESTS(KOVIRA_DETAIL_REQUEST_UNIT, KOVIRA_DETAIL_REQUEST_VALUE)

// One request of a page.
KOVIRA_LARGE_VARIANT(RequestAction, KOVIRA_PAGE_REQUEST_NAMES);
KOVIRA_CODEC(RequestAction)
}  // namespace request_action
using request_action::RequestAction;

inline constexpr std::size_t kRequestActionTagCount =
    std::variant_size_v<RequestAction::variant_type>;

// A request's tag: its index in RequestAction, named as its request.
enum class RequestActionTag : std::uint8_t {
  KOVIRA_PAGE_REQUESTS(KOVIRA_DETAIL_REQUEST_TAG_UNIT, KOVIRA_DETAIL_REQUEST_TAG_VALUE)
};
KOVIRA_CODEC(RequestActionTag)

namespace detail {
template <class A, class V>
struct RequestIndex;
template <class A, class... R>
struct RequestIndex<A, std::variant<R...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<A, R>...};
    std::size_t i = 0;
    while (i < sizeof...(R) && !same[i]) ++i;
    return i;
  }();
  static_assert(value < sizeof...(R), "not a request");
};
}  // namespace detail

// The tag of the request A.
template <class A>
inline constexpr RequestActionTag request_tag_of =
    static_cast<RequestActionTag>(detail::RequestIndex<A, RequestAction::variant_type>::value);

// The tag of a request.
inline RequestActionTag request_tag(const RequestAction& action) {
  return static_cast<RequestActionTag>(action.index());
}

// The wire text of a tag ("GET_ALL_SONGS"), and of a request's tag; never its payload.
std::string_view request_action_tag_text(RequestActionTag tag);
inline std::string_view request_tag_text(const RequestAction& action) {
  return request_action_tag_text(request_tag(action));
}

// The permission class of a request, as its declaration gives it.
constexpr RequestClass request_class(RequestActionTag tag) {
  constexpr auto classes = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RequestClass, kRequestActionTagCount>{
        std::variant_alternative_t<I, RequestAction::variant_type>::permission...};
  }
  (std::make_index_sequence<kRequestActionTagCount>());
  return classes[static_cast<std::size_t>(tag)];
}

// The log text of a request: its variant name and payload, secrets hidden.
std::string request_debug_text(const RequestAction& action);

// A request frame of a page.
struct RequestActionInMessage {
  std::optional<std::string> cmi;
  std::uint64_t cst = 0;
  RequestAction action;
  std::optional<Pagenation> page;
  bool operator==(const RequestActionInMessage&) const = default;
};
KOVIRA_CODEC(RequestActionInMessage)

// Reads one text frame of a page: one JSON object, white space around it allowed.
json::Result<RequestActionInMessage> read_request_frame(std::string_view text);
// Reads the value of "action" on its own.
json::Result<RequestAction> read_request_action(std::string_view text);

}  // namespace kovira::pages
