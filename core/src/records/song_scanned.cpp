/*
 * Turns what a scan learns about a media file into a SongStored and notes what is wrong with it.
 * Data runs from song_from_name_info through build_scanned_song to finish_scanned_song, which
 * fills empty names and then validates. A sidecar has to be attached before finishing, because
 * validation looks for it. Records built directly by build_song_record go through the same checks,
 * which end in validate_song_parts.
 */
#include "kovira/records/song_scanned.hpp"

#include <cstdint>

namespace kovira {

// Appends to out in the form "SongScanned { artist: ..., title: ... }", leaving the text already
// there in place.
void kovira_diag(std::string& out, const SongScanned& s) {
  out.append("SongScanned { ");
  bool first = true;
  // Generic, so that each member's own type picks its codec::diag overload; the shared flag keeps
  // a comma from preceding the first member.
  const auto member = [&](const char* name, const auto& value) {
    if (!first) out.append(", ");
    first = false;
    out.append(name);
    out.append(": ");
    codec::diag(out, value);
  };
  member("artist", s.artist);
  member("title", s.title);
  member("album", s.album);
  member("year", s.year);
  member("track", s.track);
  member("genre", s.genre);
  member("path", s.path);
  member("filename", s.filename);
  member("hash", s.hash);
  member("replay_gain", s.replay_gain);
  member("replay_peak", s.replay_peak);
  member("duration", s.duration);
  member("media_type", s.media_type);
  member("title_artist", s.title_artist);
  member("title_title", s.title_title);
  out.append(" }");
}

}  // namespace kovira

namespace kovira {
namespace {

// An unsigned 32-bit decimal number with an optional leading plus sign; 0 for
// anything else.
std::uint32_t seconds_from_text(std::string_view text) {
  // Only one sign is dropped: "+215" gives 215, while "++215" meets a non-digit and gives 0.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap. "4294967296" gives 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// The type is set to Other explicitly, so media without a known type does not depend on what value
// initialisation picks.
SongMedia default_media() {
  SongMedia m{};
  m.media_type = media::Other{};
  return m;
}

}  // namespace

SongScanned song_from_name_info(MediaNameInfo info) {
  SongScanned s;
  s.media_type = std::move(info.media_type);
  // A missing artist or title becomes empty text, which finish_scanned_song later takes as the
  // sign to look for a substitute.
  s.artist = std::move(info.artist).value_or(std::string());
  s.title = std::move(info.title).value_or(std::string());
  s.filename = std::move(info.filename);
  return s;
}

SongStored build_scanned_song(SongScanned s) {
  SongMedia m = default_media();
  m.media_type = std::move(s.media_type);
  m.path = std::move(s.path);
  m.filename = std::move(s.filename);
  m.hash = std::move(s.hash);
  m.replay_gain = std::move(s.replay_gain);
  m.replay_peak = std::move(s.replay_peak);
  // Text that is not a whole number, such as "215.4", becomes 0, and validation then reports the
  // duration as missing.
  m.duration = seconds_from_text(s.duration);

  SongStored song{};
  song.artist_name = std::move(s.artist);
  song.title = std::move(s.title);
  song.album = std::move(s.album);
  song.year = std::move(s.year);
  song.track = std::move(s.track);
  song.genre = std::move(s.genre);
  // The texts cross over by name: title_title feeds alt_title and title_artist feeds alt_artist.
  song.alt_title = std::move(s.title_title).value_or(std::string());
  song.alt_artist = std::move(s.title_artist).value_or(std::string());
  song.media = std::move(m);
  return song;
}

void attach_to_pending_media(SongStored& song, std::string sidecar_path,
                             std::optional<std::string> sidecar_filename, MediaType sidecar_type) {
  // A sidecar may arrive before its main file; the song then gets placeholder media of type Other.
  // Existing media keeps its own fields, and only the sidecar fields are replaced.
  if (!song.media) song.media = default_media();
  song.media->sidecar_path = std::move(sidecar_path);
  song.media->sidecar_filename = std::move(sidecar_filename);
  song.media->sidecar_media_type = std::move(sidecar_type);
}

void finish_scanned_song(SongStored& song) {
  // The alternative title comes first, then the media file name. With neither, the title stays
  // empty and is reported below.
  if (song.title.empty()) {
    if (!song.alt_title.empty())
      song.title = song.alt_title;
    else if (song.media)
      song.title = song.media->filename;
  }
  if (song.artist_name.empty()) {
    if (!song.alt_artist.empty())
      song.artist_name = song.alt_artist;
    else if (song.media)
      song.artist_name = song.media->filename;
  }
  // Validation must follow the substitutions, or names that were just filled in would be reported
  // as missing.
  auto messages = validate_song_record(song);
  // With no messages, annotations already on the song are kept; build_song_record assigns the
  // result in either case.
  if (!messages.empty()) song.annotations = std::move(messages);
}

std::vector<std::string> validate_song_record(const SongStored& song) {
  SongCheckParts parts{std::nullopt, song.artist_name, song.title, song.alt_artist};
  if (song.media) {
    // Only the facts the checks need are passed on, so callers without a full SongStored can use
    // validate_song_parts directly.
    parts.media = SongCheckParts::Media{is<media::Mp3>(song.media->media_type),
                                        song.media->sidecar_path.has_value(),
                                        song.media->duration};
  }
  return validate_song_parts(parts);
}

std::vector<std::string> validate_song_parts(const SongCheckParts& song) {
  std::vector<std::string> out;
  if (!song.media) {
    out.emplace_back(kMissingMedia);
  } else {
    // Only an mp3 needs a sidecar. An mp3 with no sidecar and duration 0 gets both messages.
    if (song.media->mp3 && !song.media->has_sidecar) out.emplace_back(kMissingSidecar);
    if (song.media->duration == 0) out.emplace_back(kMissingDuration);
  }
  if (song.artist_name.empty()) out.emplace_back(kMissingArtist);
  if (song.title.empty()) out.emplace_back(kMissingTitle);
  // Markers are stripped from both sides, so "ABBA Karaoke" agrees with "ABBA". Letter case still
  // counts, and an empty alternative artist is not compared.
  if (!song.alt_artist.empty() &&
      strip_karaoke_markers(song.alt_artist) != strip_karaoke_markers(song.artist_name))
    out.emplace_back(kAltArtistMismatch);
  return out;
}

SongStored build_song_record(std::uint32_t id, std::string title, std::string title_norm,
                             std::string artist_name, SongMedia media,
                             std::optional<std::string> alt_title,
                             std::optional<std::string> alt_artist) {
  SongStored song{};
  song.id = id;
  song.title = std::move(title);
  song.title_norm = std::move(title_norm);
  song.artist_name = std::move(artist_name);
  song.media = std::move(media);
  song.alt_title = std::move(alt_title).value_or(std::string());
  song.alt_artist = std::move(alt_artist).value_or(std::string());
  // Has to come last, since it reads the media, names and alternative artist set above.
  song.annotations = validate_song_record(song);
  return song;
}

}  // namespace kovira
