/*
 * Hands out the HTTP layer's healthcheck route and looks up embedded pages by path, with nullopt
 * for an unknown path and a content type derived from the path.
 */
#include "kovira/app/desktop_parts.hpp"

#include "kovira/http/routes.hpp"
#include "kovira/http/static_pages.hpp"

namespace kovira::app {

RouteAdder healthcheck_route_adder() { return http::add_healthcheck_route; }

std::optional<BuiltInPage> built_in_page(std::string_view path) {
  auto asset = http::embedded_asset_get(path);
  if (!asset) return std::nullopt;
  return BuiltInPage{std::string_view(asset->bytes.data(), asset->bytes.size()), http::content_type_for(path)};
}

}  // namespace kovira::app
