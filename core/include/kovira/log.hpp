#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace kovira::log {

// The logger of one module's target ("kovira::db", "core::utils"). Every target
// writes to the default logger's sinks at its level, so one filter rules them all.
std::shared_ptr<spdlog::logger> target(std::string_view name);

}  // namespace kovira::log
