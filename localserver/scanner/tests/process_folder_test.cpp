#include "kovira/scanner/process_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "kovira/scanner/walk.hpp"
#include "kovira/time_zone.hpp"

#include "fixtures.hpp"
#include "report_wait.hpp"

using namespace kovira;
using namespace kovira::scanner;
using namespace kovira::scanner::fixtures;

namespace {

// As the programs do at the start of main, before any thread exists.
[[maybe_unused]] const bool kTimeZoneNamed = (name_time_zone(), true);

struct ScanRun {
  std::optional<ScanFailure> result;
  std::vector<ScanUpdateMessage> updates;

  std::vector<SongStored> songs() const {
    std::vector<SongStored> out;
    for (const auto& u : updates)
      if (auto* b = std::get_if<update::InsertSongs>(&u))
        out.insert(out.end(), b->songs.begin(), b->songs.end());
    return out;
  }
  std::vector<SongStored> all;  // every stored song, filled once the run is over
  const SongStored* song(const std::string& filename) const {
    for (const auto& s : all)
      if (s.media && s.media->filename == filename) return &s;
    return nullptr;
  }
  // "I0" for progress with its processed count, "S2" for a batch of two songs,
  // "C" for the end report.
  std::string shape() const {
    std::string out;
    for (const auto& u : updates) {
      if (auto* i = std::get_if<update::Info>(&u))
        out += "I" + std::to_string(i->info.processed) + " ";
      if (auto* b = std::get_if<update::InsertSongs>(&u))
        out += "S" + std::to_string(b->songs.size()) + " ";
      if (std::holds_alternative<update::Complete>(u)) out += "C ";
    }
    return out;
  }
  const ScanComplete& complete() const { return std::get<update::Complete>(updates.back()).report; }
};

// After a wait for the reports of a job on its own thread: a job that has not
// finished is stopped, so that a wait that gave up does not leave the thread's join
// waiting in its turn.
void stop_unless_finished(ScanJob& job, runtime::Receiver<ScanUpdateMessage>& rx) {
  if (rx.finished()) return;
  job.cancel->store(true);
  rx.close();
}

ScanRun scan(const fs::path& dir, ZipFileStrategy strategy = zip_strategy::Ignore{},
             bool cancelled = false, std::size_t threads = 0, bool stopping = false,
             std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes) {
  auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(10000);
  ScanJob job;
  job.dir = dir.string();
  job.id = 42;
  job.requested_at = 1000;
  job.strategy = std::move(strategy);
  job.cancel->store(cancelled);
  if (stopping) job.stop = std::make_shared<std::atomic<bool>>(true);
  job.threads = threads;
  job.max_unpacked_bytes = max_unpacked_bytes;
  ScanRun run;
  run.result = process_folder(job, tx);
  tx = UpdateSender();
  while (auto m = rx.receive_blocking()) run.updates.push_back(std::move(*m));
  run.all = run.songs();
  return run;
}

Bytes tagged_mp3(int frames) {
  return [&] {
    Bytes b = id3_tag("Tag Artist", "Tag Title");
    append(b, mp3_cbr(frames));
    return b;
  }();
}

std::string digest_after(const Bytes& b, std::size_t from) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(b.data() + from, b.size() - from, md);
  std::string out;
  char two[3];
  for (unsigned char c : md) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

}  // namespace

