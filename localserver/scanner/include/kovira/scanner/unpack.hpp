#pragma once
// Unpacking a zip archive into a temporary folder of its own, safely: entries
// that lead outside the folder, links and encrypted entries are refused, and one
// archive may not unpack to more than a fixed number of bytes: one whose directory
// states more is refused before anything is written, and one whose stated sizes lie
// is stopped once it has unpacked more.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kovira/scanner/media_file.hpp"

namespace kovira::scanner {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::string_view kTempPrefix = "kvr-media-archive";

struct UnpackFailure {
  enum class Kind {
    zip,     // the archive's directory or an entry could not be read, or was refused
    io,      // the archive file could not be opened
    access,  // the temporary folder could not be made
  };
  Kind kind;
  std::string text;
};

// A folder in the system's temporary folder, removed with everything in it when
// this goes (a failing removal is ignored).
class TempFolder {
 public:
  static std::variant<TempFolder, std::string> create(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Opens the archive, reads its directory (refusing it when the sizes it states pass
// `max_bytes`), makes a temporary folder and unpacks every entry into it, in that
// order. The archive itself is only read.
std::variant<TempFolder, UnpackFailure> unpack_zip(const std::string& archive,
                                                   std::uint64_t max_bytes = kMaxUnpackedBytes);

// Whether an entry's name stays inside the folder it is unpacked into: not
// absolute, no drive letter, no ".." step (either slash separates steps).
bool is_safe_entry_name(std::string_view name);

// The media file of an unpacked archive: the first MP3 (in name order) with a
// CD+G of the same stem in the same folder, else the first MP4.
struct InnerMedia {
  fs::path path;
  MediaKind kind;
};
std::optional<InnerMedia> find_inner_media(const fs::path& dir);

}  // namespace kovira::scanner
