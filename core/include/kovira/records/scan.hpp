#pragma once
// Scan jobs: the host console's request to scan a folder, with what to do with
// zip archives, and the scan records the console gets back.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_name.hpp"

namespace kovira {

// What the scanner does with a zip archive: {"action":"IGNORE"},
// {"action":"UNZIP_TO_NEW_DIR","payload":folder}, ...
namespace zip_strategy {
KOVIRA_UNIT_VARIANT(Ignore);
// The archive's own name gives the song; it is not opened.
KOVIRA_UNIT_VARIANT(ParseFilenameOnly);
KOVIRA_UNIT_VARIANT(UnzipToTempDir);
KOVIRA_UNIT_VARIANT(UnzipSameDirLeaveZip);
KOVIRA_UNIT_VARIANT(UnzipSameDirDeleteZip);
// The folder to extract into, as the page gives it.
KOVIRA_NEWTYPE_VARIANT(UnzipToNewDir, std::string);
KOVIRA_NEWTYPE_VARIANT(UnzipToNewDirDeleteZip, std::string);
}  // namespace zip_strategy

using ZipFileStrategy =
    std::variant<zip_strategy::Ignore, zip_strategy::ParseFilenameOnly,
                 zip_strategy::UnzipToTempDir, zip_strategy::UnzipSameDirLeaveZip,
                 zip_strategy::UnzipSameDirDeleteZip, zip_strategy::UnzipToNewDir,
                 zip_strategy::UnzipToNewDirDeleteZip>;

namespace zip_strategy {
KOVIRA_CODEC(ZipFileStrategy)
}  // namespace zip_strategy

// The payload of "SCAN_DIR". The scanner applies its defaults to absent choices.
struct ScanRequest {
  std::string path;
  std::optional<MediaNameFormat> parse_format;
  std::optional<ZipFileStrategy> zipfile_strategy;
  bool operator==(const ScanRequest&) const = default;
};
KOVIRA_CODEC(ScanRequest)

// Where a scan job stands: "pending", ..., or {"error":text}.
namespace scan_status {
KOVIRA_UNIT_VARIANT(Pending);
KOVIRA_UNIT_VARIANT(Active);
KOVIRA_UNIT_VARIANT(Processing);
KOVIRA_UNIT_VARIANT(Complete);
KOVIRA_NEWTYPE_VARIANT(Error, std::string);
KOVIRA_UNIT_VARIANT(Canceled);
}  // namespace scan_status

using ScanStatus = std::variant<scan_status::Pending, scan_status::Active, scan_status::Processing,
                                scan_status::Complete, scan_status::Error, scan_status::Canceled>;

namespace scan_status {
KOVIRA_CODEC(ScanStatus)
}  // namespace scan_status

// One scan job in a list of jobs ("SCAN_INFO", "PENDING_SCANS"). Times in seconds.
struct ScanInfo {
  std::optional<std::uint64_t> id;
  // The folder or file being scanned, as the request named it.
  std::string path;
  ScanStatus status = scan_status::Pending{};
  // Unknown until counted.
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> processed;
  std::uint64_t requested_at = 0;
  std::uint64_t scan_duration = 0;
  bool operator==(const ScanInfo&) const = default;
};
KOVIRA_CODEC(ScanInfo)

// The progress of one running scan job ("SCAN_UPDATE"). Times in seconds.
struct ScanUpdate {
  std::optional<std::uint64_t> id;
  std::string path;
  ScanStatus status = scan_status::Active{};
  std::uint32_t total = 0;
  std::uint32_t processed = 0;
  std::uint64_t requested_at = 0;
  std::uint64_t scan_duration = 0;
  bool operator==(const ScanUpdate&) const = default;
};
KOVIRA_CODEC(ScanUpdate)

}  // namespace kovira
