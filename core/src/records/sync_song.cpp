#include "kovira/records/sync_song.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(SyncSong,
              snake_case().key(&SyncSong::id, "local_id").key(&SyncSong::tags, "local_tags"), id,
              title, artist, hash, duration, tags, media_type)

namespace {

// The pair as it was stored, compared member by member so that "A-B" with "C"
// and "A" with "B-C" stay two songs. It views the record's own texts.
using SongKey = std::pair<std::string_view, std::string_view>;

struct SongKeyHash {
  std::size_t operator()(const SongKey& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.first);
    const std::size_t b = std::hash<std::string_view>{}(k.second);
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
  // The place in the list of the record each pair keeps, in the order in which the
  // pairs were first seen. Nothing moves until every pair is known, so the keys
  // can view the records' texts instead of copying them.
  std::vector<std::size_t> kept;
  kept.reserve(songs.size());
  {
    boost::unordered_flat_map<SongKey, std::size_t, SongKeyHash> slots;
    slots.reserve(songs.size());
    for (std::size_t i = 0; i < songs.size(); ++i) {
      const SyncSong& song = songs[i];
      auto [it, fresh] = slots.try_emplace(SongKey{song.artist, song.title}, kept.size());
      if (fresh) {
        kept.push_back(i);
        continue;
      }
      std::size_t& slot = kept[it->second];
      const SyncSong& stored = songs[slot];
      if (song.media_type == prefer ||
          (is_zip_kind(stored.media_type) && !is_zip_kind(song.media_type)))
        slot = i;
    }
  }
  // Gathered at the front of the list itself: the k-th kept record lies at k or
  // later, never at a place already filled.
  for (std::size_t k = 0; k < kept.size(); ++k) {
    SyncSong& song = songs[k];
    if (kept[k] != k) song = std::move(songs[kept[k]]);
    remove_nul(song.title);
    remove_nul(song.artist);
  }
  songs.erase(songs.begin() + static_cast<std::ptrdiff_t>(kept.size()), songs.end());
  return songs;
}

}  // namespace kovira