TEST(ProcessFolder, PairsMediaWithSidecarsByFolderAndStemInAnyCase) {
  TempDir lib;
  const Bytes audio = mp3_cbr(200);  // 5.2 s
  write_file(lib / "A - One.mp3", audio);
  write_file(lib / "A - One.cdg", cdg());
  write_file(lib / "up/B - Two.CDG", cdg());  // the sidecar first, upper case
  write_file(lib / "up/B - Two.MP3", audio);
  write_file(lib / "x/C - Three.mp3", audio);  // its sidecar lives elsewhere
  write_file(lib / "y/C - Three.cdg", cdg());
  write_file(lib / "D - Four.mp4", mp4_file(1000, 61500, true));
  write_file(lib / "E - Five.lrc", Bytes(10, 'l'));
  write_file(lib / "F - Six.ass", Bytes(10, 'a'));
  write_file(lib / "NoExtension", Bytes(10, 0));
  write_file(lib / "Song.mp3", audio);  // no dash: not a song name

  const ScanRun run = scan(lib.path());
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.shape(), "I0 S3 C ");
  EXPECT_EQ(run.complete().total, 11u);
  EXPECT_EQ(run.complete().processed, 11u);
  EXPECT_EQ(run.complete().id, 42u);
  EXPECT_FALSE(run.complete().error);

  struct Want {
    const char* filename;
    const char* artist;
    const char* title;
    std::uint32_t duration;
    std::optional<std::string> sidecar;
    std::optional<std::string> sidecar_filename;
  };
  const std::vector<Want> wants = {
      {"A - One.mp3", "A", "One", 5, (lib / "A - One.cdg").string(), "A - One.cdg"},
      // Met first, the sidecar's file name is not kept.
      {"B - Two.MP3", "B", "Two", 5, (lib / "up/B - Two.CDG").string(), std::nullopt},
      {"D - Four.mp4", "D", "Four", 61, std::nullopt, std::nullopt},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.filename);
    const SongStored* s = run.song(w.filename);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->artist_name, w.artist);
    EXPECT_EQ(s->title, w.title);
    EXPECT_EQ(s->media->duration, w.duration);
    EXPECT_EQ(s->media->sidecar_path, w.sidecar);
    EXPECT_EQ(s->media->sidecar_filename, w.sidecar_filename);
    EXPECT_EQ(s->media->hash.size(), 64u);
  }
  EXPECT_EQ(run.song("C - Three.mp3"), nullptr);
  EXPECT_TRUE(is<media::Mp3>(run.song("A - One.mp3")->media->media_type));
  EXPECT_TRUE(is<media::Cdg>(*run.song("A - One.mp3")->media->sidecar_media_type));
  EXPECT_TRUE(is<media::Mp4>(run.song("D - Four.mp4")->media->media_type));
}

TEST(ProcessFolder, TagsOverrideTheFileName) {
  TempDir lib;
  const Bytes bytes = tagged_mp3(100);
  write_file(lib / "Name - Song.mp3", bytes);
  write_file(lib / "Name - Song.cdg", cdg());
  const ScanRun run = scan(lib.path());
  const SongStored* s = run.song("Name - Song.mp3");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->artist_name, "Tag Artist");
  EXPECT_EQ(s->title, "Tag Title");
  EXPECT_EQ(s->media->hash, digest_after(bytes, id3_tag("Tag Artist", "Tag Title").size()));
}

// A name that is not strict UTF-8 is refused at the walk: stored, it would break
// every later listing of the library.
TEST(ProcessFolder, RefusesFileNamesThatAreNotUtf8) {
  TempDir lib;
  const Bytes video = mp4_file(1000, 61500, true);
  write_file(lib / "Artist - Good \xC3\xA9.mp4", video);
  write_file(lib / "Artist - Bad\xED\xA0\x80.mp4", video);  // an encoded surrogate
  write_file(lib / "Artist - Bad\xFF\xFF.mp4", video);
  write_file(lib / "Artist - Bad\xC0\xAF.mp4", video);      // an overlong '/'
  write_file(lib / "Artist - Bad\xE0\x80\xAF.mp4", video);  // an overlong '/' in three bytes
  write_file(lib / "bad\xED\xBF\xBF/Artist - Folder.mp4", video);
  const ScanRun run = scan(lib.path());
  EXPECT_FALSE(run.result);
  ASSERT_EQ(run.all.size(), 1u);
  EXPECT_EQ(run.all[0].media->filename, "Artist - Good \xC3\xA9.mp4");
}

TEST(ProcessFolder, EmptyMissingAndUnreadableFolders) {
  TempDir lib;
  fs::create_directories(lib / "empty");
  const ScanRun empty = scan(lib / "empty");
  EXPECT_FALSE(empty.result);
  EXPECT_EQ(empty.shape(), "I0 S0 C ");
  EXPECT_EQ(empty.complete().total, 0u);

  // Not an empty folder: the scan ends with the error.
  for (const fs::path& bad : {lib / "missing", lib / "notadir.txt"}) {
    SCOPED_TRACE(bad.string());
    if (bad.extension() == ".txt") write_file(bad, Bytes(3, 0));
    const ScanRun run = scan(bad.extension() == ".txt" ? bad / "x" : bad);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->text);
    EXPECT_EQ(run.shape(), "C ");
    EXPECT_TRUE(run.complete().error);
  }
}

