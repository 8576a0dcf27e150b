/*
 * Lists files and folders for the scanner. walk_files goes down a tree to a given depth and
 * collects regular files without following links inside it, while list_dir_entries describes one
 * folder and its direct children for display. Errors inside a tree drop only the part that cannot
 * be read; walk_files reports an error only when the root cannot be opened.
 */
#include "kovira/scanner/walk.hpp"

#include <algorithm>
#include <optional>

#include "kovira/codec/describe.hpp"
#include "kovira/text/ascii.hpp"

namespace kovira::scanner {

using namespace kovira::codec::opts;

namespace {

// Takes what follows the last dot, without the dot: "a.b.mp3" gives "mp3". A name such as ".mp3"
// also gives "mp3", where fs::path::extension would give nothing.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

DirEntry entry_for(const fs::directory_entry& e, const std::string& name) {
  std::error_code ec;
  DirEntry d;
  d.name = name;
  d.path = e.path().string();
  d.file_type = extension_of(name);
  // Asks for the entry's own type, so a link to a folder is not marked as a folder.
  d.is_dir = e.symlink_status(ec).type() == fs::file_type::directory;
  d.is_media = is_media_extension(d.file_type);
  return d;
}

}  // namespace

bool is_media_extension(std::string_view ext) {
  const std::string e = text::to_ascii_lower(ext);
  return e == "cdg" || e == "lrc" || e == "ass" || e == "mp3" || e == "mp4";
}

// The root's own files are at depth 1: max_depth 1 gives those alone, 2 adds the files of its
// direct subfolders, and 0 gives none. A root that is itself a regular file is returned whatever
// the depth.
WalkResult walk_files(const fs::path& root, std::size_t max_depth) {
  WalkResult out;
  std::error_code ec;
  const auto root_status = fs::symlink_status(root, ec);
  if (!ec && root_status.type() == fs::file_type::regular) {
    out.files.push_back(root);
    return out;
  }
  // One open folder per level; a subfolder is entered where it is met.
  std::vector<fs::directory_iterator> stack;
  stack.emplace_back(root, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  while (!stack.empty()) {
    auto& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The entry's own type (a link is not followed), as the folder listing gave
    // it where the file system tells: no call per file.
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // An entry whose type cannot be read is treated like a link and skipped.
    const bool link = entry.is_symlink(type_ec) || type_ec;
    std::optional<fs::path> subfolder;
    if (!link && entry.is_regular_file(type_ec)) {
      if (stack.size() <= max_depth) out.files.push_back(entry.path());
    } else if (!link && !type_ec && entry.is_directory(type_ec) && stack.size() < max_depth) {
      subfolder = entry.path();
    }
    // The entry is not used past this point: the iterator holds it.
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be read.
      stack.back() = fs::directory_iterator();
      ec.clear();
    }
    if (subfolder) {
      std::error_code open_ec;
      fs::directory_iterator sub(*subfolder, open_ec);
      if (!open_ec) stack.push_back(std::move(sub));
    }
  }
  return out;
}

std::vector<DirEntry> list_dir_entries(const std::string& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  const fs::path root(dir);
  // The status of the link itself is asked, so a link with a missing target still counts as
  // existing.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  std::string root_name = root.filename().string();
  if (root_name.empty()) root_name = dir;  // a drive root or "/"
  // A hidden root gets no entry of its own, but its children are still listed.
  if (!root_name.starts_with('.'))
    out.push_back(entry_for(fs::directory_entry(root, ec), root_name));
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(*it);
  // Compares bytes, so upper case sorts before lower case: "B" comes before "a".
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& c : children) {
    const std::string name = c.path().filename().string();
    if (name.starts_with('.')) continue;
    out.push_back(entry_for(c, name));
  }
  return out;
}

DirEntry dir_entry_for_path(const std::string& path) {
  return DirEntry{path, path, "", true, false};
}

std::vector<DirEntry> list_letter_drives() {
  std::vector<DirEntry> out;
#ifdef _WIN32
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    std::error_code ec;
    fs::status(root, ec);
    if (!ec) out.push_back(dir_entry_for_path(root));
  }
#endif
  return out;
}

}  // namespace kovira::scanner
