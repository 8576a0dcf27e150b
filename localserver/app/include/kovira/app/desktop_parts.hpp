#pragma once
// What the desktop program takes from the server besides the app itself: its own
// route and the page files built into the program.
#include <optional>
#include <string_view>

#include "kovira/app/app.hpp"

namespace kovira::app {

// The desktop's route adder: GET "/__healthcheck" answering "ok".
RouteAdder healthcheck_route_adder();

// One of the page files built into the program (the set the server serves), by
// its path relative to the page root ("index.html", "assets/index.js").
struct BuiltInPage {
  std::string_view bytes;
  std::string_view content_type;
};
std::optional<BuiltInPage> built_in_page(std::string_view path);

}  // namespace kovira::app