TEST(ProcessFolder, ZipStrategies) {
  // The archives unpack into a temporary folder of this test's own, so that what
  // other programs leave in the shared one does not count.
  TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  struct RestoreTmp {
    bool had;
    std::string value;
    ~RestoreTmp() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{old_tmp != nullptr, saved_tmp};
  TempDir lib;
  const Bytes inner = tagged_mp3(120);
  const fs::path zip = lib / "Zed - Zipped.zip";
  write_file(zip, zip_archive({{"Zed - Zipped.mp3", inner, ZipMethod::deflate},
                               {"Zed - Zipped.cdg", cdg(), ZipMethod::bzip2}}));
  write_file(lib / "Broken - Archive.ZIP", Bytes(12, 0));
  const auto zip_bytes = fs::file_size(zip);
  const auto write_time = fs::last_write_time(zip);

  struct Case {
    const char* name;
    ZipFileStrategy strategy;
    std::size_t songs;  // the damaged archive too gives a song by its name
    bool read_inside;
  };
  const std::vector<Case> cases = {
      {"ignore", zip_strategy::Ignore{}, 0, false},
      {"name only", zip_strategy::ParseFilenameOnly{}, 2, false},
      {"temp dir", zip_strategy::UnzipToTempDir{}, 1, true},
      {"same dir, delete", zip_strategy::UnzipSameDirDeleteZip{}, 1, true},
      {"new dir", zip_strategy::UnzipToNewDir{(lib / "out").string()}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRun run = scan(lib.path(), c.strategy);
    EXPECT_FALSE(run.result);
    ASSERT_EQ(run.songs().size(), c.songs);
    // The archive is never changed, and no folder of the payload is made.
    EXPECT_TRUE(fs::exists(zip));
    EXPECT_EQ(fs::file_size(zip), zip_bytes);
    EXPECT_EQ(fs::last_write_time(zip), write_time);
    EXPECT_FALSE(fs::exists(lib / "out"));
    if (c.songs == 0) continue;
    const SongStored& s = *run.song("Zed - Zipped.zip");
    EXPECT_TRUE(is<media::ZipUnchecked>(s.media->media_type));
    EXPECT_EQ(s.media->path, zip.string());
    EXPECT_EQ(s.media->filename, "Zed - Zipped.zip");
    if (c.read_inside) {
      EXPECT_EQ(s.artist_name, "Tag Artist");
      EXPECT_EQ(s.media->hash, digest_after(inner, id3_tag("Tag Artist", "Tag Title").size()));
      EXPECT_EQ(s.media->duration, 3u);  // 120 frames of 26 ms
    } else {
      EXPECT_EQ(s.artist_name, "Zed");
      EXPECT_EQ(s.title, "Zipped");
      EXPECT_EQ(s.media->hash, "ZIP-Zed-Zipped");
      EXPECT_EQ(s.media->duration, 0u);
    }
  }
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("kvr-media-archive")) << e.path();
}

// The end report names the archives refused, by their path below the folder, and
// why: the host hears of them. One that merely gives no song is passed over as other
// such files are.
TEST(ProcessFolder, TheEndReportNamesTheArchivesRefused) {
  TempDir lib;
  const Bytes audio = mp3_cbr(40);
  // The scan's bound is 64 KiB. This one's directory states 100 bytes; it unpacks to
  // 1 MiB. The next one's states what it unpacks to.
  constexpr std::uint64_t kBound = 64 * 1024;
  write_file(
      lib / "Big - Lie.zip",
      zip_archive({{"Big - Lie.mp4", Bytes(1 << 20, 0), ZipMethod::deflate, false, false, 100}}));
  write_file(lib / "sub/Big - Told.zip",
             zip_archive({{"Big - Told.mp4", Bytes(kBound + 1, 0), ZipMethod::deflate}}));
  write_file(lib / "Out - Side.zip", zip_archive({{"../Out - Side.mp3", audio}}));
  write_file(lib / "sub/deeper/Locked - Song.zip",
             zip_archive({{"Locked - Song.mp3", audio, ZipMethod::store, true}}));
  write_file(lib / "Damaged - Song.zip", Bytes(12, 0));
  write_file(lib / "Fine - Song.zip",
             zip_archive({{"Fine - Song.mp3", audio}, {"Fine - Song.cdg", cdg()}}));
  write_file(lib / "Nothing - ToPlay.zip", zip_archive({{"notes.txt", Bytes(10, 'n')}}));

  const ScanRun run = scan(lib.path(), zip_strategy::UnzipToTempDir{}, false, 0, false, kBound);
  EXPECT_FALSE(run.result);
  ASSERT_EQ(run.songs().size(), 1u);
  EXPECT_TRUE(run.song("Fine - Song.zip"));
  const ScanComplete& end = run.complete();
  EXPECT_FALSE(end.error);
  std::map<std::string, std::string> refused;
  for (const RefusedArchive& r : end.refused) refused[r.path] = r.reason;
  const std::string too_large = "archive unpacks to more than 65536 bytes";
  EXPECT_EQ(refused.size(), 5u);
  EXPECT_EQ(refused["Big - Lie.zip"], too_large);
  EXPECT_EQ(refused["sub/Big - Told.zip"], too_large);
  EXPECT_EQ(refused["Out - Side.zip"], "entry outside the folder: ../Out - Side.mp3");
  EXPECT_EQ(refused["sub/deeper/Locked - Song.zip"], "encrypted entry: Locked - Song.mp3");
  EXPECT_FALSE(refused["Damaged - Song.zip"].empty());

  // Scanned by their names, none is opened, so none is refused.
  EXPECT_TRUE(scan(lib.path(), zip_strategy::ParseFilenameOnly{}).complete().refused.empty());
}

// Archives unpacked on several reading threads at once each give the song of their
// own content, as one reading thread finds it.
TEST(ProcessFolder, ArchivesReadSideBySideEachGiveTheirOwnSong) {
  TempDir lib;
  constexpr int kArchives = 16;
  auto name_of = [](int i) { return "Artist " + std::to_string(i) + " - Title " + std::to_string(i); };
  for (int i = 0; i < kArchives; ++i)
    write_file(lib / (name_of(i) + ".zip"),
               zip_archive({{name_of(i) + ".mp3", mp3_cbr(40 + i), ZipMethod::deflate},
                            {name_of(i) + ".cdg", cdg(), ZipMethod::store}}));
  const ScanRun alone = scan(lib.path(), zip_strategy::UnzipToTempDir{}, false, 1);
  const ScanRun side_by_side = scan(lib.path(), zip_strategy::UnzipToTempDir{}, false, 4);
  EXPECT_FALSE(side_by_side.result);
  ASSERT_EQ(side_by_side.all.size(), static_cast<std::size_t>(kArchives));
  std::set<std::string> hashes;
  for (int i = 0; i < kArchives; ++i) {
    SCOPED_TRACE(name_of(i));
    const SongStored* s = side_by_side.song(name_of(i) + ".zip");
    const SongStored* one = alone.song(name_of(i) + ".zip");
    ASSERT_TRUE(s && one);
    EXPECT_EQ(s->artist_name, "Artist " + std::to_string(i));
    EXPECT_EQ(s->media->duration, one->media->duration);
    EXPECT_EQ(s->media->hash, one->media->hash);
    hashes.insert(s->media->hash);
  }
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(kArchives));
}

