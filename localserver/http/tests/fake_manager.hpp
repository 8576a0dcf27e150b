/*
 * Sign-in requests are recorded and answered with a numbered address, account requests get a fixed
 * address and sign-in state checks get false. Any other message is queued until a test takes it
 * with next_session_message(). The worker thread fills both stores and the test's thread reads
 * them, so each access holds m_.
 */
#pragma once
// The far end of the manager's inbox for the route tests: a thread that takes what
// the server sends into the inbox, notes it and answers the routes' questions.
#include "kovira/manager/client.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace kovira::http::testing {

class FakeManager {
 public:
  FakeManager() {
    auto [tx, rx] = manager::make_inbox();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    // Started in the body, once all members exist and both inbox ends are set, because run() reads
    // rx_ at once.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeManager() { stop(); }

  manager::ManagerClient client() const { return manager::ManagerClient(tx_); }
  // run() ends only when a receive yields nothing, so the ends are closed before the join. The
  // joinable() check lets the destructor follow an explicit stop().
  void stop() {
    tx_.close();
    rx_.close();
    if (thread_.joinable()) thread_.join();
  }

  struct Signin {
    std::vector<std::pair<std::string, std::string>> extra;
    std::optional<std::string> host;
  };
  std::size_t signin_count() {
    std::lock_guard lock(m_);
    return signins_.size();
  }
  Signin last_signin() {
    std::lock_guard lock(m_);
    return signins_.empty() ? Signin{} : signins_.back();
  }

  // The next connect, request or disconnect, waiting up to 10 s for it.
  std::optional<manager::ManagerMessage> next_session_message() {
    std::unique_lock lock(m_);
    // The predicate also catches a message queued before the wait began.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !session_msgs_.empty(); }))
      return std::nullopt;
    auto m = std::move(session_msgs_.front());
    session_msgs_.pop_front();
    return m;
  }

 private:
  void run() {
    while (auto m = rx_.receive_blocking()) {
      if (auto* s = std::get_if<manager::route_call::SigninAddress>(&*m)) {
        std::size_t n;
        {
          std::lock_guard lock(m_);
          signins_.push_back({s->extra, s->host});
          n = signins_.size();
        }
        // Sent after the record is stored, so a test holding the answer already finds it counted;
        // the first sign-in gets n=1.
        s->reply.try_send("https://maker.example/signin?n=" + std::to_string(n));
      } else if (auto* a = std::get_if<manager::route_call::AccountAddress>(&*m)) {
        a->reply.try_send("https://maker.example/account");
      } else if (auto* c = std::get_if<manager::route_call::ConsumeSigninState>(&*m)) {
        c->reply.try_send(false);
      } else {
        std::lock_guard lock(m_);
        session_msgs_.push_back(std::move(*m));
        cv_.notify_all();
      }
    }
  }

  manager::InboxSender tx_;
  manager::InboxReceiver rx_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Signin> signins_;
  std::deque<manager::ManagerMessage> session_msgs_;
};

}  // namespace kovira::http::testing
