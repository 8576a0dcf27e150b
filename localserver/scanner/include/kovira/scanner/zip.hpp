#pragma once
// What the scan does with a zip archive, by the strategy the host chose.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kovira/records/media_name.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song_scanned.hpp"
#include "kovira/scanner/unpack.hpp"

namespace kovira::scanner {

namespace zip_error {
struct ZipError {
  std::string text;
};
struct IoError {
  std::string text;
};
struct AccessError {
  std::string text;
};
struct ParseError {};
struct InvalidStrategy {};
}  // namespace zip_error

using ZipArchiveError =
    std::variant<zip_error::ZipError, zip_error::IoError, zip_error::AccessError,
                 zip_error::ParseError, zip_error::InvalidStrategy>;

// "ZipError(\"...\")", "ParseError", ...
std::string describe(const ZipArchiveError& e);
// "UnzipToTempDir", "UnzipToNewDir(\"/x\")", ...
std::string describe(const ZipFileStrategy& s);

// Why an archive was refused or could not be read, in the words the host is told:
// its directory or an entry refused or unreadable, the archive file or the temporary
// folder failing. None for an archive that merely gives no song (nothing to play in
// it, or a name that does not parse), which the scan passes over as it does such
// files.
std::optional<std::string> refusal_text(const ZipArchiveError& e);

// PARSE_FILENAME_ONLY makes a song of the archive's name without opening it. The
// unpacking strategies unpack it into a temporary folder and make a song of its
// media file (an MP3 with the CD+G of the same stem, or an MP4): the archive's
// path and name with the inner file's tags, playing time and digest. The archive
// itself is only ever read, and unpacks to `max_unpacked_bytes` at most.
std::variant<SongScanned, ZipArchiveError> process_zip_file(
    const std::string& path, const std::string& filename, const std::string& stem,
    const ZipFileStrategy& strategy, MediaNameFormat format,
    std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace kovira::scanner
