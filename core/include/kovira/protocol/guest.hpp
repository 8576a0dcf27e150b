#pragma once
// What a session's guest client sends: joins, playback commands, song requests,
// library searches and messages; and the search result the guests get back.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

// The payload of "JOIN".
struct GuestJoinMsg {
  std::string username;
  std::optional<std::string> group_id;
  std::string join_code;
  // Text here, not an identifier.
  std::optional<std::string> user_id;
  std::optional<std::string> token;
  Uuid loc_id;
  bool operator==(const GuestJoinMsg&) const = default;
};
KOVIRA_CODEC(GuestJoinMsg)

// The payload of "REQUEST_SONG" and "REQUEST_SONG_NEXT".
struct RequestSongMsg {
  Uuid index;
  std::string song_id;
  Uuid room_id;
  Uuid user_id;
  std::optional<std::string> note;
  bool operator==(const RequestSongMsg&) const = default;
};
KOVIRA_CODEC(RequestSongMsg)

// The payload of "REQUESTED_NON_LIBRARY_SONG": a song named in free text.
struct RequestedNonLibrarySongMsg {
  std::string artist_title;
  std::optional<std::string> note;
  Uuid room_id;
  Uuid user_id;
  bool operator==(const RequestedNonLibrarySongMsg&) const = default;
};
KOVIRA_CODEC(RequestedNonLibrarySongMsg)

// The payload of "SEARCH".
struct ClientSearchParams {
  std::string query;
  std::optional<std::string> artist;
  std::optional<std::string> filters;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> limit;
  std::optional<Uuid> index;
  bool operator==(const ClientSearchParams&) const = default;
};
KOVIRA_CODEC(ClientSearchParams)

// The payload of "MESSAGE".
struct TextMessage {
  std::string message;
  Uuid destination;
  bool operator==(const TextMessage&) const = default;
};
KOVIRA_CODEC(TextMessage)

// One song of a search result; its index is text and its id a number here.
struct ClientSearchSong {
  std::string index;
  std::uint32_t id = 0;
  std::string title;
  std::string artist;
  bool operator==(const ClientSearchSong&) const = default;
};
KOVIRA_CODEC(ClientSearchSong)

// The payload of the guest reply "SEARCH_RESULT".
struct ClientSearchResponse {
  std::vector<ClientSearchSong> songs;
  std::string query;
  bool operator==(const ClientSearchResponse&) const = default;
};
KOVIRA_CODEC(ClientSearchResponse)

namespace guest {
KOVIRA_UNIT_VARIANT(None);
KOVIRA_UNIT_VARIANT(Play);
KOVIRA_UNIT_VARIANT(Pause);
KOVIRA_UNIT_VARIANT(Stop);
KOVIRA_UNIT_VARIANT(Next);
KOVIRA_UNIT_VARIANT(RequestSnapshot);
KOVIRA_NEWTYPE_VARIANT(Volume, std::uint8_t);
KOVIRA_NEWTYPE_VARIANT(RequestSong, RequestSongMsg);
KOVIRA_NEWTYPE_VARIANT(RequestSongNext, RequestSongMsg);
KOVIRA_NEWTYPE_VARIANT(RequestedNonLibrarySong, RequestedNonLibrarySongMsg);
KOVIRA_NEWTYPE_VARIANT(Join, GuestJoinMsg);
KOVIRA_NEWTYPE_VARIANT(Search, ClientSearchParams);
KOVIRA_NEWTYPE_VARIANT(Message, TextMessage);
}  // namespace guest

// {"type":"VOLUME","payload":40}; a tag may be given by its position in a held value.
namespace guest {
KOVIRA_LARGE_VARIANT(GuestActions, guest::None, guest::Play, guest::Pause, guest::Stop, guest::Next,
                 guest::RequestSnapshot, guest::Volume, guest::RequestSong, guest::RequestSongNext,
                 guest::RequestedNonLibrarySong, guest::Join, guest::Search, guest::Message);
}  // namespace guest
using guest::GuestActions;

namespace guest {
KOVIRA_CODEC(GuestActions)
}  // namespace guest

}  // namespace kovira::protocol
