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

std::optional<pages::UserLogin> LoginRegistry::find_by_token(std::string_view token) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  std::optional<pages::UserLogin> found;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (it->second.exp < now) {
      it = by_id_.erase(it);
      continue;
    }
    if (!found && constant_time_equal(it->second.token, token)) found = it->second;
    ++it;
  }
  return found;
}

std::size_t LoginRegistry::remove_by_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  return std::erase_if(by_id_,
                       [&](const auto& e) { return constant_time_equal(e.second.token, token); });
}

std::size_t LoginRegistry::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

LoginThrottle::Clock::duration LoginThrottle::reserve(const boost::asio::ip::address& peer) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return Clock::duration::zero();
  Entry& e = it->second;
  const auto turn = std::max(now, e.next);
  // The next attempt comes no sooner than one delay after this one.
  e.next = turn + e.delay;
  return turn - now;
}

void LoginThrottle::refused(const boost::asio::ip::address& peer) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Entry& e = entries_[peer];
  e.delay = e.delay == Clock::duration::zero()
                ? Clock::duration(kFirstDelay)
                : std::min<Clock::duration>(e.delay * 2, Clock::duration(kMaxDelay));
  e.next = std::max(e.next, now + e.delay);
}

void LoginThrottle::accepted(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  entries_.erase(peer);
}

bool is_loopback_peer(const boost::asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  return false;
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
