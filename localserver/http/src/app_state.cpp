#include "kovira/http/app_state.hpp"

#include "http_log.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "kovira/uuid.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace kovira::http {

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

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

LoginRegistry::LoginRegistry(UnixClock clock)
    : clock_(clock ? std::move(clock) : UnixClock([] { return timestamp(); })) {}

void LoginRegistry::add(pages::UserLogin login) {
  std::lock_guard lock(mutex_);
  std::string id = login.id;
  by_id_.insert_or_assign(std::move(id), std::move(login));
}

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
    calls = remove_locked([now](const pages::UserLogin& l) { return l.exp < now; }, removed);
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

void LoginRegistry::unwatch(WatchId watch) {
  std::lock_guard lock(mutex_);
  watchers_.erase(watch);
}

boost::asio::ip::address LoginThrottle::key(const boost::asio::ip::address& peer) {
  return peer_network(peer);
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::reserve(
    const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(peer));
  if (it == entries_.end()) return Clock::duration::zero();
  Entry& e = it->second;
  const auto turn = std::max(now, e.next);
  if (turn - now > kMaxDelay) return std::nullopt;
  // The next attempt comes no sooner than one delay after this one.
  e.next = turn + e.delay;
  return turn - now;
}

void LoginThrottle::refused(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  Entry& e = entries_[key(peer)];
  e.delay = e.delay == Clock::duration::zero()
                ? Clock::duration(kFirstDelay)
                : std::min<Clock::duration>(e.delay * 2, Clock::duration(kMaxDelay));
  e.next = std::max(e.next, now + e.delay);
}

void LoginThrottle::accepted(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  entries_.erase(key(peer));
}

std::shared_ptr<manager::PeerShare> PeerShares::share_of(const boost::asio::ip::address& peer,
                                                         bool host) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<manager::PeerShare>& slot = host ? host_ : peers_[peer_network(peer)];
  std::shared_ptr<manager::PeerShare> share = slot.lock();
  if (!share) {
    share = std::make_shared<manager::PeerShare>(floor_);
    slot = share;
  }
  // The peers whose sessions have all gone are forgotten.
  std::erase_if(peers_, [](const auto& entry) { return entry.second.expired(); });
  return share;
}

void PeerShares::set_floor(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  floor_ = bytes;
}

AppState::AppState(db::DbPool pool, runtime::Blocking blocking_pool,
                   std::shared_ptr<manager::SharedAppInit> init, manager::ManagerClient mgr,
                   UnixClock clock)
    : db_pool(std::move(pool)),
      blocking(std::move(blocking_pool)),
      init_config(init ? std::move(init) : std::make_shared<manager::SharedAppInit>(AppInitConfig{})),
      manager(std::move(mgr)),
      logins(std::move(clock)) {}

}  // namespace kovira::http
