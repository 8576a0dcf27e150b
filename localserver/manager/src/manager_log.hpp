#pragma once
#include <memory>

#include <spdlog/logger.h>

#include "kovira/log.hpp"

namespace kovira::manager::detail {

// The manager's own log target, shared by its sources.
inline const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = log::target("kovira::manager");
  return l;
}

}  // namespace kovira::manager::detail
