#include "kovira/runtime/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <random>

namespace kovira::runtime::detail {

namespace asio = boost::asio;

class Waiter {
 public:
  // A completion handler of any type, moved in once and called once.
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void call() = 0;
  };
  template <class H>
  struct HandlerOf : HandlerBase {
    explicit HandlerOf(H h) : h(std::move(h)) {}
    void call() override { std::move(h)(); }
    H h;
  };
  using Handler = std::unique_ptr<HandlerBase>;

  bool wake() {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      if (woken_) return false;
      woken_ = true;
      h = std::move(handler_);
    }
    cv_.notify_all();
    if (h) complete(std::move(h));
    return true;
  }

  // Keeps the handler until the wake-up, or completes it at once.
  void arm(asio::any_io_executor ex, Handler h) {
    {
      std::lock_guard lock(mutex_);
      // While the handler waits here, its executor counts it as outstanding work,
      // so the loop it runs on cannot stop and be destroyed under the wake-up.
      executor_ = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
      if (!woken_) {
        handler_ = std::move(h);
        return;
      }
    }
    complete(std::move(h));
  }

  void block() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
  }

  bool woken() {
    std::lock_guard lock(mutex_);
    return woken_;
  }

 private:
  // Never run inline: the waker may hold locks, and the waiting coroutine resumes
  // on its own executor.
  void complete(Handler h) {
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex_);
      ex = std::move(executor_);
    }
    asio::post(ex, [h = std::move(h)]() mutable { h->call(); });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  Handler handler_;
  asio::any_io_executor executor_;
};

WaiterPtr make_waiter() {
  return std::make_shared<Waiter>();
}

bool wake(Waiter& w) {
  return w.wake();
}

namespace {
struct StartWait {
  WaiterPtr w;
  template <class H>
  void operator()(H handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    w->arm(std::move(ex), std::make_unique<Waiter::HandlerOf<H>>(std::move(handler)));
  }
};
}  // namespace

// Not a coroutine itself: GCC 12 mishandles lambdas that capture a coroutine's
// own parameters.
asio::awaitable<void> wait(WaiterPtr w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(StartWait{std::move(w)},
                                                                      asio::use_awaitable);
}

void wait_blocking(Waiter& w) {
  w.block();
}

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

void ChannelBase::wake_all(std::vector<WaiterPtr>& ws) {
  for (auto& w : ws) w->wake();
}

void ChannelBase::close() {
  std::vector<WaiterPtr> r;
  std::vector<WaiterPtr> s;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    r = take_receivers();
    s = take_senders();
  }
  wake_all(r);
  wake_all(s);
}

void ChannelBase::add_sender() {
  std::lock_guard lock(mutex_);
  ++sender_count_;
}

void ChannelBase::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --sender_count_ == 0;
  }
  if (last) close();
}

bool ChannelBase::watch_receive(const WaiterPtr& w) {
  std::lock_guard lock(mutex_);
  if (closed_ || !empty_locked()) return false;
  // Wake-ups that select() left behind in a channel that stayed quiet.
  std::erase_if(receivers_, [](const WaiterPtr& x) { return x->woken(); });
  receivers_.push_back(w);
  return true;
}

void ChannelBase::unwatch_receive(const WaiterPtr& w) {
  std::lock_guard lock(mutex_);
  std::erase(receivers_, w);
}

}  // namespace kovira::runtime::detail
