/*
 * Sends the program's logging to stderr through one shared sink, then sets the filter: the
 * environment variable's text when it is valid UTF-8, otherwise a default chosen by the debug
 * flag.
 */
#include "kovira/app/logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "kovira/log.hpp"
#include "kovira/text/utf8.hpp"

namespace kovira::app {
std::string default_log_filter(bool debug) {
  // Even with debug on, the HTTP server's target stays at warn.
  return debug ? "debug,kovira::http::server=warn" : "info";
}

void init_logger(bool debug) {
  const char* raw = std::getenv(kLogFilterVariable.data());
  std::string filter = default_log_filter(debug);
  // A variable set to an empty text still replaces the default.
  if (raw != nullptr && text::is_valid_utf8(raw)) {
    std::fprintf(stderr, "RL: %s\n", raw);
    filter = raw;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("", sink);
  spdlog::set_default_logger(logger);
  // Targets made before the logger was installed write to it from now on.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (l != logger) l->sinks().assign(1, sink);
  });
  log::set_filter(filter);
}

}  // namespace kovira::app
