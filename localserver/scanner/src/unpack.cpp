/*
 * Unpacks a zip archive into a fresh temporary folder and picks the playable media out of an
 * unpacked folder. unpack_zip reads the archive twice, first adding up the sizes its headers
 * state, then writing the entries while counting the real bytes against the same bound. The
 * TempFolder it returns owns the files on disk and removes them when destroyed, so a caller must
 * finish with the paths from find_inner_media before letting it go.
 */
#include "kovira/scanner/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kovira/text/ascii.hpp"

namespace kovira::scanner {

namespace {

std::string random_suffix(std::size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the closing zero: 62 characters give a sizeof of
  // 63, so the last index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kChars[pick(gen)]);
  return out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

UnpackFailure zip_failure(std::string text) {
  return UnpackFailure{UnpackFailure::Kind::zip, std::move(text)};
}

UnpackFailure too_large(std::uint64_t max_bytes) {
  return zip_failure("archive unpacks to more than " + std::to_string(max_bytes) + " bytes");
}

using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The archive opened for reading its entries in the order of its directory.
std::variant<ArchivePtr, UnpackFailure> open_zip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return zip_failure(archive_text(a.get()));
  return a;
}

// Writes one regular entry's data; nothing on success.
std::optional<UnpackFailure> write_entry(archive* a, const fs::path& to, std::uint64_t& total,
                                         std::uint64_t max_bytes) {
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(to.c_str(), "wbe"));
  if (!out) return zip_failure("cannot create " + to.string() + ": " + std::strerror(errno));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    // A warning here is a damaged entry (a bad checksum, say): refused like an error.
    if (r != ARCHIVE_OK) return zip_failure(archive_text(a));
    // Counted before the write, so the block that crosses the bound never reaches the disk.
    total += size;
    if (total > max_bytes) return too_large(max_bytes);
    if (size > 0 && std::fwrite(block, 1, size, out.get()) != size)
      return zip_failure("cannot write " + to.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

// Gives the new folder, or the system's error text when there is no temporary directory or the
// folder cannot be made.
std::variant<TempFolder, std::string> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return ec.message();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = base / (std::string(prefix) + random_suffix(6));
    // create_directory returns false with no error when the name already exists. That case alone
    // goes round again with a new suffix, up to 16 times; a real error ends the search at once.
    if (fs::create_directory(p, ec)) return TempFolder(std::move(p));
    if (ec) return ec.message();
  }
  return std::string("no unused temporary folder name");
}

TempFolder::~TempFolder() {
  // An empty path means this object owns no folder, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the error
  // is dropped.
  fs::remove_all(path_, ec);
}

// Refuses names that are empty, start at a root or a drive, or have ".." as a whole part between
// separators. Both slashes separate on every platform, so "a\..\b" is refused, while "a..b" passes
// because no part equals "..".
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // C:...
  std::size_t start = 0;
  // A name ending in a separator gives one last empty part at start == size. After the final part,
  // end is size, so start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::variant<TempFolder, UnpackFailure> unpack_zip(const std::string& archive_path,
                                                   std::uint64_t max_bytes) {
  {
    // Opened once with plain stdio so that an archive that cannot be opened is reported as io with
    // the errno text, apart from the zip failures libarchive reports later.
    std::unique_ptr<std::FILE, FileCloser> probe(std::fopen(archive_path.c_str(), "rbe"));
    if (!probe) return UnpackFailure{UnpackFailure::Kind::io, std::strerror(errno)};
  }
  // First the sizes the directory states: an archive that says it unpacks past the
  // bound is refused before anything is written. The bound is also kept while
  // unpacking, since the stated sizes may lie.
  {
    auto listed = open_zip(archive_path);
    if (auto* failure = std::get_if<UnpackFailure>(&listed)) return std::move(*failure);
    archive* a = std::get<ArchivePtr>(listed).get();
    std::uint64_t stated = 0;
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(a, &entry)) != ARCHIVE_EOF) {
      if (r < ARCHIVE_WARN) return zip_failure(archive_text(a));
      // An entry with no stated size adds nothing here; its bytes are counted in write_entry.
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) <= 0) continue;
      const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      // Compared by subtraction so the sum cannot wrap: stated never exceeds max_bytes. With a
      // bound of 100 and 60 already stated, an entry of 50 is refused because 50 > 40.
      if (size > max_bytes - stated) return too_large(max_bytes);
      stated += size;
    }
  }

  // The first pass has used up its reader, so the archive is opened afresh to get back to the
  // first entry.
  auto opened = open_zip(archive_path);
  if (auto* failure = std::get_if<UnpackFailure>(&opened)) return std::move(*failure);
  archive* a = std::get<ArchivePtr>(opened).get();
  archive_entry* entry = nullptr;
  // The first header is read before the folder is made, so an archive that fails here leaves
  // nothing to remove.
  int r = archive_read_next_header(a, &entry);
  if (r < ARCHIVE_WARN) return zip_failure(archive_text(a));

  auto made = TempFolder::create(kTempPrefix);
  if (auto* text = std::get_if<std::string>(&made))
    return UnpackFailure{UnpackFailure::Kind::access, std::move(*text)};
  // From here on the local object owns the folder, so every failure return below also deletes
  // whatever was unpacked so far.
  TempFolder folder = std::move(std::get<TempFolder>(made));

  std::uint64_t total = 0;
  // The loop starts with the header already read above. Results of ARCHIVE_WARN or better still
  // carry a usable entry; anything lower ends the unpacking.
  for (; r != ARCHIVE_EOF; r = archive_read_next_header(a, &entry)) {
    if (r < ARCHIVE_WARN) return zip_failure(archive_text(a));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!is_safe_entry_name(name)) return zip_failure("entry outside the folder: " + name);
    if (archive_entry_is_encrypted(entry)) return zip_failure("encrypted entry: " + name);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return zip_failure("link entry: " + name);
    std::string rel = name;
    // Archives may use backslashes between folders; turned into slashes, "a\b.mp3" lands as b.mp3
    // in folder a instead of as one oddly named file.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const fs::path to = folder.path() / fs::path(rel).relative_path();
    std::error_code ec;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(to, ec);
        if (ec) return zip_failure("cannot create " + to.string() + ": " + ec.message());
        break;
      case AE_IFREG:
        // An archive may list a file without an entry for its folder, so the parents are made
        // here. Folders that already exist are not an error.
        fs::create_directories(to.parent_path(), ec);
        if (ec) return zip_failure("cannot create " + to.string() + ": " + ec.message());
        if (auto failure = write_entry(a, to, total, max_bytes)) return *failure;
        break;
      default:
        return zip_failure("not a file or folder: " + name);
    }
  }
  return folder;
}

