#pragma once
// The folder walk of a scan and the folder listing of the host's folder picker.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovira/records/dir_entry.hpp"

namespace kovira::scanner {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxWalkDepth = 10;

struct WalkResult {
  // Regular files, depth first, each folder in the order the system lists it.
  std::vector<fs::path> files;
  // Set when the folder itself could not be read (missing, not a folder, denied).
  std::optional<std::string> error;
};

// Every regular file at most `max_depth` levels below `root` (a file in `root` is
// one level below). Links are not followed; a folder below the root that cannot
// be read adds nothing and does not stop the walk.
WalkResult walk_files(const fs::path& root, std::size_t max_depth = kMaxWalkDepth);

using ::kovira::DirEntry;

// The folder itself, then its children sorted by name (byte order); names that
// start with a dot are left out, and so is everything that cannot be read.
std::vector<DirEntry> list_dir_entries(const std::string& dir);
DirEntry dir_entry_for_path(const std::string& path);
// The drive roots "A:\" to "Z:\" that exist (none on systems without drives).
std::vector<DirEntry> list_letter_drives();

// Whether an extension (without its dot, in any case) names a media or sidecar file.
bool is_media_extension(std::string_view ext);

}  // namespace kovira::scanner
