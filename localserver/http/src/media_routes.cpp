// The media files of the library and the media information the player asks for.
#include "access.hpp"
#include "http_log.hpp"
#include "handlers.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/async.hpp"
#include "kovira/http/static_pages.hpp"
#include "kovira/log.hpp"
#include "kovira/pages/routes.hpp"
#include "kovira/protocol/media_info.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

namespace kovira::http::handlers {

namespace {

namespace fs = std::filesystem;

// Decimal digits only (one leading "+" allowed), within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// A single "bytes=" range of a file of `size` bytes. Nothing when the header is to
// be ignored (not bytes, several ranges, bad syntax); `unsatisfiable` when it asks
// for no byte of the file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size,
                                     bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kBytes = "bytes=";
  if (!header.starts_with(kBytes)) return std::nullopt;
  std::string_view spec = header.substr(kBytes.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  auto digits = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.front() == '+') return std::nullopt;
    return parse_u64(s);
  };
  if (a.empty()) {
    const auto n = digits(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    const std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  const auto first = digits(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = digits(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{*first, last};
}

// The path of the file open on `fd`, as the kernel resolved it (every link followed).
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return real;
}

bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto [in_folder, in_file] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return in_folder == folder.end() && in_file != file.end();
}

// A library file, open, with its size as measured when it was checked.
struct LibraryFile {
  beast::file file;
  std::uint64_t size = 0;
};

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens an absolute path only if no component of it is a link, so that what is
// opened is the very file the path names; -1 otherwise, and where the kernel
// cannot tell (it has no openat2).
int open_without_links(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Opens the file a library row names, once, and checks the opened file itself, so
// that what is checked is what is read: it must be a regular file, and when links
// led to it (the row's path is not the file's own), it must lie inside a folder the
// host has scanned. Nothing when it is not so, or cannot be opened.
//
// The file stays non-blocking, so that a FIFO put in its place cannot hold the
// open; a regular file's reads and the kernel's sending from it do not heed that.
asio::awaitable<std::optional<LibraryFile>> open_library_file(const State& state,
                                                              const std::string& path) {
  LibraryFile opened;
  int fd = open_without_links(path);
  const bool without_links = fd >= 0;
  if (!without_links) fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) co_return std::nullopt;
  opened.file.native_handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return std::nullopt;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (without_links) co_return std::move(opened);
  const auto real = opened_path(fd);
  if (!real) {
    media_log()->warn("cannot tell which file {} is", log::escaped(path));
    co_return std::nullopt;
  }
  if (*real == fs::path(path).lexically_normal()) co_return std::move(opened);
  auto roots = co_await db::run(state->db_pool, state->blocking,
                                [](db::Connection& c) { return db::scan_roots(c); });
  if (roots) {
    for (const auto& root : *roots) {
      std::error_code ec;
      const fs::path folder = fs::canonical(root, ec);
      if (!ec && lies_inside(*real, folder)) co_return std::move(opened);
    }
  }
  media_log()->warn("{} leads outside the scanned folders; not served", log::escaped(path));
  co_return std::nullopt;
}

asio::awaitable<protocol::MediaInfoResult> media_info_answer(State state,
                                                             protocol::MediaInfoRequest r) {
  using namespace protocol;
  const auto song_id = parse_u64(r.song_id);
  if (!song_id) co_return media_info_error_text("bad id");
  auto media = co_await db::get_song_medias_async(state->db_pool, state->blocking, *song_id);
  if (!media) {
    media_info_log()->error("handle_get_media_info: {}", media.error().debug());
    co_return media_info_not_found();
  }
  media_info_log()->debug("handle_get_media_info: {}", codec::debug(*media));
  const bool exists = (co_await open_library_file(state, media->path)).has_value();
  media_info_log()->debug("get_media_info exists: {}", exists);
  if (!exists) {
    media_info_log()->warn("get_media_info: {} does not exist", log::escaped(media->path));
    co_return media_info_not_found();
  }
  const std::string player = boost::urls::encode(r.player_id, boost::urls::pchars);
  const std::string url = "/media/" + player + "/" + std::to_string(*song_id);
  CurrentMedia current{
      .media_type = media->media_type,
      .media_id = std::to_string(media->id),
      .song_id = std::to_string(media->song_id),
      .media_url = url,
      .sidecar_url =
          media->sidecar_path ? std::optional<std::string>(url + "?sidecar") : std::nullopt,
      .sidecar_type = media->sidecar_media_type,
      .media_token = std::nullopt,
      .playlist_song_id = r.playlist_id,
  };
  media_info_log()->debug("handle_get_media_info: {}", codec::debug(current));
  co_return media_result::Found{MediaInfo{std::move(current), r.request_id, r.song_id}};
}

Response file_not_found() {
  return plain_response(bhttp::status::not_found, "File not found");
}

}  // namespace

Handler serve_media(State state) {
  return [state](Request& req) -> asio::awaitable<Response> {
    const std::string player_id(req.param("player_id"));
    const std::string media_text(req.param("media_id"));
    const auto song_id = parse_u64(media_text);
    if (!song_id || media_text.front() == '+')
      co_return plain_response(bhttp::status::bad_request,
                               "Invalid URL: Cannot parse `" + media_text + "` to a `u64`");
    media_log()->debug("Player {} requested media file {}", log::escaped(player_id), *song_id);

    if (!state->init_config->get().user_prefs.serve_media_local) {
      media_log()->warn("Media serving is disabled");
      co_return plain_response(bhttp::status::forbidden, "Media serving is disabled");
    }
    media_log()->debug("Media serving is enabled");

    auto media = co_await db::get_song_medias_async(state->db_pool, state->blocking, *song_id);
    if (!media) {
      media_log()->debug("Error getting media to serve: {}", media.error().debug());
      co_return file_not_found();
    }
    media_log()->debug("Found media to serve: {}", log::escaped(media->path));
    const std::string query(req.query());
    const bool sidecar = query.find("sidecar") != std::string::npos;
    std::string path;
    if (sidecar) {
      if (!media->sidecar_path) {
        media_log()->debug("No sidecar file found");
        co_return plain_response(bhttp::status::not_found, "No sidecar file found");
      }
      path = *media->sidecar_path;
    } else {
      path = media->path;
    }
    media_log()->debug("Serving file: {} sidecar: {} QS: {}", log::escaped(path), sidecar,
                       log::escaped(query));

    auto opened = co_await open_library_file(state, path);
    if (!opened) co_return empty_response(bhttp::status::not_found);
    FileRange file;
    if (req.count_descriptor) {
      auto counted = req.count_descriptor();
      if (!counted) {
        // The file goes at once, and the connection with the answer.
        Response busy = plain_response(bhttp::status::service_unavailable, "Server busy");
        busy.close = true;
        co_return busy;
      }
      file.counted = std::move(*counted);
    }
    file.file = std::move(opened->file);
    const std::uint64_t size = opened->size;

    Response res;
    res.headers.set(bhttp::field::content_type, content_type_for(path));
    res.headers.set(bhttp::field::accept_ranges, "bytes");
    file.offset = 0;
    file.size = size;
    const auto range_header = req.header(bhttp::field::range);
    // A conditional range is answered whole: no validator is given out to match.
    if (range_header && !req.header(bhttp::field::if_range)) {
      bool unsatisfiable = false;
      const auto range = parse_range(*range_header, size, unsatisfiable);
      if (unsatisfiable) {
        Response refused = empty_response(bhttp::status::range_not_satisfiable);
        refused.headers.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
        refused.headers.set(bhttp::field::accept_ranges, "bytes");
        co_return refused;
      }
      if (range) {
        res.status = bhttp::status::partial_content;
        file.offset = range->first;
        file.size = range->last - range->first + 1;
        res.headers.set(bhttp::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                                         std::to_string(range->last) + "/" +
                                                         std::to_string(size));
      }
    }
    res.body = std::move(file);
    co_return res;
  };
}

Handler media_info(State state) {
  return [state](Request& req) -> asio::awaitable<Response> {
    using namespace protocol;
    auto body =
        pages::read_media_info_request(req.header(bhttp::field::content_type), req.raw.body());
    if (!body) co_return reply_response(body.error());
    const MediaInfoRequest& r = *body;
    media_info_log()->info("handle_get_media_info: {} - {}: {}", endpoint_text(req.peer),
                     log::escaped(req.param("player_id")), log::escaped(r.song_id));
    media_info_log()->debug("handle_get_media_info: {}", codec::debug(r));

    const MediaInfoResult result = co_await media_info_answer(state, r);
    media_info_log()->debug("handle_get_media_info: {}", codec::debug(result));
    co_return json_response(codec::to_json(result));
  };
}

}  // namespace kovira::http::handlers
