#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace kovira::log {

// The logger of one module's target ("kovira::db", "core::utils"). Every target
// writes to the default logger's sinks at the level the filter gives it.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Sets the filter: comma-separated directives, each a bare level ("info") that
// applies to every target, or "target=level", which applies to that target and the
// targets below it ("kovira::db=debug" covers "kovira::db::pool"); the longest
// matching target wins, and without a bare level the rest log at info. Directives
// that do not parse are skipped. Applies to the targets made so far and to later ones.
void set_filter(std::string_view directives);

// Text from outside (a path, a header value, an id taken from a request) as a log
// line may hold it: control characters written as escapes ("\n", "\x1b"), so that
// it cannot end the line or forge another.
std::string escaped(std::string_view text);

// The level that the current filter gives `name`.
spdlog::level::level_enum level_for(std::string_view name);

}  // namespace kovira::log
