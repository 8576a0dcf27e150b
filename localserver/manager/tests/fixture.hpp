#pragma once
// A running manager over a real database in a temporary folder, with sessions that
// are plain outbound queues and a cloud side that is a small double.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "../../db/tests/db_fixture.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/manager/manager.hpp"
#include "kovira/pages/response_action.hpp"
#include "kovira/runtime/thread_group.hpp"

namespace kovira::manager::testing {

namespace asio = boost::asio;
namespace ra = pages::response_action;
using namespace std::chrono_literals;
using db::testing::TempDir;

// A clock that moves only when the test says so; records every sleep asked of it.
class FakeClock : public std::enable_shared_from_this<FakeClock> {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard l(m_);
    return now_;
  }
  std::vector<std::chrono::seconds> sleeps() {
    std::lock_guard l(m_);
    return sleeps_;
  }
  // Moves time on, waking the sleeps that are due.
  void advance(std::chrono::steady_clock::duration d) {
    std::vector<runtime::Sender<int>> due;
    {
      std::lock_guard l(m_);
      now_ += d;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first <= now_) {
          due.push_back(std::move(it->second));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : due) s.try_send(1);
  }
  static asio::awaitable<void> sleep(std::shared_ptr<FakeClock> self,
                                     std::chrono::steady_clock::duration d) {
    auto ch = runtime::make_channel<int>(1);
    {
      std::lock_guard l(self->m_);
      self->sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      self->waiting_.emplace_back(self->now_ + d, std::move(ch.first));
    }
    co_await ch.second.receive();
  }
  ManagerClock clock() {
    auto self = shared_from_this();
    return ManagerClock{[self] { return self->now(); },
                        [self](std::chrono::steady_clock::duration d) { return sleep(self, d); }};
  }

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, runtime::Sender<int>>> waiting_;
};

// A loop that two threads run until it is halted, as two run the program's shared loop.
class RunningLoop : public asio::io_context {
 public:
  RunningLoop() : asio::io_context(2) {}
  ~RunningLoop() { halt(); }
  // Stops the loop and joins its threads; what is queued stays until it is destroyed.
  void halt() {
    work_.reset();
    stop();
    threads_.join();
  }

 private:
  std::optional<asio::executor_work_guard<executor_type>> work_{get_executor()};
  runtime::ThreadGroup threads_{2, 2, [this](std::size_t) { run(); }};
};

// The cloud side as a double: connects as told, records what was sent.
class FakeCloud : public CloudPort {
 public:
  asio::awaitable<CloudResult<>> connect(std::uint64_t connection) override {
    std::lock_guard l(m_);
    connects.push_back(connection);
    if (!connect_results.empty()) {
      CloudResult<> r = connect_results.front();
      connect_results.pop_front();
      if (r) connected = true;
      co_return r;
    }
    connected = true;
    co_return CloudResult<>{};
  }
  CloudResult<> send(const relay::ClientRequest& r) override {
    if (on_send) on_send();
    std::lock_guard l(m_);
    if (!connected) return CloudError(CloudError::Kind::NotConnected);
    sent.push_back(r);
    return {};
  }
  CloudResult<> disconnect() override {
    std::lock_guard l(m_);
    connected = false;
    return {};
  }
  asio::awaitable<CloudResult<>> start_sync() override {
    std::lock_guard l(m_);
    ++syncs_started;
    co_return CloudResult<>{};
  }
  void clear_cloud_songs() override {}
  asio::awaitable<void> fetch_token() override { co_return; }
  asio::awaitable<void> ping() override { co_return; }

  std::size_t connect_count() {
    std::lock_guard l(m_);
    return connects.size();
  }

  std::mutex m_;
  std::vector<std::uint64_t> connects;
  std::deque<CloudResult<>> connect_results;
  std::vector<relay::ClientRequest> sent;
  bool connected = false;
  std::size_t syncs_started = 0;
  // Called on the manager's thread at each send, before it is recorded; set before
  // the manager starts.
  std::function<void()> on_send;
};

// One page's connection: its id, the queue the manager fills and its place at the
// notice board, which it reads as the connection's writer does: when the queue is empty.
struct Page {
  Uuid id;
  OutboundReceiver rx;
  std::uint32_t seq = 0;
  std::shared_ptr<NoticeReader> notices = std::make_shared<NoticeReader>(make_writer_wake().first);
  std::deque<OutFrame> taken;

  // The next frame written to the page, if one is there now.
  std::optional<OutFrame> next_frame() {
    std::optional<OutFrame> f;
    if (rx.try_receive(f) == runtime::ReceiveStatus::received) return f;
    if (taken.empty())
      for (auto& n : notices->take()) taken.push_back(std::move(n));
    if (taken.empty()) return std::nullopt;
    f = std::move(taken.front());
    taken.pop_front();
    return f;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // As the program stops: the loop's threads first, then the blocking pool, whose
  // dropped work is destroyed while the loop it would resume on still exists.
  ~ManagerTest() override {
    io_.halt();
    blocking_.stop();
  }
  void SetUp() override { open_db(); }
  void TearDown() override { stop(); }

  void open_db() {
    auto pool = db::open_db_pool(dir_.file("zdevdb"), db::testing::short_options());
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(pool).value());
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    auto r = db::execute_db_request(**conn, db::DbRequest::Init{"zdevdb"});
    ASSERT_TRUE(r);
  }

