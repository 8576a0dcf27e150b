#pragma once
#include <string>
#include <string_view>

#include "kovira/json/escape.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

// The database's logger, looked up once: a lookup takes the registry's lock.
inline const std::shared_ptr<spdlog::logger>& db_log() {
  static const auto logger = log::target("kovira::db");
  return logger;
}

// The text in double quotes in the diagnostic form of log lines and error texts.
inline std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text, json::Escapes::diagnostic);
  return out;
}

}  // namespace kovira::db
