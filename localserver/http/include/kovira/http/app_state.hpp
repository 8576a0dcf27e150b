#pragma once
// The state every route reads: the database pool, the start-up information, the
// local logins with their throttle, and the way into the karaoke manager.
#include "kovira/db/pool.hpp"
#include "kovira/http/message.hpp"
#include "kovira/manager/app_init.hpp"
#include "kovira/manager/client.hpp"
#include "kovira/manager/session.hpp"
#include "kovira/pages/login.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/runtime/blocking.hpp"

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

// The local logins made since the server started, keyed by id. An expired login
// counts as absent and is removed when a lookup meets it. What watches a login (a
// WebSocket it admitted) hears of its removal. Thread-safe.
class LoginRegistry {
 public:
  using WatchId = std::uint64_t;

  explicit LoginRegistry(UnixClock clock);

  void add(pages::UserLogin login);
  // The valid login that holds `token`.
  std::optional<pages::UserLogin> find_by_token(std::string_view token);
  // Removes every login that holds `token`, expired or not; how many went.
  std::size_t remove_by_token(std::string_view token);
  // Removes the logins that have expired.
  void remove_expired();
  // When the login `id` ends, if it is still there.
  std::optional<std::uint64_t> expiry_of(const std::string& id) const;
  std::size_t size() const;
  std::uint64_t now() const { return clock_(); }

  // Calls `on_removed` once when the login `id` is removed (logout or expiry); at
  // once when it is gone already. Called without the registry's lock held.
  WatchId watch(const std::string& id, std::function<void()> on_removed);
  void unwatch(WatchId watch);

 private:
  // Removes the entries `pred` picks; the watchers' calls, to be made unlocked.
  template <class Pred>
  std::vector<std::function<void()>> remove_locked(Pred pred, std::size_t& removed);

  UnixClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, pages::UserLogin> by_id_;
  WatchId next_watch_ = 1;
  std::unordered_map<WatchId, std::pair<std::string, std::function<void()>>> watchers_;
};

// Spaces out the login attempts of one peer address after a refusal: the next
// attempt waits 1 s, doubling with each refusal up to 30 s; a success clears it.
// An IPv6 peer is its /64. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // How long the caller must wait before comparing its attempt. Each attempt takes
  // its own turn, so concurrent attempts are spaced out as well. None when its turn
  // would come later than the longest wait: it is refused without a comparison and
  // takes no turn, so that it puts no later attempt off.
  std::optional<Clock::duration> reserve(const boost::asio::ip::address& peer);
  void refused(const boost::asio::ip::address& peer);
  void accepted(const boost::asio::ip::address& peer);
  // The address that stands for `peer`'s attempts.
  static boost::asio::ip::address key(const boost::asio::ip::address& peer);

 private:
  struct Entry {
    Clock::time_point next;
    Clock::duration delay{};
  };
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

// The reply shares of the peers whose sessions are open (manager::PeerShare): one per
// peer network (an IPv4 address, an IPv6 /64), and one for the host's own pages, which
// another machine's sessions never hold back. A share lives as long as a session holds
// it. Thread-safe.
class PeerShares {
 public:
  // The share of the sessions of `peer`, or of the host's own when `host`.
  std::shared_ptr<manager::PeerShare> share_of(const boost::asio::ip::address& peer, bool host);
  // The floor of the bound of the shares made from now on (manager::kPeerShareFloor).
  void set_floor(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::size_t floor_ = manager::kPeerShareFloor;
  std::map<boost::asio::ip::address, std::weak_ptr<manager::PeerShare>> peers_;
  std::weak_ptr<manager::PeerShare> host_;
};

struct AppState {
  AppState(db::DbPool pool, runtime::Blocking blocking,
           std::shared_ptr<manager::SharedAppInit> init_config, manager::ManagerClient manager,
           UnixClock clock = {});

  db::DbPool db_pool;
  // Where the routes' database reads run.
  runtime::Blocking blocking;
  std::shared_ptr<manager::SharedAppInit> init_config;
  // The way into the manager's inbox: connections, their requests, and the routes'
  // questions that need its state.
  manager::ManagerClient manager;
  LoginRegistry logins;
  LoginThrottle login_throttle;
  // What each peer's sessions hold for their replies.
  PeerShares reply_shares;
  // Which peers count as the host without a login. Loopback in the product; a
  // test fixture may narrow it to have a "remote" peer on a loopback address.
  std::function<bool(const boost::asio::ip::address&)> is_host_peer = is_loopback_peer;
};

}  // namespace kovira::http
