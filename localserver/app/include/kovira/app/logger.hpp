#pragma once
// The process's logger.
#include <string>
#include <string_view>

namespace kovira::app {

// The environment variable that holds the log filter ("info", "kovira::db=debug,warn").
inline constexpr std::string_view kLogFilterVariable = "KOVIRA_LOG";

// The filter used when the variable is not set: every target at debug except the
// HTTP server's connection-level target at warn, or "info".
std::string default_log_filter(bool debug);

// Installs the process's logger on standard error, once, before anything else logs.
// When the filter variable is set to valid text, "RL: <value>" is written first.
void init_logger(bool debug);

}  // namespace kovira::app
