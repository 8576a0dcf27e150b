#include "kovira/scanner/process_folder.hpp"

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <utility>

#include "kovira/log.hpp"
#include "kovira/scanner/format.hpp"
#include "kovira/scanner/media_file.hpp"
#include "kovira/scanner/media_name.hpp"
#include "kovira/scanner/media_tags.hpp"
#include "kovira/scanner/read_ahead.hpp"
#include "kovira/scanner/walk.hpp"
#include "kovira/scanner/zip.hpp"
#include "kovira/text/ascii.hpp"
#include "kovira/text/utf8.hpp"

namespace kovira::scanner {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& folder_log() {
  static const auto log = kovira::log::target("kovira::scanner::process_folder");
  return log;
}

// MP3 files and their CD+G sidecars meet by folder and stem.
using PairKey = std::pair<std::string, std::string>;

struct PendingSidecar {
  std::string path;
  MediaType kind;
};

// What reading one file gave, before it meets the others in walk order.
namespace prepared {
struct Skip {};
struct Sidecar {
  std::string path;
  std::string filename;
  PairKey key;
  MediaType kind;
};
// A song complete by itself: an MP4 or an archive.
struct Song {
  SongStored song;
};
// An MP3 song that waits for its sidecar.
struct Mp3 {
  SongStored song;
  PairKey key;
};
}  // namespace prepared
using Prepared =
    std::variant<prepared::Skip, prepared::Sidecar, prepared::Song, prepared::Mp3, RefusedArchive>;

// Files started ahead of the one being handled, per reading thread. A reading
// thread that the system holds back holds up the taking of its file; the others
// go on only as far as this lets them, so it has to cover a time slice of short
// files on a busy machine.
constexpr std::size_t kAheadPerThread = 256;

// Files to read for each reading thread at least.
constexpr std::size_t kReadFilesPerThread = 4;

class FolderRun {
 public:
  FolderRun(const ScanJob& job, UpdateSender& updates) : job_(job), updates_(updates) {}

  std::optional<ScanFailure> run() {
    WalkResult walk = walk_files(job_.dir);
    if (walk.error) {
      folder_log()->warn("cannot read folder: {} {}", job_.dir, *walk.error);
      ScanComplete report{job_.dir, job_.id, elapsed_s(), job_.requested_at, 0, 0, *walk.error};
      if (!send_waiting(update::Complete{std::move(report)}))
        return ScanFailure{std::string(kRecipientDisconnected)};
      return ScanFailure{*walk.error};
    }
    total_ = static_cast<std::uint32_t>(std::min<std::size_t>(walk.files.size(), UINT32_MAX));
    batch_size_ = batch_size(walk.files.size());
    if (!send_progress()) return ScanFailure{std::string(kRecipientDisconnected)};
    batch_.reserve(batch_size_);

    const std::size_t files = walk.files.size();
    const std::size_t threads = reading_threads(walk.files);
    ReadAhead<Prepared> reads(files, threads, std::min(threads * kAheadPerThread, files),
                              [&](std::size_t i) { return prepare(walk.files[i]); });
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
      if (stopping()) {
        folder_log()->info("Stopping scan... {}", job_.dir);
        return ScanFailure{};
      }
      ++handled_;
      if (handled_ % batch_size_ == 0) {
        if (job_.cancel->load()) {
          folder_log()->info("Cancelling scan... {}", job_.dir);
          return ScanFailure{};
        }
        if (auto failure = progress_point()) return failure;
      }
      handle(reads.take());
    }

    const std::string took = format_duration_short(elapsed_ms());
    folder_log()->info("scan total count: {}, count: {}, duration: {}", handled_, batch_.size(),
                       took);
    folder_log()->info("\nscan complete remaining media: {} remaining sidecars {}\n",
                       pending_media_.size(), pending_sidecars_.size());
    if (!send_batch(std::exchange(batch_, {})))
      return ScanFailure{std::string(kRecipientDisconnected)};
    ScanComplete report{job_.dir, job_.id, elapsed_s(), job_.requested_at, total_, handled_, {}};
    report.refused = std::move(refused_);
    if (!send_waiting(update::Complete{std::move(report)}))
      return ScanFailure{std::string(kRecipientDisconnected)};
    return std::nullopt;
  }

 private:
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  std::uint64_t elapsed_s() const { return elapsed_ms() / 1000; }

  bool stopping() const { return job_.stop && job_.stop->load(); }

  ScanUpdate progress() const {
    return ScanUpdate{job_.id,           job_.dir,   scan_status::Active{}, total_, handled_,
                      job_.requested_at, elapsed_s()};
  }

