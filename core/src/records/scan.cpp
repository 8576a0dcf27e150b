#include "kovira/records/scan.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

// Read from a held value, the action may also be given by its position.
namespace zip_strategy {
KOVIRA_ENUM(ZipFileStrategy, adjacent(TagCase::screaming_snake).keys("action", "payload"), Ignore,
            ParseFilenameOnly, UnzipToTempDir, UnzipSameDirLeaveZip, UnzipSameDirDeleteZip,
            UnzipToNewDir, UnzipToNewDirDeleteZip)
}  // namespace zip_strategy

KOVIRA_RECORD(ScanRequest, camel_case(), path, parse_format, zipfile_strategy)

namespace scan_status {
KOVIRA_ENUM(ScanStatus, external(TagCase::camel), Pending, Active, Processing, Complete, Error,
            Canceled)
}  // namespace scan_status

KOVIRA_RECORD(ScanInfo, camel_case(), id, path, status, total, processed, requested_at,
              scan_duration)

KOVIRA_RECORD(ScanUpdate, camel_case(), id, path, status, total, processed, requested_at,
              scan_duration)

}  // namespace kovira
