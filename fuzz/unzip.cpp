// A zip archive from memory through the unpacker into a temporary folder of this
// process's own. After every input: an unpacked folder holds only plain files
// and folders, inside itself, within the size cap; the media file found is one
// of them. The scanner's own road through the archive then reads that media file
// for its name, tags, playing time and digest. Once the folders go, nothing is
// left behind, so no entry was written beside them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "kovira/scanner/unpack.hpp"
#include "kovira/scanner/zip.hpp"
#include "targets.hpp"

namespace fs = std::filesystem;
using namespace kovira::scanner;

namespace {

constexpr std::uint64_t kCap = 1 << 20;

// A private temporary folder for this process, which the unpacker's own
// temporary folders go into; removed when the process ends.
struct PrivateTemp {
  fs::path path;
  PrivateTemp() {
    path = fs::temp_directory_path() / ("kovira-fuzz-unzip-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~PrivateTemp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& private_temp() {
  static const PrivateTemp temp;
  return temp.path;
}

bool inside(const fs::path& root, const fs::path& p) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

void check_folder(const fs::path& root) {
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) std::abort();
    if (!inside(root, fs::weakly_canonical(it->path()))) std::abort();
    if (fs::is_regular_file(status)) {
      total += fs::file_size(it->path());
    } else if (!fs::is_directory(status)) {
      std::abort();
    }
  }
  if (total > kCap) std::abort();
  if (auto media = find_inner_media(root)) {
    if (!inside(root, media->path) || !fs::is_regular_file(media->path)) std::abort();
  }
}

}  // namespace

int kovira_fuzz_unzip(const std::uint8_t* data, std::size_t size) {
  const fs::path& temp = private_temp();
  const fs::path archive = temp / "input.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    auto result = unpack_zip(archive.string(), kCap);
    if (auto* folder = std::get_if<TempFolder>(&result)) {
      if (!inside(fs::canonical(temp), fs::canonical(folder->path()))) std::abort();
      check_folder(fs::canonical(folder->path()));
    }
  }
  // The archive's name says nothing, so the song's name comes from its media file.
  (void)process_zip_file(archive.string(), "input.zip", "input",
                         kovira::zip_strategy::UnzipToTempDir{},
                         kovira::MediaNameFormat::ArtistTitle);
  fs::remove(archive);
  if (!fs::is_empty(temp)) std::abort();
  return 0;
}
