/*
 * Checks a folder listing, which puts the folder itself before its children, and a recursive walk
 * that collects files down to a depth limit. Both run on real trees built in a temporary
 * directory, and neither may follow symlinks. A missing folder gives an empty listing, while the
 * walk reports it through its error member.
 */
#include "kovira/scanner/walk.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

using namespace kovira;
using namespace kovira::scanner;
using namespace kovira::scanner::fixtures;

TEST(ListDirEntries, SortedChildrenAfterTheFolderItself) {
  TempDir root;
  const fs::path music = root / "Music";
  write_file(music / "b.mp3", Bytes(1, 0));
  write_file(music / "A.cdg", Bytes(1, 0));
  // Has no row in the expected table, so the size check fails if dot files get listed.
  write_file(music / ".hidden", Bytes(1, 0));
  write_file(music / "song.MP3", Bytes(1, 0));
  write_file(music / "archive.zip", Bytes(1, 0));
  write_file(music / "noext", Bytes(1, 0));
  fs::create_directories(music / "Sub");
  // A folder with a media extension: type and media flag come from the name, even when is_dir is
  // true.
  fs::create_directories(music / "Old.mp3");
  fs::create_symlink(music / "Sub", music / "link");

  struct Want {
    const char* name;
    const char* type;
    bool dir;
    bool media;
  };
  // Byte order: upper case first; links are not followed.
  const std::vector<Want> wants = {
      {"Music", "", true, false},           {"A.cdg", "cdg", false, true},
      {"Old.mp3", "mp3", true, true},       {"Sub", "", true, false},
      {"archive.zip", "zip", false, false}, {"b.mp3", "mp3", false, true},
      {"link", "", false, false},           {"noext", "", false, false},
      {"song.MP3", "MP3", false, true},
  };
  const auto got = list_dir_entries(music.string());
  // Must be fatal, since the loop indexes got by the size of wants.
  ASSERT_EQ(got.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(got[i].name, wants[i].name);
    EXPECT_EQ(got[i].file_type, wants[i].type);
    EXPECT_EQ(got[i].is_dir, wants[i].dir);
    EXPECT_EQ(got[i].is_media, wants[i].media);
  }
  EXPECT_EQ(got[1].path, (music / "A.cdg").string());
  EXPECT_TRUE(list_dir_entries((root / "none").string()).empty());
}

TEST(DirEntry, JsonForm) {
  // A drive root has no last component, so the whole path serves as the name; JSON doubles its
  // backslash.
  EXPECT_EQ(codec::to_json(dir_entry_for_path("C:\\")),
            R"({"name":"C:\\","path":"C:\\","fileType":"","isDir":true,"isMedia":false})");
}

TEST(WalkFiles, DepthLinksAndMissingFolders) {
  TempDir root;
  fs::path deep = root.path();
  // Level n puts fn under n-1 nested "d" folders, so f1 sits in the root and f11 ten folders down,
  // one past the limit.
  for (int level = 1; level <= 11; ++level) {
    write_file(deep / ("f" + std::to_string(level)), Bytes(1, 0));
    deep /= "d";
  }
  // Following this link would count f1 twice; following the next would reach f2 and deeper files
  // again.
  fs::create_symlink(root / "f1", root / "link-to-file");
  fs::create_directory_symlink(root / "d", root / "link-to-dir");
  const auto walk = walk_files(root.path());
  EXPECT_FALSE(walk.error);
  // Files one to ten levels below; nothing through the links.
  EXPECT_EQ(walk.files.size(), 10u);
  // The count alone could hide a wrong file replacing a right one.
  for (const auto& f : walk.files) EXPECT_NE(f.filename(), "f11");

  EXPECT_TRUE(walk_files(root / "missing").error);
}
