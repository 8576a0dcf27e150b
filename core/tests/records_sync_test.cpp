// The reduction of the library sync listing to one record per song.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kovira/records/sync_song.hpp"
#include "records_test_support.hpp"

using namespace kovira;
using codec::debug;
using codec::to_json;
using SK = SongMediaKind;

namespace {

SyncSong sync(std::uint32_t id, std::string artist, std::string title, SK kind) {
  return SyncSong{id, std::move(title), std::move(artist), "h" + std::to_string(id), 100, "", kind};
}

// The ids kept, in the order returned.
std::vector<std::uint32_t> kept_ids(const std::vector<SyncSong>& songs) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : songs) ids.push_back(s.id);
  return ids;
}

}  // namespace

TEST(RecordsSync, OneRecordPerSongByKind) {
  struct Row {
    SK first;
    SK second;
    std::uint32_t kept;  // 1 or 2
  };
  const Row rows[] = {
      {SK::Mp3Cdg, SK::Mp4, 2},
      {SK::Mp4, SK::Mp3Cdg, 1},
      {SK::Mp4, SK::Mp4, 2},  // the last of the preferred kind wins
      {SK::ZipUnchecked, SK::Mp3Cdg, 2},
      {SK::Mp3Cdg, SK::ZipUnchecked, 1},
      {SK::Mp3Cdg, SK::Unsupported, 1},  // the first wins among equals
      {SK::ZipMp3Cdg, SK::Unsupported, 2},
      {SK::ZipMp3Lrc, SK::ZipMp3Ass, 1},
      {SK::Mp4, SK::ZipMp3Cdg, 1},
      {SK::ZipMp3Ass, SK::Mp4, 2},
      {SK::Stream, SK::Unknown, 1},
  };
  for (const auto& r : rows) {
    auto out =
        dedupe_sync_songs({sync(1, "Abba", "SOS", r.first), sync(2, "Abba", "SOS", r.second)});
    ASSERT_EQ(out.size(), 1u) << debug(r.first) << " then " << debug(r.second);
    EXPECT_EQ(out[0].id, r.kept) << debug(r.first) << " then " << debug(r.second);
  }
  // Another preferred kind.
  auto out =
      dedupe_sync_songs({sync(1, "A", "T", SK::Mp4), sync(2, "A", "T", SK::Mp3Cdg)}, SK::Mp3Cdg);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 2u);
}

TEST(RecordsSync, Keys) {
  EXPECT_TRUE(dedupe_sync_songs({}).empty());
  // Artist and title are compared apart: joined, both would read "A-B-C".
  auto pair = dedupe_sync_songs({sync(1, "A-B", "C", SK::Mp3Cdg), sync(2, "A", "B-C", SK::Mp3Cdg)});
  EXPECT_EQ(kept_ids(pair), (std::vector<std::uint32_t>{1, 2}));
  // Case matters.
  auto cased =
      dedupe_sync_songs({sync(1, "abba", "SOS", SK::Mp4), sync(2, "ABBA", "SOS", SK::Mp4)});
  EXPECT_EQ(cased.size(), 2u);
  // NUL characters are removed from what is sent, but the pair is compared as stored.
  auto nul = dedupe_sync_songs({sync(1, "Abba", std::string("S\0OS", 4), SK::Mp4),
                                sync(2, "Abba", "SOS", SK::Mp4),
                                sync(3, std::string("Ab\0ba", 5), "SOS", SK::Mp3Cdg)});
  ASSERT_EQ(nul.size(), 3u);
  for (const auto& s : nul) {
    EXPECT_EQ(s.title, "SOS");
    EXPECT_EQ(s.artist, "Abba");
  }
  // Several songs, each seen twice, keep the order in which they were first seen.
  std::vector<SyncSong> many;
  for (std::uint32_t i = 0; i < 50; ++i)
    many.push_back(sync(i, "Artist", "T" + std::to_string(i), SK::Mp3Cdg));
  for (std::uint32_t i = 0; i < 50; ++i)
    many.push_back(sync(100 + i, "Artist", "T" + std::to_string(i), SK::Mp4));
  auto reduced = dedupe_sync_songs(std::move(many));
  ASSERT_EQ(reduced.size(), 50u);
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(reduced[i].id, 100 + i);
}

TEST(RecordsSync, Forms) {
  SyncSong s{5, "SOS", "Abba", "ab12", 200, "", SK::Mp3Cdg};
  records_test::expect_trips<SyncSong>(
      {{s, R"({"local_id":5,"title":"SOS","artist":"Abba","hash":"ab12","duration":200,)"
           R"("local_tags":"","media_type":"mp3cdg"})"}},
      "SyncSong", true);
  EXPECT_EQ(debug(s),
            "SyncSong { id: 5, title: \"SOS\", artist: \"Abba\", hash: \"ab12\", "
            "duration: 200, tags: \"\", media_type: Mp3Cdg }");
}
