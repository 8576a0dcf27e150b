#pragma once
#include <memory>

#include <spdlog/logger.h>

#include "kovira/log.hpp"

namespace kovira::app {

// The log target of the application's start, stop and cloud link.
inline const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = log::target("kovira::app_a");
  return l;
}

}  // namespace kovira::app