  // A progress report may be dropped when the channel is full.
  bool send_progress() {
    switch (updates_.try_send(update::Info{progress()})) {
      case runtime::SendStatus::sent:
        return true;
      case runtime::SendStatus::full:
        folder_log()->warn("scan update recipient full");
        return true;
      case runtime::SendStatus::closed:
        break;
    }
    folder_log()->warn("{}", kRecipientDisconnected);
    return false;
  }

  // Songs and the end report wait for room.
  bool send_waiting(ScanUpdateMessage m) {
    if (updates_.send_blocking(std::move(m))) return true;
    folder_log()->warn("{}", kRecipientDisconnected);
    return false;
  }

  // A batch waits for room in the store first: the scan goes on only as far
  // ahead of the store as the room lets it.
  bool send_batch(std::vector<SongStored> songs) {
    StoreTicket room;
    if (job_.room) room = job_.room->take(songs.size());
    return send_waiting(update::InsertSongs{job_.id, std::move(songs), std::move(room)});
  }

  std::optional<ScanFailure> progress_point() {
    const std::uint64_t ms = elapsed_ms();
    const double secs = static_cast<double>(ms) / 1000.0;
    folder_log()->debug("scan in progress... {} {}/{} {} Song/s: {} per song: {}", job_.dir,
                        handled_, total_, format_duration_short(ms),
                        secs > 0 ? handled_ / secs : 0.0, format_duration_short(ms / handled_));
    if (!send_progress()) return ScanFailure{std::string(kRecipientDisconnected)};
    if (batch_.size() >= batch_size_) {
      std::vector<SongStored> full = std::exchange(batch_, {});
      batch_.reserve(batch_size_);
      if (!send_batch(std::move(full))) return ScanFailure{std::string(kRecipientDisconnected)};
      folder_log()->debug("unpaired media: {} sidecars: {}", pending_media_.size(),
                          pending_sidecars_.size());
    }
    return std::nullopt;
  }

  void add(SongStored song) {
    finish_scanned_song(song);
    batch_.push_back(std::move(song));
  }

  // Threads pay off only for files that are read: for the rest (sidecars, names
  // that are refused) handing the result over costs more than the work. So
  // there is a reading thread for every few files that will be read, up to
  // the number asked for.
  std::size_t reading_threads(const std::vector<fs::path>& files) const {
    const std::size_t wanted = job_.threads == 0 ? available_cores() : job_.threads;
    const bool zips = !std::holds_alternative<zip_strategy::Ignore>(job_.strategy);
    std::size_t read = 0;
    for (const auto& f : files) {
      const auto ext = f.extension();
      if (ext == ".mp3" || ext == ".mp4" || (zips && ext == ".zip")) ++read;
    }
    return std::clamp<std::size_t>(read / kReadFilesPerThread, 1, std::max<std::size_t>(wanted, 1));
  }

