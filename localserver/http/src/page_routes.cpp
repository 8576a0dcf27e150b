// The embedded pages, answered from the program's own data with the best packed
// copy that the client accepts.
#include "compression.hpp"
#include "handlers.hpp"
#include "kovira/http/static_pages.hpp"

namespace kovira::http::handlers {

namespace {

// The answer starts as the plain bytes and is swapped for a packed copy only at the end, so each
// early return leaves a complete response. A path with no embedded asset gives 404.
Response static_file_response(const Request& req, const std::string& path) {
  const auto asset = embedded_asset_get(path);
  if (!asset) return text_response(bhttp::status::not_found, "404", "");
  Response res;
  res.headers.set(bhttp::field::content_type, content_type_for(path));
  res.body = asset->bytes;
  const bool packed = !asset->br.empty() || !asset->gzip.empty() || !asset->deflate.empty();
  if (!packed) return res;
  // Set before a coding is chosen, so that the plain answer carries it too and a cache does not
  // hand one client's variant to another.
  res.headers.set(bhttp::field::vary, "accept-encoding");
  const auto accept = req.header(bhttp::field::accept_encoding);
  const Coding c = accept ? choose_coding(*accept, {!asset->br.empty(), !asset->gzip.empty(),
                                                    !asset->deflate.empty()})
                          : Coding::identity;
  if (c == Coding::identity) return res;
  res.headers.set(bhttp::field::content_encoding, coding_name(c));
  // Deflate is taken without a test of its own: choose_coding was told which copies exist, and
  // identity has already returned.
  res.body = c == Coding::br ? asset->br : c == Coding::gzip ? asset->gzip : asset->deflate;
  return res;
}

}  // namespace

Handler index_page() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return static_file_response(req, static_file_path("/index.html"));
  };
}

Handler player_page() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return static_file_response(req, static_file_path("/player/index.html"));
  };
}

Handler static_file() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return static_file_response(req, static_file_path(req.raw.target()));
  };
}

}  // namespace kovira::http::handlers
