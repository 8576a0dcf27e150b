#pragma once
#include <memory>

#include <spdlog/logger.h>

#include "kovira/log.hpp"

namespace kovira::http {

// The HTTP server's log targets, each looked up once (a lookup takes the
// registry's lock). The names are the ones a log filter selects.

// The listener and its connections.
inline const std::shared_ptr<spdlog::logger>& http_log() {
  static const auto l = log::target("kovira::http");
  return l;
}

// The WebSocket endpoint and its sessions.
inline const std::shared_ptr<spdlog::logger>& ws_log() {
  static const auto l = log::target("kovira::ws");
  return l;
}

// Logins and logouts of the pages.
inline const std::shared_ptr<spdlog::logger>& login_log() {
  static const auto l = log::target("kovira::local_login");
  return l;
}

// The application's routes: information, sign-in addresses, CORS.
inline const std::shared_ptr<spdlog::logger>& app_log() {
  static const auto l = log::target("kovira::app_a");
  return l;
}

// Media files served to the player.
inline const std::shared_ptr<spdlog::logger>& media_log() {
  static const auto l = log::target("kovira::serve_media");
  return l;
}

// The media information route.
inline const std::shared_ptr<spdlog::logger>& media_info_log() {
  static const auto l = log::target("kovira::mediainfo_handler");
  return l;
}

}  // namespace kovira::http
