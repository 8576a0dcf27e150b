#include "kovira/app/logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "kovira/log.hpp"

namespace kovira::app {
namespace {

// Whether the variable holds valid UTF-8 (a value that is not text is ignored).
bool valid_text(std::string_view s) {
  std::mbstate_t state{};
  (void)state;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (b < lo || b > hi) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string default_log_filter(bool debug) {
  return debug ? "debug,kovira::http::server=warn" : "info";
}

void init_logger(bool debug) {
  const char* raw = std::getenv(kLogFilterVariable.data());
  std::string filter = default_log_filter(debug);
  if (raw != nullptr && valid_text(raw)) {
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