  // Starts the manager; tests adjust `setup_` before.
  void start() {
    auto [tx, rx] = make_inbox();
    ManagerSetup s;
    s.host_info = {"linux", "/", "/home/host", "1.2.3", "1.2.3-p", true};
    s.db_pool = *pool_;
    s.blocking = blocking_.handle();
    s.app_init = app_init_;
    s.cloud = cloud_;
    s.local_net_address = "192.168.1.20";
    s.port = 22280;
    s.site_base = "https://example.test/kvr/c4e1a7b3/";
    s.start_scanner = start_scanner_;
    s.manager_tx = tx;
    s.stall_limit = stall_limit_;
    s.waiting_bytes_limit = waiting_bytes_limit_;
    s.listing_kept_for = listing_kept_for_;
    if (clock_) s.clock = clock_->clock();
    auto h = start_manager(io_.get_executor(), std::move(s), std::move(rx));
    ASSERT_TRUE(h);
    handle_ = h.value();
    inbox_ = tx;
  }

  void stop() {
    if (inbox_) {
      handle_.stop();
      inbox_ = InboxSender();
    }
  }

  // `share`: what the sessions of the page's machine hold (none: one of its own).
  Page connect(UserType role = UserType::Admin, std::string name = "Guest",
               std::shared_ptr<PeerShare> share = nullptr) {
    auto [tx, rx] = make_outbound_queue();
    Page p{Uuid::random_v4(), std::move(rx)};
    Connect c{p.id, std::move(tx), role, std::move(name), nullptr, 0, std::move(share), p.notices};
    EXPECT_TRUE(inbox_.send_blocking(ManagerMessage(std::move(c))));
    return p;
  }

  // A share in a group of its own with `limits`.
  static std::shared_ptr<PeerShare> share_with(ShareLimits limits) {
    return std::make_shared<PeerShare>(std::make_shared<ShareGroup>(limits));
  }

  static WsRxMessage request(Page& p, RequestAction action, std::optional<std::string> cmi = std::nullopt,
                             std::optional<Pagenation> page = std::nullopt) {
    return WsRxMessage{std::move(action), {page, p.id, std::move(cmi), 42, 0, p.seq++}};
  }
  void send(Page& p, RequestAction action, std::optional<std::string> cmi = std::nullopt,
            std::optional<Pagenation> page = std::nullopt) {
    WsRxMessage m = request(p, std::move(action), std::move(cmi), page);
    EXPECT_TRUE(inbox_.send_blocking(ManagerMessage(manager_message::WsRx{std::move(m)})));
  }
  void post(ManagerMessage m) { EXPECT_TRUE(inbox_.send_blocking(std::move(m))); }

  // The next reply of a page within a generous time, or none.
  static std::optional<pages::ResponseActionMessage> next(Page& p,
                                                             std::chrono::milliseconds within = 10s) {
    auto text = next_text(p, within);
    if (!text) return std::nullopt;
    auto r = codec::read_json<pages::ResponseActionMessage>(*text);
    EXPECT_TRUE(r) << r.error().message << " in " << *text;
    if (!r) return std::nullopt;
    return std::move(r).value();
  }
  static std::optional<std::string> next_text(Page& p, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      if (auto f = p.next_frame()) return f->whole();
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits for the manager to have handled everything sent so far: a round trip.
  void settle(Page& p) {
    send(p, pages::request_action::GetLocalAddress{}, "settle");
    while (auto m = next(p)) {
      if (m->cmi == "settle") return;
      skipped_.push_back(*m);
    }
    ADD_FAILURE() << "no answer to the round trip";
  }

  // Waits until the blocking pool has finished what was queued on it so far: its two
  // threads each take one of two jobs that wait for each other.
  void drain_blocking() {
    auto met = std::make_shared<std::latch>(2);
    auto done = std::make_shared<std::latch>(2);
    for (int i = 0; i < 2; ++i) {
      asio::post(blocking_.handle().get_executor(), [met, done] {
        met->arrive_and_wait();
        done->count_down();
      });
    }
    done->wait();
  }

  // Waits, within a generous time, until `ready` says so; whether it did.
  static bool eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  template <class A>
  static const A* as(const std::optional<pages::ResponseActionMessage>& m) {
    return m ? std::get_if<A>(&m->action) : nullptr;
  }

  TempDir dir_;
  std::optional<db::DbPool> pool_;
  RunningLoop io_;
  runtime::BlockingPool blocking_{2};
  std::shared_ptr<SharedAppInit> app_init_ = std::make_shared<SharedAppInit>(AppInitConfig{});
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeClock> clock_;
  ScannerStarter start_scanner_;
  // Long, so that no page is dropped for a pause of its test on a loaded machine; the
  // tests of stalled pages set their own.
  std::chrono::milliseconds stall_limit_ = 5min;
  std::size_t waiting_bytes_limit_ = kWaitingBytesLimit;
  // Long, so that no test sees a listing made anew because its pause outlasted the
  // keep; the test of the keep sets its own.
  std::chrono::milliseconds listing_kept_for_ = 5min;
  ManagerHandle handle_;
  InboxSender inbox_;
  std::vector<pages::ResponseActionMessage> skipped_;
};

}  // namespace kovira::manager::testing