TEST(ProcessFolder, CancelTakesEffectAtAProgressPoint) {
  TempDir lib;
  for (int i = 0; i < 300; ++i) write_file(lib / ("f" + std::to_string(i) + ".txt"), Bytes(1, 0));
  const ScanRun cancelled = scan(lib.path(), zip_strategy::Ignore{}, true);
  ASSERT_TRUE(cancelled.result);
  EXPECT_FALSE(cancelled.result->text);
  EXPECT_EQ(cancelled.shape(), "I0 ");

  const ScanRun full = scan(lib.path());
  EXPECT_EQ(full.shape(), "I0 I127 I254 S0 C ");
  EXPECT_EQ(full.complete().processed, 300u);
}

TEST(ProcessFolder, AStoppingScannerEndsTheRunBeforeItsNextFile) {
  TempDir lib;
  for (int i = 0; i < 10; ++i)
    write_file(lib / ("Artist - Song " + std::to_string(i) + ".mp4"), mp4_file(1000, 5000, true));
  // A cancel waits for a progress point, which a folder this small never reaches.
  EXPECT_EQ(scan(lib.path(), zip_strategy::Ignore{}, true).shape(), "I0 S10 C ");
  for (std::size_t threads : {1u, 4u}) {
    const ScanRun stopped = scan(lib.path(), zip_strategy::Ignore{}, false, threads, true);
    ASSERT_TRUE(stopped.result);
    EXPECT_FALSE(stopped.result->text);
    EXPECT_EQ(stopped.shape(), "I0 ") << threads << " threads";
  }
}

