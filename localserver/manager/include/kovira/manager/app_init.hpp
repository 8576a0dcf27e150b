#pragma once
// The start-up information, shared between the manager (which changes it) and the
// HTTP routes (which read it).
#include <memory>
#include <mutex>
#include <utility>

#include "kovira/records/app_config.hpp"

namespace kovira::manager {

// Thread-safe; its lock is always the innermost one and is never held across a wait.
class SharedAppInit {
 public:
  explicit SharedAppInit(AppInitConfig config) : config_(std::move(config)) {}

  AppInitConfig get() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  // Runs `f` on the record under the lock and returns what it returns.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(config_);
  }

 private:
  mutable std::mutex mutex_;
  AppInitConfig config_;
};

}  // namespace kovira::manager
