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

namespace kovira::manager::detail {

// The log target of the requests' handling.
inline const std::shared_ptr<spdlog::logger>& action_log() {
  static const auto l = log::target("kovira::manager::response_action_message");
  return l;
}

}  // namespace kovira::manager::detail
