/*
 * Keeps the server's shared state: the logins in force, the pace of login attempts, and the reply
 * and request limits per machine. The login registry drops expired entries as tokens are looked up
 * and tells watchers once its lock is released. The throttle makes a network wait after refusals:
 * an attempt enters, asks for its turn until it gets a final answer, and the outcome is reported
 * as refused or accepted. The limit objects are held by weak pointers, so they last as long as the
 * sessions using them. AppState builds these parts from one set of machine limits.
 */
#include "kovira/http/app_state.hpp"

#include "http_log.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "kovira/uuid.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <tuple>

namespace kovira::http {

// Only builds the login; it takes effect once it is added to a LoginRegistry. `now` must be on the
// same clock as the registry's, since exp is later compared with that.
pages::UserLogin new_admin_login(std::string username, std::uint64_t now) {
  login_log()->warn("USING TEST ADMIN LOGIN !!!");
  const std::string a = Uuid::random_v4().to_string();
  const std::string b = Uuid::random_v4().to_string();
  pages::UserLogin login;
  login.id = b;
  login.username = std::move(username);
  login.token = a;
  login.ws_token = a;
  login.user_type = pages::UserType::Admin;
  login.exp = now + kLoginLifetimeSeconds;
  return login;
}

// The time taken does not depend on where the bytes differ; only a difference in length returns
// early. Two empty views are equal and never reach CRYPTO_memcmp, whose pointers could then be
// null.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

LoginRegistry::LoginRegistry(UnixClock clock)
    : clock_(clock ? std::move(clock) : UnixClock([] { return timestamp(); })) {}

void LoginRegistry::add(pages::UserLogin login) {
  std::lock_guard lock(mutex_);
  // The key is copied out before the login is moved. Adding an id that is already present replaces
  // its login, and the watchers of that id stay in place without being called.
  std::string id = login.id;
  by_id_.insert_or_assign(std::move(id), std::move(login));
}

// The caller must hold mutex_. The watchers' callbacks are taken out and returned, not run here,
// so that the caller can run them after unlocking and a callback may use the registry again
// without meeting a held lock.
template <class Pred>
std::vector<std::function<void()>> LoginRegistry::remove_locked(Pred pred, std::size_t& removed) {
  std::vector<std::function<void()>> calls;
  removed = 0;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (!pred(it->second)) {
      ++it;
      continue;
    }
    for (auto w = watchers_.begin(); w != watchers_.end();) {
      if (w->second.first == it->first) {
        // The callback leaves the map together with its entry, so a removal hands it out only
        // once. One id may have several watchers, hence the scan of the whole map.
        calls.push_back(std::move(w->second.second));
        w = watchers_.erase(w);
      } else {
        ++w;
      }
    }
    it = by_id_.erase(it);
    ++removed;
  }
  return calls;
}

namespace {
void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& c : calls)
    if (c) c();
}
}  // namespace

std::optional<pages::UserLogin> LoginRegistry::find_by_token(std::string_view token) {
  const std::uint64_t now = clock_();
  std::optional<pages::UserLogin> found;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    // A login stays valid through its expiry value: with exp 100 it is still found when the clock
    // reads 100 and removed when it reads 101.
    calls = remove_locked([now](const pages::UserLogin& l) { return l.exp < now; }, removed);
    // The map is keyed by id, not by token, so the entries are scanned. The match is copied out
    // and stays usable after the lock is released, even if the login is then removed.
    for (const auto& [id, login] : by_id_)
      if (!found && constant_time_equal(login.token, token)) found = login;
  }
  call_all(calls);
  return found;
}

std::size_t LoginRegistry::remove_by_token(std::string_view token) {
  std::size_t removed = 0;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    calls = remove_locked(
        [token](const pages::UserLogin& l) { return constant_time_equal(l.token, token); },
        removed);
  }
  call_all(calls);
  return removed;
}

void LoginRegistry::remove_expired() {
  const std::uint64_t now = clock_();
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    calls = remove_locked([now](const pages::UserLogin& l) { return l.exp < now; }, removed);
  }
  call_all(calls);
}

std::optional<std::uint64_t> LoginRegistry::expiry_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second.exp;
}

std::size_t LoginRegistry::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

LoginRegistry::WatchId LoginRegistry::watch(const std::string& id,
                                            std::function<void()> on_removed) {
  // Looking up the id and storing the watcher happen under one lock, so a removal cannot slip in
  // between and go unreported. If the id is already gone, the callback runs right here, unlocked,
  // and the returned number matches no entry.
  std::unique_lock lock(mutex_);
  const WatchId w = next_watch_++;
  if (!by_id_.contains(id)) {
    lock.unlock();
    if (on_removed) on_removed();
    return w;
  }
  watchers_.emplace(w, std::pair(id, std::move(on_removed)));
  return w;
}

