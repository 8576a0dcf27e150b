/*
 * Describes the search directives for the codec, with adjacent screaming-snake tags and integer
 * tags under the held_array rule.
 */
#include "kovira/pages/search.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::pages {

namespace search_directive {
KOVIRA_ENUM(SearchDirectives, adjacent(TagCase::screaming_snake).int_tags(IntTags::held_array),
            None, ByArtist, ArtistName, ArtistId, ByTitle, TitleName, NewSongType)
}  // namespace search_directive

}  // namespace kovira::pages
