#pragma once
// What the scan does with a zip archive, by the strategy the host chose.
#include <string>
#include <variant>

#include "kovira/records/media_name.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song_scanned.hpp"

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

// PARSE_FILENAME_ONLY makes a song of the archive's name without opening it. The
// unpacking strategies unpack it into a temporary folder and make a song of its
// media file (an MP3 with the CD+G of the same stem, or an MP4): the archive's
// path and name with the inner file's tags, playing time and digest. The archive
// itself is only ever read.
std::variant<SongScanned, ZipArchiveError> process_zip_file(const std::string& path,
                                                            const std::string& filename,
                                                            const std::string& stem,
                                                            const ZipFileStrategy& strategy,
                                                            MediaNameFormat format);

}  // namespace kovira::scanner
