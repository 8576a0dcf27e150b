// Writing the library reply of 100,000 stored songs with their media, and
// reading it back, beside the same data built and dumped with nlohmann-json.
// After the runs it prints the ratio of the reference's time to ours. A second
// pair reads a 10 MB array of numbers both as a held value and with the pull
// reader, which builds nothing, and prints how far the held form lags and what
// memory it takes.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <malloc.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/json/source.hpp"
#include "kovira/records/song_stored.hpp"

namespace {

using kovira::SongMedia;
using kovira::SongStored;

// Sets the size of the library, the item counts of the write and read runs, and the count that
// BM_Read_Kovira checks its records against.
constexpr std::size_t kSongs = 100'000;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The main function makes that first call, which keeps the generation out of the timed loops.
const std::vector<SongStored>& library() {
  static const std::vector<SongStored> songs = [] {
    std::vector<SongStored> out;
    out.reserve(kSongs);
    for (std::size_t i = 0; i < kSongs; ++i) {
      const std::string n = std::to_string(i);
      SongStored s;
      s.id = static_cast<std::uint32_t>(i + 1);
      // The quotes here, and the backslashes in the path below, make both writers escape
      // characters instead of copying the text straight through.
      s.artist_name = "Artist \"" + n + "\"";
      s.title = "Title of song " + n;
      s.title_norm = "title of song " + n;
      s.alt_title = i % 7 == 0 ? "Alt " + n : "";
      SongMedia m;
      m.id = static_cast<std::uint32_t>(i + 1);
      // Twenty songs share a disc folder: song 45 lands in "Disc 2", since 45 / 20 is 2.
      m.path = "C:\\Karaoke\\Disc " + std::to_string(i / 20) + "\\" + s.artist_name + " - " +
               s.title + ".zip";
      m.filename = s.artist_name + " - " + s.title + ".zip";
      // Pads the number to 64 characters: song 123 gets 61 times 'a' and then "123". The index has
      // at most five digits, so the subtraction can't wrap, and no two songs share a hash.
      m.hash = std::string(64 - n.size(), 'a') + n;
      // Two songs in three leave the gain and peak unset, so that both the text and the null form
      // of an optional are written and read.
      if (i % 3 == 0) m.replay_gain = "-6.20 dB";
      if (i % 3 == 0) m.replay_peak = "0.988";
      m.duration = static_cast<std::uint32_t>(120 + i % 240);
      m.media_type = i % 2 ? kovira::MediaType(kovira::media::ZipMp3Cdg{})
                           : kovira::MediaType(kovira::media::Mp4{});
      m.song_id = i + 1;
      if (i % 2) m.sidecar_media_type = kovira::media::Cdg{};
      s.media = std::move(m);
      // An engaged but empty list, which is written as [] and not as null. Every eleventh song,
      // from the first on, then gets one entry.
      s.annotations = std::vector<std::string>{};
      if (i % 11 == 0) s.annotations->push_back("missing duration");
      out.push_back(std::move(s));
    }
    return out;
  }();
  return songs;
}

// The reply payload as the library query answers it.
std::string write_reply(const std::vector<SongStored>& songs) {
  std::string out;
  // Reserves 64 MiB (67,108,864 bytes) up front, so a reply that fits doesn't spend time on
  // regrowing and copying the string.
  out.reserve(64 << 20);
  kovira::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("STORED_SONGS");
  w.key("payload");
  kovira::codec::write(w, songs);
  w.end_object();
  return out;
}

// An unset optional becomes an explicit null, so its key still appears in the object.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Takes the kind's JSON from the codec and parses it, so the reference needs no spelling of its
// own for the kinds.
nlohmann::ordered_json media_kind(const kovira::MediaType& t) {
  return nlohmann::ordered_json::parse(kovira::codec::to_json(t));
}

// The same object built member by member, in the same key order.
nlohmann::ordered_json build_reference(const std::vector<SongStored>& songs) {
  // The media kinds' texts, looked up rather than written per record.
  static const std::map<std::size_t, nlohmann::ordered_json> kinds = [] {
    // Keyed by the variant's index. The lookups below use at(), which throws for an index not
    // entered here, so a kind newly used in library() needs its entry too.
    std::map<std::size_t, nlohmann::ordered_json> k;
    k[kovira::MediaType(kovira::media::Mp4{}).index()] = media_kind(kovira::media::Mp4{});
    k[kovira::MediaType(kovira::media::ZipMp3Cdg{}).index()] =
        media_kind(kovira::media::ZipMp3Cdg{});
    k[kovira::MediaType(kovira::media::Cdg{}).index()] = media_kind(kovira::media::Cdg{});
    return k;
  }();
  // Starts as an array explicitly, because a default value is null and an empty song list would
  // then be dumped as null rather than [].
  nlohmann::ordered_json payload = nlohmann::ordered_json::array();
  for (const auto& s : songs) {
    // ordered_json keeps keys in the order of insertion. The assignments below must therefore
    // follow the codec's key order, or the byte comparison in main fails.
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["artistName"] = s.artist_name;
    j["title"] = s.title;
    j["album"] = s.album;
    j["year"] = s.year;
    j["track"] = s.track;
    j["genre"] = s.genre;
    j["altTitle"] = s.alt_title;
    j["altArtist"] = s.alt_artist;
    j["artistNorm"] = s.artist_norm;
    j["titleNorm"] = s.title_norm;
    if (s.media) {
      const SongMedia& m = *s.media;
      nlohmann::ordered_json mj;
      mj["id"] = m.id;
      mj["path"] = m.path;
      mj["filename"] = m.filename;
      mj["hash"] = m.hash;
      mj["replayGain"] = opt_text(m.replay_gain);
      mj["replayPeak"] = opt_text(m.replay_peak);
      mj["duration"] = m.duration;
      mj["mediaType"] = kinds.at(m.media_type.index());
      mj["songId"] = m.song_id;
      mj["karaokeBrand"] = opt_text(m.karaoke_brand);
      mj["karaokeId"] = opt_text(m.karaoke_id);
      mj["mediaLocationType"] = opt_text(m.media_location_type);
      mj["mediaLocation"] = opt_text(m.media_location);
      mj["sidecarPath"] = opt_text(m.sidecar_path);
      mj["sidecarFilename"] = opt_text(m.sidecar_filename);
      mj["sidecarMediaType"] = m.sidecar_media_type ? kinds.at(m.sidecar_media_type->index())
                                                    : nlohmann::ordered_json(nullptr);
      j["media"] = std::move(mj);
    } else {
      j["media"] = nullptr;
    }
    j["annotations"] =
        s.annotations ? nlohmann::ordered_json(*s.annotations) : nlohmann::ordered_json(nullptr);
    payload.push_back(std::move(j));
  }
  nlohmann::ordered_json reply;
  reply["type"] = "STORED_SONGS";
  // Moved, since a copy would duplicate the whole tree inside the timed region.
  reply["payload"] = std::move(payload);
  return reply;
}

// Written once and shared by the check in main and both read benchmarks, so they all work on
// identical bytes.
const std::string& reply_text() {
  static const std::string text = write_reply(library());
  return text;
}

void BM_Write_Kovira(benchmark::State& state) {
  const auto& songs = library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write_reply(songs);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * songs.size()));
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const auto& songs = library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Times building the tree as well as dumping it, since our writer also starts from the
    // records.
    std::string out = build_reference(songs).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * songs.size()));
}

