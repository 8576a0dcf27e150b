#include "kovira/records/sync_song.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(SyncSong,
              snake_case().key(&SyncSong::id, "local_id").key(&SyncSong::tags, "local_tags"), id,
              title, artist, hash, duration, tags, media_type)

namespace {

// The pair as it was stored, compared member by member so that "A-B" with "C"
// and "A" with "B-C" stay two songs.
using SongKey = std::pair<std::string, std::string>;

struct SongKeyHash {
  std::size_t operator()(const SongKey& k) const noexcept {
    const std::size_t a = std::hash<std::string>{}(k.first);
    const std::size_t b = std::hash<std::string>{}(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

bool is_zip_kind(SongMediaKind k) {
  return k == SongMediaKind::ZipUnchecked || k == SongMediaKind::ZipMp3Cdg ||
         k == SongMediaKind::ZipMp3Lrc || k == SongMediaKind::ZipMp3Ass;
}

void remove_nul(std::string& s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
}

}  // namespace

std::vector<SyncSong> dedupe_sync_songs(std::vector<SyncSong> songs,
                                        std::optional<SongMediaKind> preferred) {
  const SongMediaKind prefer = preferred.value_or(SongMediaKind::Mp4);
  std::unordered_map<SongKey, std::size_t, SongKeyHash> slots;
  slots.reserve(songs.size());
  // The songs kept are gathered at the front of the list itself, in their order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    SyncSong& song = songs[i];
    SongKey key{song.artist, song.title};
    remove_nul(song.title);
    remove_nul(song.artist);
    auto [it, fresh] = slots.try_emplace(std::move(key), kept);
    if (fresh) {
      if (kept != i) songs[kept] = std::move(song);
      ++kept;
      continue;
    }
    SyncSong& stored = songs[it->second];
    if (song.media_type == prefer ||
        (is_zip_kind(stored.media_type) && !is_zip_kind(song.media_type)))
      stored = std::move(song);
  }
  songs.erase(songs.begin() + static_cast<std::ptrdiff_t>(kept), songs.end());
  return songs;
}

}  // namespace kovira
