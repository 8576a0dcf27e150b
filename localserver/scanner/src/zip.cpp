/*
 * Turns a zip archive into a scanned song, following the chosen strategy. process_zip_file either
 * takes everything from the archive's name or unpacks it to a temporary folder, finds the media
 * inside and reads its tags, hash and length. Either way the song's filename and path are those of
 * the archive, since the unpacked files do not outlive the call. Failures come back as a
 * ZipArchiveError, which describe renders for logs and refusal_text words as a plain message.
 */
#include "kovira/scanner/zip.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "kovira/log.hpp"
#include "kovira/scanner/media_file.hpp"
#include "kovira/scanner/media_name.hpp"
#include "kovira/scanner/media_tags.hpp"
#include "kovira/scanner/unpack.hpp"

namespace kovira::scanner {

namespace {

const std::shared_ptr<spdlog::logger>& zip_log() {
  static const auto log = kovira::log::target("kovira::scanner::zip");
  return log;
}

std::string quoted(const std::string& s) {
  return codec::debug(s);
}

// The song's artist and title come from the archive's name, else from the name
// of the media file inside it.
std::optional<MediaNameInfo> name_of(const std::string& filename, const std::string& stem,
                                     const InnerMedia& inner, MediaNameFormat format) {
  auto outer = parse_media_file_name(filename, stem, "zip", format);
  if (auto* info = std::get_if<MediaNameInfo>(&outer)) return std::move(*info);
  const std::string inner_name = inner.path.filename().string();
  const std::string inner_ext = inner.path.extension().string();
  auto parsed = parse_media_file_name(inner_name, inner.path.stem().string(),
                                      inner_ext.empty() ? inner_ext : inner_ext.substr(1), format);
  if (auto* info = std::get_if<MediaNameInfo>(&parsed)) {
    // The inner name was parsed as a plain media file, so type and filename are set back to
    // describe the archive the song belongs to.
    info->media_type = media::ZipUnchecked{};
    info->filename = filename;
    return std::move(*info);
  }
  zip_log()->warn("Error parsing filename: {} {}", filename,
                  codec::debug(std::get<MediaNameInfoError>(outer)));
  return std::nullopt;
}

std::variant<SongScanned, ZipArchiveError> unpack_and_read(const std::string& path,
                                                           const std::string& filename,
                                                           const std::string& stem,
                                                           MediaNameFormat format,
                                                           std::uint64_t max_unpacked_bytes) {
  auto unpacked = unpack_zip(path, max_unpacked_bytes);
  if (auto* f = std::get_if<UnpackFailure>(&unpacked)) {
    switch (f->kind) {
      case UnpackFailure::Kind::io:
        return zip_error::IoError{f->text};
      case UnpackFailure::Kind::access:
        return zip_error::AccessError{f->text};
      case UnpackFailure::Kind::zip:
        // Leaves the switch for the shared return below, which also covers any kind value not
        // named here.
        break;
    }
    return zip_error::ZipError{f->text};
  }
  // Only a reference: unpacked owns the folder, which is deleted when this function returns.
  // Everything that opens inner->path has to happen before then.
  const TempFolder& folder = std::get<TempFolder>(unpacked);
  zip_log()->debug("Extracted archive to: {}", folder.path().string());
  // What was unpacked is read before the folder goes.
  const auto inner = find_inner_media(folder.path());
  // An archive that unpacks well but holds no MP3 and CD+G pair and no MP4 ends here.
  if (!inner) return zip_error::InvalidStrategy{};
  auto info = name_of(filename, stem, *inner, format);
  if (!info) return zip_error::ParseError{};
  auto facts = read_media_file(inner->path.string(), inner->kind);
  if (auto* e = std::get_if<MediaReadError>(&facts))
    return zip_error::ZipError{"cannot read " + inner->path.filename().string() + ": " + e->text};
  auto& f = std::get<MediaFacts>(facts);
  SongScanned song = song_from_name_info(std::move(*info));
  // The song must point at the archive and not at the temporary file, whose path is gone after the
  // return.
  song.filename = filename;
  song.path = path;
  // Runs after the song has been filled from the name, because it works on that same song.
  if (f.tag) read_media_tags(song, *f.tag);
  song.hash = std::move(f.hash);
  // Whole seconds, rounded down: 215.9 becomes "215". With no known length, or less than one
  // second, the duration stays as song_from_name_info left it.
  if (f.seconds && *f.seconds >= 1.0)
    song.duration = std::to_string(static_cast<std::uint64_t>(std::floor(*f.seconds)));
  return song;
}

}  // namespace

std::string describe(const ZipArchiveError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, zip_error::ZipError>)
          return "ZipError(" + quoted(v.text) + ")";
        if constexpr (std::is_same_v<T, zip_error::IoError>)
          return "IoError(" + quoted(v.text) + ")";
        if constexpr (std::is_same_v<T, zip_error::AccessError>)
          return "AccessError(" + quoted(v.text) + ")";
        if constexpr (std::is_same_v<T, zip_error::ParseError>) return "ParseError";
        if constexpr (std::is_same_v<T, zip_error::InvalidStrategy>) return "InvalidStrategy";
      },
      e);
}