  // The part of a file's handling that needs no other file: the name, and the
  // reading of a media file or an archive. Runs on any of the reading threads.
  Prepared prepare(const fs::path& file) const {
    // The files read ahead are not read any more once the run is to end.
    if (stopping()) return prepared::Skip{};
    const std::string path = file.string();
    const std::string filename = file.filename().string();
    if (!text::is_valid_utf8(path) || !text::is_valid_utf8(filename)) {
      folder_log()->warn("invalid filename: {}", path);
      return prepared::Skip{};
    }
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) {
      folder_log()->warn("No extension: {}", filename);
      return prepared::Skip{};
    }
    const std::string stem = filename.substr(0, dot);
    const std::string ext = filename.substr(dot + 1);
    if (text::to_ascii_lower(ext) == "zip") {
      folder_log()->debug("zip file: {}", filename);
      if (std::holds_alternative<zip_strategy::Ignore>(job_.strategy)) return prepared::Skip{};
      auto r = process_zip_file(path, filename, stem, job_.strategy, job_.format,
                                job_.max_unpacked_bytes);
      if (auto* song = std::get_if<SongScanned>(&r))
        return prepared::Song{build_scanned_song(std::move(*song))};
      const ZipArchiveError& error = std::get<ZipArchiveError>(r);
      folder_log()->warn("Error processing zip: {} {}", filename, describe(error));
      // The host hears of a refused archive with the scan's end.
      if (auto why = refusal_text(error))
        return RefusedArchive{below_folder(file).string(), std::move(*why)};
      return prepared::Skip{};
    }
    auto parsed = parse_media_file_name(filename, stem, ext, job_.format);
    if (auto* err = std::get_if<MediaNameInfoError>(&parsed)) {
      if (is<media::Cdg>(err->media_type)) {
        folder_log()->debug("CDG: {} {}", filename, path);
        return prepared::Sidecar{path, filename, key_of(file, stem), err->media_type};
      }
      if (is<media::Ass>(err->media_type)) {
        folder_log()->warn("Ass sidecar not handled");
      } else {
        folder_log()->warn("Error parsing filename: {} {}", filename, err->message);
      }
      return prepared::Skip{};
    }
    return prepare_media(file, path, stem, std::move(std::get<MediaNameInfo>(parsed)));
  }

  // A file's path below the scanned folder (its name when the scan is of the file).
  fs::path below_folder(const fs::path& file) const {
    fs::path below = file.lexically_relative(job_.dir);
    return below.empty() || below == "." ? file.filename() : below;
  }

  static PairKey key_of(const fs::path& file, const std::string& stem) {
    return {file.parent_path().string(), stem};
  }

  static Prepared prepare_media(const fs::path& file, const std::string& path,
                                const std::string& stem, MediaNameInfo info) {
    const bool mp4 = is<media::Mp4>(info.media_type);
    auto read = read_media_file(path, mp4 ? MediaKind::mp4 : MediaKind::mp3);
    if (auto* e = std::get_if<MediaReadError>(&read)) {
      if (e->open_failed)
        folder_log()->warn("could not open file: {}", path);
      else
        folder_log()->warn("unable to hash file: {}", e->text);
      return prepared::Skip{};
    }
    MediaFacts& facts = std::get<MediaFacts>(read);
    SongScanned scanned = song_from_name_info(std::move(info));
    scanned.path = path;
    if (facts.tag) read_media_tags(scanned, *facts.tag);
    scanned.hash = std::move(facts.hash);
    folder_log()->debug("FT: {} {}  {}", scanned.artist, scanned.filename, scanned.hash);
    if (facts.seconds && *facts.seconds >= 1.0)
      scanned.duration = std::to_string(static_cast<std::uint64_t>(std::floor(*facts.seconds)));

    SongStored song = build_scanned_song(std::move(scanned));
    if (mp4) return prepared::Song{std::move(song)};
    return prepared::Mp3{std::move(song), key_of(file, stem)};
  }

  // The rest of a file's handling, in walk order: pairing and the batch.
  void handle(Prepared p) {
    if (auto* song = std::get_if<prepared::Song>(&p)) {
      add(std::move(song->song));
    } else if (auto* mp3 = std::get_if<prepared::Mp3>(&p)) {
      pair_media(std::move(mp3->song), std::move(mp3->key));
    } else if (auto* sidecar = std::get_if<prepared::Sidecar>(&p)) {
      insert_pending_sidecar(sidecar->path, sidecar->filename, std::move(sidecar->key),
                             sidecar->kind);
    } else if (auto* refused = std::get_if<RefusedArchive>(&p)) {
      refused_.push_back(std::move(*refused));
    }
  }

  void pair_media(SongStored song, PairKey key) {
    if (auto it = pending_sidecars_.find(key); it != pending_sidecars_.end()) {
      PendingSidecar sidecar = std::move(it->second);
      pending_sidecars_.erase(it);
      attach_to_pending_media(song, sidecar.path, std::nullopt, sidecar.kind);
      add(std::move(song));
      return;
    }
    pending_media_.insert_or_assign(std::move(key), std::move(song));
  }

  void insert_pending_sidecar(const std::string& path, const std::string& filename, PairKey key,
                              const MediaType& kind) {
    if (auto it = pending_media_.find(key); it != pending_media_.end()) {
      SongStored song = std::move(it->second);
      pending_media_.erase(it);
      attach_to_pending_media(song, path, filename, kind);
      add(std::move(song));
      return;
    }
    pending_sidecars_.insert_or_assign(std::move(key), PendingSidecar{path, kind});
  }

  const ScanJob& job_;
  UpdateSender& updates_;
  Clock::time_point start_ = Clock::now();
  std::uint32_t total_ = 0;
  std::uint32_t handled_ = 0;
  std::uint32_t batch_size_ = 127;
  std::vector<SongStored> batch_;
  std::map<PairKey, SongStored> pending_media_;
  std::map<PairKey, PendingSidecar> pending_sidecars_;
  std::vector<RefusedArchive> refused_;
};

}  // namespace

std::size_t available_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t batch_size(std::size_t files) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(files, UINT32_MAX));
  return std::clamp<std::uint32_t>(n / 100, 127, 337);
}

std::optional<ScanFailure> process_folder(const ScanJob& job, UpdateSender& updates) {
  return FolderRun(job, updates).run();
}

}  // namespace kovira::scanner
