#pragma once
// The scan job: walks one folder, turns its media files and zip archives into
// stored-song records, and reports progress and batches on the update channel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kovira/records/media_name.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/runtime/channel.hpp"
#include "kovira/scanner/messages.hpp"
#include "kovira/scanner/unpack.hpp"

namespace kovira::scanner {

using UpdateSender = runtime::Sender<ScanUpdateMessage>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ScanJob {
  std::string dir;
  std::uint64_t id = 0;
  std::uint64_t requested_at = 0;
  MediaNameFormat format = MediaNameFormat::ArtistTitle;
  ZipFileStrategy strategy = zip_strategy::Ignore{};
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Set when the scanner itself stops (the program ends): unlike a cancel, which
  // is looked at between batches, it ends the run before its next file.
  CancelFlag stop;
  // Files read at once; 0 for one per core this process may run on.
  std::size_t threads = 0;
  // What one archive may unpack to.
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
  // Where the batches handed over wait for room when the store is behind; none
  // for no bound.
  std::shared_ptr<StoreRoom> room;
};

// The cores this process may run on (at least one).
std::size_t available_cores();

inline constexpr std::string_view kRecipientDisconnected = "scan update recipient disconnected";

// How a run ended other than by completing: cancelled (no text), or cut off
// (the update channel closed, or the folder could not be read).
struct ScanFailure {
  std::optional<std::string> text;
  bool operator==(const ScanFailure&) const = default;
};

// Files between progress points, from the number of files found.
std::uint32_t batch_size(std::size_t files);

// Progress reports are dropped when the update channel is full; batches of songs
// and the end report wait for room, a batch first for room in `job.room`. The
// files are read on `job.threads` threads, a few files ahead of the walk; pairing,
// batches and progress follow the walk's order all the same.
std::optional<ScanFailure> process_folder(const ScanJob& job, UpdateSender& updates);

}  // namespace kovira::scanner
