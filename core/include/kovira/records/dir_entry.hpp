#pragma once
// One entry of a folder listing, as the host's folder picker shows it.
#include <string>

#include "kovira/codec/codec.hpp"

namespace kovira {

struct DirEntry {
  std::string name;
  std::string path;
  // The text after the last dot of the name; empty when there is none.
  std::string file_type;
  bool is_dir = false;
  bool is_media = false;
  bool operator==(const DirEntry&) const = default;
};
KOVIRA_CODEC(DirEntry)

}  // namespace kovira
