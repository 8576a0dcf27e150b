#pragma once
// Which songs a direct library query returns: {"type":"ARTIST_NAME","payload":"Abba"}.
#include <cstdint>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"

namespace kovira::pages {

namespace search_directive {
KOVIRA_UNIT_VARIANT(None);
KOVIRA_UNIT_VARIANT(ByArtist);
KOVIRA_NEWTYPE_VARIANT(ArtistName, std::string);
KOVIRA_NEWTYPE_VARIANT(ArtistId, std::uint64_t);
KOVIRA_UNIT_VARIANT(ByTitle);
KOVIRA_NEWTYPE_VARIANT(TitleName, std::string);
KOVIRA_UNIT_VARIANT(NewSongType);
}  // namespace search_directive

// The tag may be given by its position only as the first element of the array
// form [tag, payload] of a held value.
using SearchDirectives =
    std::variant<search_directive::None, search_directive::ByArtist, search_directive::ArtistName,
                 search_directive::ArtistId, search_directive::ByTitle, search_directive::TitleName,
                 search_directive::NewSongType>;

namespace search_directive {
KOVIRA_CODEC(SearchDirectives)
}  // namespace search_directive

}  // namespace kovira::pages
