#pragma once
// The text form of a song list's tags; the library's operations are in operations.hpp.
#include "kovira/db/operations.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::db {

// A song list's tags as stored: commas inside a tag become blanks, tags are joined
// with commas; no tags give the empty text.
std::string songlist_tags_text(const std::optional<std::vector<std::string>>& tags);
// The stored text split at commas, empty pieces dropped.
std::vector<std::string> songlist_tags_from_text(std::string_view text);

}  // namespace kovira::db