// The reply's payload read back into records.
void BM_Read_Kovira(benchmark::State& state) {
  const std::string& text = reply_text();
  // The first '[' opens the payload, because only the "type" member comes before it and that holds
  // no bracket.
  const std::size_t at = text.find('[');
  // Leaves out the reply's closing brace. With an empty payload the text has 36 characters and '['
  // is at 33, so the length is 36 - 33 - 1 = 2, which gives "[]".
  const std::string_view payload(text.data() + at, text.size() - at - 1);
  for (auto _ : state) {
    auto songs = kovira::codec::read_json<std::vector<SongStored>>(payload);
    if (!songs || songs->size() != kSongs) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(songs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

// The reference parses the text into its own tree only.
void BM_Read_Nlohmann(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto tree = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

// About 10 MB of integers, negative numbers and decimals, as a JSON array.
const std::string& numbers_text() {
  static const std::string text = [] {
    std::string out = "[";
    // The size is tested before each number is added, so the text ends just past 10,000,000 bytes.
    for (std::size_t i = 0; out.size() < 10'000'000; ++i) {
      if (i) out.push_back(',');
      // The kinds take turns, so the text begins 0,-1,2.25,23757,-4,5.25. At i = 65,536 the second
      // case yields "-0", which is still a valid JSON number.
      switch (i % 3) {
        case 0:
          out += std::to_string(i * 7919 % 1'000'003);
          break;
        case 1:
          out += "-" + std::to_string(i % 65'536);
          break;
        default:
          out += std::to_string(i % 1000) + ".25";
      }
    }
    out.push_back(']');
    return out;
  }();
  return text;
}

void BM_Numbers_Held(benchmark::State& state) {
  const std::string& text = numbers_text();
  for (auto _ : state) {
    // The held value is destroyed at the end of each pass, so the time covers building and freeing
    // it.
    auto held = kovira::json::parse(text);
    if (!held) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same text walked number by number with the pull reader.
void BM_Numbers_Pull(benchmark::State& state) {
  const std::string& text = numbers_text();
  for (auto _ : state) {
    kovira::json::TextSource src(text);
    double sum = 0;
    bool ok = static_cast<bool>(src.begin_array());
    while (ok) {
      auto more = src.next_element();
      // Two outcomes end the walk: an empty result is a read error, while a result holding false
      // is the normal end of the array. Only the first leaves ok false.
      if (!more || !*more) {
        ok = static_cast<bool>(more);
        break;
      }
      auto n = src.read_number();
      if (!n) {
        ok = false;
        break;
      }
      // The type tells which member holds the number. Summing them gives the loop a result that
      // the compiler must keep.
      sum += n->type == kovira::json::Number::Type::Float ? n->real
             : n->type == kovira::json::Number::Type::Int ? static_cast<double>(n->sint)
                                                          : static_cast<double>(n->uint);
    }
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Bytes the allocator hands out at this moment.
std::size_t heap_in_use() {
  // glibc counts large blocks that it maps directly in hblkhd and not in uordblks, so a big array
  // would be missed without the sum.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The function names become the benchmark names that main looks up as strings, so renaming one
// means changing it there too.
BENCHMARK(BM_Write_Kovira)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Kovira)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Numbers_Held)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Numbers_Pull)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv, so whatever is left after the program name is
  // reported as unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both sides must write the same text, or the comparison means nothing.
  if (build_reference(library()).dump() != reply_text()) {
    std::fprintf(stderr, "the reference's text differs from ours\n");
    return 1;
  }
  std::printf("reply of %zu songs: %zu bytes\n", kSongs, reply_text().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times of 50 ms for ours and 200 ms for theirs print 4.00. A benchmark that was filtered out or
  // failed has 0 seconds, and then no line is printed, which also avoids dividing by zero.
  auto ratio = [&](const char* ours, const char* theirs) {
    const double a = reporter.seconds(ours), b = reporter.seconds(theirs);
    if (a <= 0 || b <= 0) return;
    std::printf("%s is %.2f times as fast as %s\n", ours, b / a, theirs);
  };
  ratio("BM_Write_Kovira", "BM_Write_Nlohmann");
  ratio("BM_Read_Kovira", "BM_Read_Nlohmann");
  // This ratio runs the other way: held over pull, so a larger number means a slower held form.
  const double held = reporter.seconds("BM_Numbers_Held"), pull = reporter.seconds("BM_Numbers_Pull");
  if (held > 0 && pull > 0)
    std::printf("the held value of %zu bytes of numbers takes %.2f times the pull reader's time\n",
                numbers_text().size(), held / pull);
  {
    const std::size_t before = heap_in_use();
    auto value = kovira::json::parse(numbers_text());
    // Must be read while the value is still alive, since the difference from the earlier reading
    // is what it occupies.
    const std::size_t after = heap_in_use();
    std::printf("held value: %zu elements, %zu bytes each, %.1f MB in use for %.1f MB of text\n",
                value ? value->array().size() : 0, sizeof(kovira::json::Value),
                static_cast<double>(after - before) / 1e6,
                static_cast<double>(numbers_text().size()) / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
