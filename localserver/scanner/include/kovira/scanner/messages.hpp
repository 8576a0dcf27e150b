#pragma once
// What travels between the scan manager, its jobs and the karaoke manager.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/records/scan.hpp"
#include "kovira/records/song_scanned.hpp"
#include "kovira/records/song_stored.hpp"
#include "kovira/scanner/store_room.hpp"

namespace kovira::scanner {

// An archive that a scan refused or could not read: its path below the scanned
// folder, and why.
struct RefusedArchive {
  std::string path;
  std::string reason;
  bool operator==(const RefusedArchive&) const = default;
};

// The end report of a scan. Every update names its scan by `id`.
struct ScanComplete {
  std::string dir;
  std::uint64_t id = 0;
  std::uint64_t duration_s = 0;
  std::uint64_t requested_at = 0;
  std::uint32_t total = 0;
  std::uint32_t processed = 0;
  // Set when the scan failed as a whole (its folder could not be read).
  std::optional<std::string> error;
  // The archives it refused, in the order of the walk.
  std::vector<RefusedArchive> refused;
  bool operator==(const ScanComplete&) const = default;
};

namespace update {
// Never produced; kept so that the karaoke manager can handle every kind.
struct Songs {
  std::vector<SongScanned> songs;
  std::string dir;
  bool operator==(const Songs&) const = default;
};
struct SongsToInsert {
  ScanUpdate info;
  std::vector<SongScanned> songs;
  bool operator==(const SongsToInsert&) const = default;
};
// Progress of a running scan.
struct Info {
  ScanUpdate info;
  bool operator==(const Info&) const = default;
};
// The scan list, from the scan manager itself.
struct Status {
  std::optional<std::vector<ScanInfo>> scans;
  bool operator==(const Status&) const = default;
};
struct Complete {
  ScanComplete report;
  bool operator==(const Complete&) const = default;
};
// A batch of finished songs for the database.
struct InsertSongs {
  std::uint64_t scan_id = 0;
  std::vector<SongStored> songs;
  // The scan's room that the batch holds until it is stored.
  StoreTicket room;
  bool operator==(const InsertSongs&) const = default;
};
// The insert job has run its batch of `songs`, of which `stored` were stored;
// `error` holds the database's failure.
struct InsertComplete {
  std::uint64_t scan_id = 0;
  std::optional<std::string> error;
  std::uint64_t songs = 0;
  std::uint64_t stored = 0;
  bool operator==(const InsertComplete&) const = default;
};
// A scan job has returned (also a cancelled one). Stays inside the scanner.
struct JobEnded {
  std::uint64_t scan_id = 0;
  bool operator==(const JobEnded&) const = default;
};
}  // namespace update

using ScanUpdateMessage =
    std::variant<update::Songs, update::SongsToInsert, update::Info, update::Status,
                 update::Complete, update::InsertSongs, update::InsertComplete, update::JobEnded>;

// The display form used in log lines: "ScanUpdateMessage::Info(): /music", ...
std::string describe(const ScanUpdateMessage& m);

namespace command {
struct ScanDir {
  ScanRequest request;
};
struct CancelScanDir {
  std::string dir;
};
struct GetScansUpdate {};
struct ClearScanDir {
  std::string dir;
};
// Never sent; logged and dropped.
struct ScanUpdate {
  std::string dir;
  std::vector<SongScanned> songs;
};
struct ScanResult {
  std::variant<std::vector<SongScanned>, std::string> result;
  std::string dir;
};
// The library was emptied: the finished scans leave the scan list.
struct ForgetFinishedScans {};
}  // namespace command

using ScannerCommand =
    std::variant<command::ScanDir, command::CancelScanDir, command::GetScansUpdate,
                 command::ClearScanDir, command::ScanUpdate, command::ScanResult,
                 command::ForgetFinishedScans>;

// What the command channel carries. Only commands are ever sent; an update that
// arrives there is printed and dropped.
using ScannerInput = std::variant<ScannerCommand, ScanUpdateMessage>;

inline constexpr std::size_t kCommandCapacity = 100;
inline constexpr std::size_t kUpdateCapacity = 100;

}  // namespace kovira::scanner
