#pragma once
#include "kovira/log.hpp"

namespace kovira::db {

// The database's logger, looked up once: a lookup takes the registry's lock.
inline const std::shared_ptr<spdlog::logger>& db_log() {
  static const auto logger = log::target("kovira::db");
  return logger;
}

}  // namespace kovira::db