// Unknown numbers are ignored. A callback that a removal has already taken out of the map may
// still run after this returns.
void LoginRegistry::unwatch(WatchId watch) {
  std::lock_guard lock(mutex_);
  watchers_.erase(watch);
}

boost::asio::ip::address LoginThrottle::key(const boost::asio::ip::address& peer) {
  return Networks::key(peer);
}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_) throttle_->leave(peer_, id_);
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::Attempt::turn() {
  if (!throttle_) return std::nullopt;
  auto t = throttle_->turn(peer_, id_);
  // None and zero are final answers, and the throttle has already dropped the attempt by then.
  // Clearing the pointer keeps the destructor from leaving a second time; a positive wait keeps
  // the attempt in line.
  if (!t || *t == Clock::duration::zero()) throttle_ = nullptr;
  return t;
}

LoginThrottle::Attempt LoginThrottle::enter(const boost::asio::ip::address& peer) {
  const auto address = unmapped(peer);
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // Ids only rise, so they also give the order of arrival used when ranking attempts.
  const std::uint64_t id = ++last_attempt_;
  networks_[address].waiting.emplace(id, Waiting{address, now});
  return Attempt(this, address, id);
}

// Answers zero when the attempt may go ahead, none when it is turned away, and otherwise how long
// to wait before asking again.
std::optional<LoginThrottle::Clock::duration> LoginThrottle::turn(
    const boost::asio::ip::address& peer, std::uint64_t id) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = networks_.find(peer);
  if (it == networks_.end()) return std::nullopt;
  Network& n = it->second;
  auto self = n.waiting.find(id);
  if (self == n.waiting.end()) return std::nullopt;
  const auto done = [&](std::optional<Clock::duration> answer) {
    n.waiting.erase(self);
    // This may erase the whole network, so neither `n` nor `it` may be used after done() has run.
    forget_if_idle(it);
    return answer;
  };
  // A grant may have been given earlier, while another attempt was asking. A zero delay means that
  // no refusal is in force, so nobody has to wait.
  if (self->second.granted || n.delay == Clock::duration::zero())
    return done(Clock::duration::zero());
  if (self->second.passed) return done(std::nullopt);
  if (now < n.next) return n.next - now;

  // The turn is free: it goes to the attempt first in line, which may be another
  // one that has not asked yet.
  const auto rank = [&](const std::pair<const std::uint64_t, Waiting>& w) {
    // Addresses without a recorded refusal come first, then those whose last refusal or turn lies
    // furthest back, then the earlier arrival. One address that keeps failing thus cannot hold
    // back the others of its network.
    const auto r = n.refused.find(w.second.peer);
    return r == n.refused.end() ? std::tuple(false, std::uint64_t{0}, w.first)
                                : std::tuple(true, r->second, w.first);
  };
  auto first = self;
  for (auto w = n.waiting.begin(); w != n.waiting.end(); ++w) {
    if (!w->second.granted && !w->second.passed && rank(*w) < rank(*first)) first = w;
  }
  n.next = now + n.delay;
  // A turn given to a refused address moves it behind the other refused ones.
  if (auto r = n.refused.find(first->second.peer); r != n.refused.end()) r->second = ++last_turn_;
  // The others keep their place while the next turn comes within the longest wait.
  for (auto& [other, w] : n.waiting) {
    // With a turn given at second 10 and a delay of 4, the next comes at 14; an attempt waiting
    // since second 3 would then have waited 11 seconds and is passed over if kMaxDelay is shorter.
    if (other != first->first && !w.granted && n.next - w.since > kMaxDelay) w.passed = true;
  }
  if (first == self) return done(Clock::duration::zero());
  // The chosen attempt learns of its grant when it next asks; the asking one waits for the
  // following turn unless it has just been passed over.
  first->second.granted = true;
  if (self->second.passed) return done(std::nullopt);
  return n.next - now;
}

void LoginThrottle::leave(const boost::asio::ip::address& peer, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = networks_.find(peer);
  if (it == networks_.end()) return;
  it->second.waiting.erase(id);
  forget_if_idle(it);
}

// A network with a delay is kept even with nobody waiting, since forgetting it would wipe out the
// penalty. The iterator must not be used afterwards.
void LoginThrottle::forget_if_idle(Networks::iterator it) {
  if (it->second.delay == Clock::duration::zero() && it->second.waiting.empty())
    networks_.erase(it);
}

