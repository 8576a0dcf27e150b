#pragma once
// The state every route reads: the database pool, the start-up information, the
// local logins with their throttle, and the way into the karaoke manager.
#include "kovira/db/pool.hpp"
#include "kovira/http/machine_limits.hpp"
#include "kovira/http/message.hpp"
#include "kovira/manager/app_init.hpp"
#include "kovira/manager/client.hpp"
#include "kovira/manager/session.hpp"
#include "kovira/pages/login.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/runtime/blocking.hpp"
#include "kovira/runtime/turns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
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

// Spaces out the login attempts of one peer after a refusal: the next attempt is
// compared no sooner than 1 s after the last, the wait doubling with each refusal
// up to 30 s; a success clears it. An IPv6 peer is its /64: its addresses share one
// schedule, and a success clears the network's wait only once none of them has a
// refusal left on record. When a turn comes it goes to the attempt first in line,
// not to whichever asks first: an address with no refusal on record before one
// with, then the address whose last turn lies furthest back, then the attempt that
// came first. So a device that keeps failing takes only the turns that no other
// address of its network waits for. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay = MachineLimits::login_first_delay;
  static constexpr std::chrono::milliseconds kMaxDelay = MachineLimits::login_longest_delay;
  static constexpr std::size_t kAddressesKept = MachineLimits::login_addresses_kept;

  // One attempt waiting for its turn. It gives up its place when destroyed.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept
        : throttle_(std::exchange(other.throttle_, nullptr)), peer_(other.peer_), id_(other.id_) {}
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // How long to wait before asking again; zero when the attempt is to be compared
    // now; none when it is to be answered as refused without a comparison: a turn
    // went to another attempt and the next would come later than the longest wait
    // after this one came. Once it has answered zero or none the attempt is done,
    // and it answers none.
    std::optional<Clock::duration> turn();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, boost::asio::ip::address peer, std::uint64_t id)
        : throttle_(throttle), peer_(peer), id_(id) {}
    LoginThrottle* throttle_;
    boost::asio::ip::address peer_;
    std::uint64_t id_;
  };

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // An attempt of `peer`, to be compared when its turn() says so.
  Attempt enter(const boost::asio::ip::address& peer);
  void refused(const boost::asio::ip::address& peer);
  // Clears `peer`'s refusals; its network's wait once no address of it has one left.
  void accepted(const boost::asio::ip::address& peer);
  // The address that stands for `peer`'s attempts.
  static boost::asio::ip::address key(const boost::asio::ip::address& peer);

 private:
  struct Waiting {
    boost::asio::ip::address peer;
    Clock::time_point since;
    bool granted = false;  // given a turn that it has not asked for yet
    bool passed = false;   // to be answered uncompared
  };
  struct Network {
    Clock::time_point next{};
    Clock::duration delay{};  // zero: not held back
    // Addresses with a refusal on record, each with the number of its last turn.
    std::map<boost::asio::ip::address, std::uint64_t> refused;
    // The waiting attempts, in the order they came.
    std::map<std::uint64_t, Waiting> waiting;
  };
  using Networks = MachineTable<Network>;

  std::optional<Clock::duration> turn(const boost::asio::ip::address& peer, std::uint64_t id);
  void leave(const boost::asio::ip::address& peer, std::uint64_t id);
  void forget_if_idle(Networks::iterator it);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Networks networks_;
  std::uint64_t last_attempt_ = 0;
  std::uint64_t last_turn_ = 0;
};

// The reply shares of the peers whose sessions are open (manager::PeerShare): one per
// machine (MachineTable), all of them in one group bounded together, with the build
// turns of their listings (manager::ShareGroup), and one for the host's own pages,
// which another machine's sessions never hold back. A share lives as long as a session
// holds it. Thread-safe.
class PeerShares {
 public:
  explicit PeerShares(const MachineLimits& limits);
  // The share of the sessions of `peer`, or of the host's own when `host`.
  std::shared_ptr<manager::PeerShare> share_of(const boost::asio::ip::address& peer, bool host);

 private:
  std::mutex mutex_;
  const manager::ShareLimits host_limits_;
  const std::shared_ptr<manager::ShareGroup> others_;
  MachineTable<std::weak_ptr<manager::PeerShare>> peers_;
  std::weak_ptr<manager::PeerShare> host_;
};

// What one other machine's pages have asked and not been answered yet
// (MachineLimits::requests): a count of the machine's own, in which the session
// holding the fewest gets the next place, and the bytes of all other machines
// together (`all`), in which the machine holding the least does. Shared by the
// machine's sessions. Thread-safe.
class MachineRequests {
 public:
  MachineRequests(std::shared_ptr<runtime::Turns> all, const MachineLimits& limits);

  // A place for a request of `bytes` read on `session`, held until the request is
  // answered (by every copy of its envelope): at once while the machine, and all other
  // machines, hold less than their bounds, otherwise once enough of their earlier
  // requests have been answered. The awaiting coroutine resumes on its own executor.
  static boost::asio::awaitable<std::shared_ptr<const manager::Asked>> place(
      std::shared_ptr<MachineRequests> self, const void* session, std::size_t bytes);
  // The machine's requests counted, and its messages read that wait for a place.
  std::size_t held() const { return machine_->held(); }
  std::size_t waiting() const { return machine_->waiting(); }

 private:
  const std::shared_ptr<runtime::Turns> machine_;
  const std::shared_ptr<runtime::Turns> all_;
  const std::size_t least_;
};

// The requests of the other machines whose sessions are open: one MachineRequests per
// machine (MachineTable), all of them bounded together; none for the host's own, which
// count in no bound. A machine's entry lives as long as a session holds it.
// Thread-safe.
class PeerRequests {
 public:
  explicit PeerRequests(const MachineLimits& limits);
  // The requests of `peer`'s machine; none when `host`.
  std::shared_ptr<MachineRequests> of(const boost::asio::ip::address& peer, bool host);
  // What all other machines' requests hold, in bytes as they are counted.
  std::size_t held_in_all() const { return all_->held(); }

 private:
  std::mutex mutex_;
  const MachineLimits limits_;
  const std::shared_ptr<runtime::Turns> all_;
  MachineTable<std::weak_ptr<MachineRequests>> machines_;
};

// How often a page's WebSocket is sent the heartbeat "ka" while it is open: the player
// page takes a link that has brought it nothing for a few of them for dead, since a
// link cut without a FIN shows its socket nothing.
inline constexpr std::chrono::milliseconds kPageHeartbeat{5000};

struct AppState {
  // `machines`: the server's own (ServerLimits::machines), which the reply shares read.
  AppState(db::DbPool pool, runtime::Blocking blocking,
           std::shared_ptr<manager::SharedAppInit> init_config, manager::ManagerClient manager,
           const MachineLimits& machines, UnixClock clock = {});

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
  // What each other machine's pages have asked and not been answered yet.
  PeerRequests requests;
  // Which peers count as the host without a login. Loopback in the product; a
  // test fixture may narrow it to have a "remote" peer on a loopback address.
  std::function<bool(const boost::asio::ip::address&)> is_host_peer = is_loopback_peer;
  // The pages' heartbeat (kPageHeartbeat in the program); zero sends none.
  std::chrono::milliseconds page_heartbeat{0};
};

}  // namespace kovira::http
