/*
 * Builds zip archives in memory, writes them to a scratch directory and checks what `unpack_zip`
 * makes of them. The result is either a `TempFolder`, which owns the unpacked files and removes
 * them when it is destroyed, or an `UnpackFailure` with a kind and a text. Two tests point the
 * system's temporary folder elsewhere through `TempDirAt`, to learn whether a folder was attempted
 * or left behind. The last tests check the rule for entry names and the choice of the media file
 * among unpacked files.
 */
#include "kovira/scanner/unpack.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fixtures.hpp"

using namespace kovira::scanner;
using namespace kovira::scanner::fixtures;

namespace {

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch with the
// expected bytes.
Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The system's temporary folder is `path` while this lives.
class TempDirAt {
 public:
  // The old value is copied into a string because the pointer from `getenv` may not outlive
  // `setenv`. The change holds for the whole process. Declare this after the directory it points
  // into, so that the variable is restored before that directory object is destroyed.
  explicit TempDirAt(const fs::path& path) {
    if (const char* was = std::getenv("TMPDIR")) saved_ = was;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempDirAt() {
    // A variable that was not set before is removed again, rather than left behind with an empty
    // value.
    if (saved_) setenv("TMPDIR", saved_->c_str(), 1); else unsetenv("TMPDIR");
  }
  // A copy would restore the variable a second time, perhaps while another object still relies on
  // it.
  TempDirAt(const TempDirAt&) = delete;
  TempDirAt& operator=(const TempDirAt&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(UnpackZip, EveryCompressionMethod) {
  const Bytes audio = mp3_cbr(30);
  const Bytes graphics = cdg(50);
  TempDir dir;
  for (ZipMethod m : {ZipMethod::store, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd}) {
    SCOPED_TRACE(static_cast<int>(m));
    const fs::path zip = dir / "song.zip";
    write_file(zip, zip_archive({{"sub/", {}, ZipMethod::store},
                                 {"sub/Artist - Song.mp3", audio, m},
                                 {"sub/Artist - Song.cdg", graphics, m}}));
    // Declared outside the block so that the path can still be checked once the result, and the
    // folder it owns, are gone.
    fs::path kept;
    {
      auto r = unpack_zip(zip.string());
      ASSERT_TRUE(std::holds_alternative<TempFolder>(r)) << std::get<UnpackFailure>(r).text;
      const auto& folder = std::get<TempFolder>(r);
      kept = folder.path();
      EXPECT_TRUE(kept.filename().string().starts_with("kvr-media-archive"));
      // Six characters follow the fixed prefix.
      EXPECT_EQ(kept.filename().string().size(), std::string("kvr-media-archive").size() + 6);
      EXPECT_EQ(read_all(kept / "sub/Artist - Song.mp3"), audio);
      EXPECT_EQ(read_all(kept / "sub/Artist - Song.cdg"), graphics);
    }
    EXPECT_FALSE(fs::exists(kept));  // removed with the folder object
    EXPECT_TRUE(fs::exists(zip));    // the archive stays
  }
}

TEST(UnpackZip, RefusesHostileAndDamagedArchives) {
  struct Case {
    const char* name;
    Bytes archive;
    UnpackFailure::Kind kind;
  };
  const Bytes small(100, 1);
  auto one = [&](ZipEntry e) { return zip_archive({std::move(e)}); };
  // After name and data, an entry takes its method, an encrypted flag and a link flag. Backslashes
  // count as separators here as slashes do, and one refused entry fails the whole archive.
  const std::vector<Case> cases = {
      {"dot dot", one({"../evil.mp3", small}), UnpackFailure::Kind::zip},
      {"deep dot dot", one({"a/../../evil.mp3", small}), UnpackFailure::Kind::zip},
      {"backslash dot dot", one({"a\\..\\..\\evil.mp3", small}), UnpackFailure::Kind::zip},
      {"absolute", one({"/tmp/evil.mp3", small}), UnpackFailure::Kind::zip},
      {"drive", one({"C:\\evil.mp3", small}), UnpackFailure::Kind::zip},
      {"link", one({"link.mp3", Bytes{'/', 'e', 't', 'c'}, ZipMethod::store, false, true}),
       UnpackFailure::Kind::zip},
      {"encrypted", one({"song.mp3", small, ZipMethod::store, true}), UnpackFailure::Kind::zip},
      {"too short", Bytes(10, 0), UnpackFailure::Kind::zip},
      {"not a zip", Bytes(5000, 'x'), UnpackFailure::Kind::zip},
      {"bad data",
       [] {
         Bytes data = mp3_vbr(40);  // little to compress: a long deflate stream
         Bytes z = zip_archive({{"song.mp3", data, ZipMethod::deflate}});
         // XOR with a nonzero value changes each of these twenty bytes. Offset 200 lies well past
         // the entry's header and name, so the damage hits the compressed data and not the
         // archive's structure.
         for (std::size_t i = 200; i < 220; ++i) z[i] ^= 0x5A;
         return z;
       }(),
       UnpackFailure::Kind::zip},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = dir / "x.zip";
    write_file(zip, c.archive);
    auto r = unpack_zip(zip.string());
    ASSERT_TRUE(std::holds_alternative<UnpackFailure>(r));
    EXPECT_EQ(std::get<UnpackFailure>(r).kind, c.kind);
    // "../evil.mp3" would land here if it were written, one level above a folder made in the
    // temporary directory.
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil.mp3"));
    EXPECT_FALSE(fs::exists("/tmp/evil.mp3"));
  }
  // An archive that cannot be opened is an io failure, not a zip one.
  auto missing = unpack_zip((dir / "none.zip").string());
  ASSERT_TRUE(std::holds_alternative<UnpackFailure>(missing));
  EXPECT_EQ(std::get<UnpackFailure>(missing).kind, UnpackFailure::Kind::io);
}

// An archive whose directory states more than the bound is refused before a temporary
// folder is made: with the system's temporary folder missing, making one would fail.
TEST(UnpackZip, RefusesAtOnceWhenTheStatedSizesPassTheBound) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool refused;
  };
  // The bound below is 4000 and is itself allowed: 3000 + 1000 passes while 3000 + 1001 does not.
  // The sizes are added up over the entries, so neither entry of the first case is too large
  // alone.
  const std::vector<Case> cases = {
      {"one past", {3000, 1001}, true},
      {"one entry past", {4001}, true},
      {"stated in full", {3000, 1000}, false},
  };
  TempDir dir;
  // This directory is never created, so both outcomes are failures and the kind tells how far the
  // call got.
  const TempDirAt missing(dir / "missing");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      entries.push_back({"e" + std::to_string(i) + ".mp3", Bytes(c.sizes[i], 0)});
    const fs::path zip = dir / "bomb.zip";
    write_file(zip, zip_archive(entries));
    auto r = unpack_zip(zip.string(), 4000);
    ASSERT_TRUE(std::holds_alternative<UnpackFailure>(r));
    const UnpackFailure& failure = std::get<UnpackFailure>(r);
    if (c.refused) {
      EXPECT_EQ(failure.kind, UnpackFailure::Kind::zip);
      EXPECT_EQ(failure.text, "archive unpacks to more than 4000 bytes");
    } else {
      // Within the bound: on to the temporary folder, which cannot be made.
      EXPECT_EQ(failure.kind, UnpackFailure::Kind::access) << failure.text;
    }
  }
}

// Stated sizes can lie: the bound holds on the bytes unpacked, and what was written
// goes with the temporary folder.
TEST(UnpackZip, StopsPastTheByteLimitWhateverTheSizesStated) {
  TempDir dir;
  // This one must exist so that unpacking can start. The archive lies beside it, not in it, so the
  // final check sees only what unpacking left.
  fs::create_directories(dir / "tmp");
  const TempDirAt tmp(dir / "tmp");
  const fs::path zip = dir / "bomb.zip";
  for (ZipMethod m : {ZipMethod::store, ZipMethod::deflate}) {
    SCOPED_TRACE(static_cast<int>(m));
    // Larger than one block of what is unpacked, so that the entry has not ended.
    write_file(zip, zip_archive({{"a.mp3", Bytes(1 << 20, 0), m, false, false, 100}}));
    // The entry states 100 bytes, which passes the check on stated sizes, but holds 1048576, so
    // only counting while writing can stop it.
    auto r = unpack_zip(zip.string(), 4000);
    ASSERT_TRUE(std::holds_alternative<UnpackFailure>(r));
    EXPECT_EQ(std::get<UnpackFailure>(r).text, "archive unpacks to more than 4000 bytes");
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(SafeEntryName, Table) {
  // Only a whole component of two dots is refused: "..a" and "b.." are ordinary names. A backslash
  // splits components too, and a drive letter is refused even without a separator after it.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.mp3", true}, {"dir/a.mp3", true}, {"..a/b..", true}, {"a..mp3", true},
      {"../a", false}, {"a/../b", false},   {"a\\..", false},  {"/a", false},
      {"\\a", false},  {"C:a", false},      {"", false},       {"dir/..", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

TEST(FindInnerMedia, PairsByStemInOneFolder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::optional<const char*> media;
  };
  // Extensions match in either case but the stem does not, so "Song.mp3" and "song.cdg" are no
  // pair. An mp4 is taken alone, but only when there is no pair.
  const std::vector<Case> cases = {
      {"pair", {"x/Song.mp3", "x/Song.cdg"}, "x/Song.mp3"},
      {"upper case extensions", {"Song.MP3", "Song.Cdg"}, "Song.MP3"},
      {"other folder", {"a/Song.mp3", "b/Song.cdg"}, std::nullopt},
      {"other stem", {"Song.mp3", "song.cdg"}, std::nullopt},
      {"mp4", {"Clip.mp4", "notes.txt"}, "Clip.mp4"},
      {"pair before mp4", {"A.mp4", "B.mp3", "B.cdg"}, "B.mp3"},
      {"nothing", {"readme.txt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The contents are eight zero bytes, so the choice rests on names alone. Each case has its own
    // directory, so files from an earlier one cannot form a pair.
    for (const char* f : c.files) write_file(dir / f, Bytes(8, 0));
    auto found = find_inner_media(dir.path());
    // Fatal, so that a found file implies an expected name to compare it with.
    ASSERT_EQ(found.has_value(), c.media.has_value());
    if (found) {
      EXPECT_EQ(found->path, dir / *c.media);
    }
  }
}
