#pragma once
// The state every route reads: the database pool, the start-up information, the
// local logins with their throttle, and the way into the karaoke manager.
#include "kovira/db/pool.hpp"
#include "kovira/pages/login.hpp"
#include "kovira/records/app_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovira::http {

// Unix time in seconds.
using UnixClock = std::function<std::uint64_t()>;

// How long a local login lasts.
inline constexpr std::uint64_t kLoginLifetimeSeconds = 86'400;

// A fresh Admin login for `username`: two new random identifiers, the first as
// token and ws token, the second as id; it expires a day after `now`.
pages::UserLogin new_admin_login(std::string username, std::uint64_t now);

// Byte-wise equality whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The start-up information, shared: readers take a copy, the manager publishes
// changes. Thread-safe; the lock is never held across a wait.
class SharedInitConfig {
 public:
  explicit SharedInitConfig(AppInitConfig value = {}) : value_(std::move(value)) {}
  AppInitConfig get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(AppInitConfig value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  AppInitConfig value_;
};

// The local logins made since the server started, keyed by id. An expired login
// counts as absent and is removed when a lookup meets it. Thread-safe.
class LoginRegistry {
 public:
  explicit LoginRegistry(UnixClock clock);

  void add(pages::UserLogin login);
  // The valid login that holds `token`.
  std::optional<pages::UserLogin> find_by_token(std::string_view token);
  // Removes every login that holds `token`, expired or not; how many went.
  std::size_t remove_by_token(std::string_view token);
  std::size_t size() const;
  std::uint64_t now() const { return clock_(); }

 private:
  UnixClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, pages::UserLogin> by_id_;
};

// Spaces out the login attempts of one peer address after a refusal: the next
// attempt waits 1 s, doubling with each refusal up to 30 s; a success clears it.
// Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};

  // How long the caller must wait before comparing its attempt. Each attempt takes
  // its own turn, so concurrent attempts are spaced out as well.
  Clock::duration reserve(const boost::asio::ip::address& peer);
  void refused(const boost::asio::ip::address& peer);
  void accepted(const boost::asio::ip::address& peer);

 private:
  struct Entry {
    Clock::time_point next;
    Clock::duration delay{};
  };
  std::mutex mutex_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

// What the routes ask of the karaoke manager: the addresses that need its state.
class ManagerLink {
 public:
  virtual ~ManagerLink() = default;
  // The maker's sign-in address with a fresh sign-in state; `local_address` names
  // this server in the callback address (none: the machine's network address).
  virtual boost::asio::awaitable<std::string> signin_url(
      std::vector<std::pair<std::string, std::string>> extra_pairs,
      std::optional<std::string> local_address) = 0;
  virtual boost::asio::awaitable<std::string> account_url() = 0;
};

// Whether a peer address is the host's own machine.
bool is_loopback_peer(const boost::asio::ip::address& address);

struct AppState {
  AppState(db::DbPool pool, std::shared_ptr<SharedInitConfig> init_config,
           std::shared_ptr<ManagerLink> manager, UnixClock clock = {});

  db::DbPool db_pool;
  std::shared_ptr<SharedInitConfig> init_config;
  std::shared_ptr<ManagerLink> manager;
  LoginRegistry logins;
  LoginThrottle login_throttle;
  // Which peers count as the host without a login. Loopback in the product; a
  // test fixture may narrow it to have a "remote" peer on a loopback address.
  std::function<bool(const boost::asio::ip::address&)> is_host_peer = is_loopback_peer;
};

}  // namespace kovira::http