TEST(ProcessFolder, BatchesWaitForRoomAndProgressMayBeDropped) {
  TempDir lib;
  const Bytes audio = mp3_cbr(3);
  for (int i = 0; i < 400; ++i)
    write_file(lib / ("Artist - Song " + std::to_string(i) + ".mp4"), audio);
  auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(1);
  ScanJob job;
  job.dir = lib.path().string();
  std::thread worker([&job, tx = std::move(tx)]() mutable { process_folder(job, tx); });
  // Let the job fill the channel before anything is read.
  std::size_t songs = 0;
  bool complete = false;
  while (auto m = receive_within(rx, "scan report")) {
    if (auto* b = std::get_if<update::InsertSongs>(&*m)) songs += b->songs.size();
    if (std::holds_alternative<update::Complete>(*m)) complete = true;
  }
  stop_unless_finished(job, rx);
  worker.join();
  EXPECT_EQ(songs, 400u);
  EXPECT_TRUE(complete);
}

TEST(BatchSize, Table) {
  const std::vector<std::pair<std::size_t, std::uint32_t>> cases = {
      {0, 127}, {100, 127}, {12799, 127}, {12800, 128}, {20000, 200}, {33799, 337}, {50000, 337}};
  for (const auto& [n, b] : cases) EXPECT_EQ(batch_size(n), b) << n;
}

TEST(ProcessFolder, ReadingOnSeveralThreadsKeepsTheWalkOrder) {
  TempDir lib;
  // Large files early in each folder, so that later ones are read first.
  for (int d = 0; d < 3; ++d) {
    const fs::path dir = lib / ("d" + std::to_string(d));
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(d) + "-" + std::to_string(i);
      write_file(dir / ("Movie - " + n + ".mp4"),
                 mp4_file(1000, 1000 * (i + 1), i % 2 == 0, i < 4 ? 3000000 : 100));
      write_file(dir / ("Pair - " + n + ".mp3"), mp3_cbr(40 + i));
      write_file(dir / ("Pair - " + n + ".cdg"), cdg(2));
    }
    write_file(dir / ("Zed - " + std::to_string(d) + ".zip"),
               zip_archive({{"Zed.mp3", mp3_cbr(50 + d)}, {"Zed.cdg", cdg(2)}}));
    write_file(dir / "notes.txt", Bytes(5, 'x'));
  }
  const ScanRun one = scan(lib.path(), zip_strategy::UnzipToTempDir{}, false, 1);
  ASSERT_FALSE(one.result);
  ASSERT_EQ(one.all.size(), 3u * 81u);
  // How many songs each batch holds depends on where the walk meets the pairs.
  EXPECT_TRUE(one.shape().starts_with("I0 I127 I254 S")) << one.shape();

  // The MP4 songs come in the order the walk lists their files.
  std::vector<std::string> walked;
  for (const auto& f : walk_files(lib.path()).files)
    if (f.extension() == ".mp4") walked.push_back(f.string());
  std::vector<std::string> mp4s;
  for (const auto& s : one.all)
    if (is<media::Mp4>(s.media->media_type)) mp4s.push_back(s.media->path);
  EXPECT_EQ(mp4s, walked);

  for (std::size_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const ScanRun many = scan(lib.path(), zip_strategy::UnzipToTempDir{}, false, threads);
    EXPECT_FALSE(many.result);
    EXPECT_EQ(many.shape(), one.shape());
    EXPECT_EQ(many.all, one.all);
  }
}

TEST(ProcessFolder, CancelDuringAScanOnSeveralThreads) {
  TempDir lib;
  for (int i = 0; i < 1000; ++i)
    write_file(lib / ("Artist - Song " + std::to_string(i) + ".mp4"), mp4_file(1000, 5000, true));
  std::vector<std::string> walked;
  for (const auto& f : walk_files(lib.path()).files) walked.push_back(f.string());

  // With room for one update, the job is at most one progress point ahead of
  // this reader: cancelling on the first batch stops it before the end.
  auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(1);
  ScanJob job;
  job.dir = lib.path().string();
  job.threads = 4;
  std::optional<ScanFailure> result;
  std::thread worker([&, tx = std::move(tx)]() mutable { result = process_folder(job, tx); });
  std::vector<SongStored> songs;
  bool complete = false;
  while (auto m = receive_within(rx, "scan report")) {
    if (auto* b = std::get_if<update::InsertSongs>(&*m)) {
      songs.insert(songs.end(), b->songs.begin(), b->songs.end());
      job.cancel->store(true);
    }
    if (std::holds_alternative<update::Complete>(*m)) complete = true;
  }
  stop_unless_finished(job, rx);
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->text);
  EXPECT_FALSE(complete);
  // What was sent is the start of the walk.
  ASSERT_GE(songs.size(), 253u);
  ASSERT_LT(songs.size(), walked.size());
  for (std::size_t i = 0; i < songs.size(); ++i) EXPECT_EQ(songs[i].media->path, walked[i]);
}