// Gives a message for archives that could not be opened, unpacked or read. ParseError and
// InvalidStrategy give nothing, so a caller has to handle an empty result.
std::optional<std::string> refusal_text(const ZipArchiveError& e) {
  if (auto* z = std::get_if<zip_error::ZipError>(&e)) return z->text;
  if (auto* io = std::get_if<zip_error::IoError>(&e)) return "cannot open the archive: " + io->text;
  if (auto* a = std::get_if<zip_error::AccessError>(&e))
    return "cannot make a temporary folder: " + a->text;
  return std::nullopt;
}

std::string describe(const ZipFileStrategy& s) {
  // Looked up by the variant's index, so the names must stay in the order of the alternatives in
  // ZipFileStrategy. A new or moved alternative needs the same change here, or the log names the
  // wrong strategy.
  static constexpr const char* kNames[] = {"Ignore",
                                           "ParseFilenameOnly",
                                           "UnzipToTempDir",
                                           "UnzipSameDirLeaveZip",
                                           "UnzipSameDirDeleteZip",
                                           "UnzipToNewDir",
                                           "UnzipToNewDirDeleteZip"};
  std::string out = kNames[s.index()];
  if (auto* d = std::get_if<zip_strategy::UnzipToNewDir>(&s)) out += "(" + quoted(d->value) + ")";
  if (auto* d = std::get_if<zip_strategy::UnzipToNewDirDeleteZip>(&s))
    out += "(" + quoted(d->value) + ")";
  return out;
}

// Ignore is answered with InvalidStrategy before the archive is touched. ParseFilenameOnly never
// opens the archive either, so max_unpacked_bytes matters only to the unpacking strategies, and a
// song made from the name alone gets no tags or duration here.
std::variant<SongScanned, ZipArchiveError> process_zip_file(
    const std::string& path, const std::string& filename, const std::string& stem,
    const ZipFileStrategy& strategy, MediaNameFormat format, std::uint64_t max_unpacked_bytes) {
  zip_log()->debug("processing zip file: {} strategy: {}", path, describe(strategy));
  if (std::holds_alternative<zip_strategy::Ignore>(strategy)) return zip_error::InvalidStrategy{};
  if (!std::holds_alternative<zip_strategy::ParseFilenameOnly>(strategy)) {
    // Every unpacking strategy works in a temporary folder: the distinctions
    // between them (where to unpack, whether to delete the archive) are not used.
    return unpack_and_read(path, filename, stem, format, max_unpacked_bytes);
  }
  auto parsed = parse_media_file_name(path, stem, "zip", format);
  if (auto* err = std::get_if<MediaNameInfoError>(&parsed)) {
    zip_log()->warn("Error parsing filename: {} {}", path, codec::debug(*err));
    return zip_error::ParseError{};
  }
  SongScanned song = song_from_name_info(std::move(std::get<MediaNameInfo>(parsed)));
  song.filename = filename;
  song.path = path;
  // Both parts are required because the hash below is built from them.
  if (song.artist.empty() || song.title.empty()) return zip_error::ParseError{};
  // Stands in for a content hash, as the file is not read: artist "A" and title "B" give
  // "ZIP-A-B". Two archives with the same artist and title therefore share one hash, whatever they
  // contain.
  song.hash = "ZIP-" + song.artist + "-" + song.title;
  return song;
}

}  // namespace kovira::scanner