// An MP3 with a CD+G file of the same stem in the same folder wins over every MP4; an MP3 without
// one is passed over. Sorting makes the choice independent of the order in which the folder is
// listed. Nothing is returned when neither kind is found.
std::optional<InnerMedia> find_inner_media(const fs::path& dir) {
  std::error_code ec;
  // Per folder: stems of CD+G files, and media files in name order.
  std::map<fs::path, std::set<std::string>> cdg_stems;
  std::vector<fs::path> mp3s;
  std::vector<fs::path> mp4s;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path& p = it->path();
    const std::string ext = text::to_ascii_lower(p.extension().string());
    if (ext == ".cdg") cdg_stems[p.parent_path()].insert(p.stem().string());
    if (ext == ".mp3") mp3s.push_back(p);
    if (ext == ".mp4") mp4s.push_back(p);
  }
  std::sort(mp3s.begin(), mp3s.end());
  std::sort(mp4s.begin(), mp4s.end());
  for (const auto& p : mp3s) {
    auto it = cdg_stems.find(p.parent_path());
    // Extensions are compared in lower case but stems exactly: "Song.MP3" pairs with "Song.cdg"
    // and not with "song.cdg".
    if (it != cdg_stems.end() && it->second.contains(p.stem().string()))
      return InnerMedia{p, MediaKind::mp3};
  }
  if (!mp4s.empty()) return InnerMedia{mp4s.front(), MediaKind::mp4};
  return std::nullopt;
}

}  // namespace kovira::scanner
