#include "kovira/log.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace kovira::log {

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return logger;
}

}  // namespace kovira::log