void LoginThrottle::refused(const boost::asio::ip::address& peer) {
  const auto address = unmapped(peer);
  const auto now = now_();
  std::lock_guard lock(mutex_);
  Network& n = networks_[address];
  // The delay starts at kFirstDelay and doubles with each refusal, so the third gives four times
  // the first, up to kMaxDelay.
  n.delay = n.delay == Clock::duration::zero()
                ? Clock::duration(kFirstDelay)
                : std::min<Clock::duration>(n.delay * 2, Clock::duration(kMaxDelay));
  n.next = std::max(n.next, now + n.delay);
  n.refused[address] = ++last_turn_;
  if (n.refused.size() > kAddressesKept) {
    // Drops the address with the oldest mark; the one just refused holds the newest number.
    n.refused.erase(
        std::min_element(n.refused.begin(), n.refused.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

void LoginThrottle::accepted(const boost::asio::ip::address& peer) {
  const auto address = unmapped(peer);
  std::lock_guard lock(mutex_);
  auto it = networks_.find(address);
  if (it == networks_.end()) return;
  Network& n = it->second;
  n.refused.erase(address);
  // A success clears only its own address. While others of the network still have refusals on
  // record, the delay stays, so one good login does not lift it for them.
  if (!n.refused.empty()) return;
  n.delay = Clock::duration::zero();
  n.next = Clock::time_point{};
  forget_if_idle(it);
}

PeerShares::PeerShares(const MachineLimits& limits)
    : host_limits_(limits.host_replies()),
      others_(std::make_shared<manager::ShareGroup>(limits.other_machines_replies())) {}

std::shared_ptr<manager::PeerShare> PeerShares::share_of(const boost::asio::ip::address& peer,
                                                         bool host) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<manager::PeerShare>& slot = host ? host_ : peers_[peer];
  std::shared_ptr<manager::PeerShare> share = slot.lock();
  if (!share) {
    // The host gets a group of its own, while the peers on other machines all draw on the single
    // group others_.
    share = std::make_shared<manager::PeerShare>(
        host ? std::make_shared<manager::ShareGroup>(host_limits_) : others_);
    slot = share;
  }
  // The peers whose sessions have all gone are forgotten.
  peers_.erase_if([](const auto& entry) { return entry.second.expired(); });
  return share;
}

MachineRequests::MachineRequests(std::shared_ptr<runtime::Turns> all, const MachineLimits& limits)
    : machine_(std::make_shared<runtime::Turns>(limits.requests)),
      all_(std::move(all)),
      least_(limits.request_counted_least) {}

// `self` is taken by value so that the object outlives the waits. The machine's own turn comes
// first, so a session held up by its machine's limit does not occupy room in the total shared by
// all machines.
boost::asio::awaitable<std::shared_ptr<const manager::Asked>> MachineRequests::place(
    std::shared_ptr<MachineRequests> self, const void* session, std::size_t bytes) {
  auto asked = std::make_shared<manager::Asked>();
  // Nobody leaves these lines: a wait ends with its coroutine.
  asked->machine = co_await runtime::Turns::take(self->machine_, session, 0);
  // Small requests count as least_ bytes, so that a flood of tiny ones still uses up the shared
  // total.
  asked->all =
      co_await runtime::Turns::take(self->all_, self.get(), 0, 0, std::max(bytes, self->least_));
  co_return asked;
}

PeerRequests::PeerRequests(const MachineLimits& limits)
    : limits_(limits), all_(std::make_shared<runtime::Turns>(limits.request_bytes_in_all)) {}

std::shared_ptr<MachineRequests> PeerRequests::of(const boost::asio::ip::address& peer, bool host) {
  // The host is not limited here; callers get a null pointer and must allow for it.
  if (host) return nullptr;
  std::lock_guard lock(mutex_);
  std::weak_ptr<MachineRequests>& slot = machines_[peer];
  std::shared_ptr<MachineRequests> requests = slot.lock();
  if (!requests) {
    requests = std::make_shared<MachineRequests>(all_, limits_);
    slot = requests;
  }
  // The machines whose sessions have all gone are forgotten.
  machines_.erase_if([](const auto& entry) { return entry.second.expired(); });
  return requests;
}

// A null `init` is replaced by a holder with a default configuration, so handlers can use
// init_config without checking it.
AppState::AppState(db::DbPool pool, runtime::Blocking blocking_pool,
                   std::shared_ptr<manager::SharedAppInit> init, manager::ManagerClient mgr,
                   const MachineLimits& machines, UnixClock clock)
    : db_pool(std::move(pool)),
      blocking(std::move(blocking_pool)),
      init_config(init ? std::move(init) : std::make_shared<manager::SharedAppInit>(AppInitConfig{})),
      manager(std::move(mgr)),
      logins(std::move(clock)),
      reply_shares(machines),
      requests(machines) {}

}  // namespace kovira::http
