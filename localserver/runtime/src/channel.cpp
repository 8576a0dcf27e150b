#include "kovira/runtime/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <unordered_map>

namespace kovira::runtime::detail {

namespace asio = boost::asio;

class WaitRegistry;

namespace {

// Keeps the waits armed on one execution context, so that the context's
// destruction can drop them: their handlers hold coroutine frames and work on a
// context that would otherwise be gone when a late wake-up posts to it.
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx);
  void shutdown() override;
  std::shared_ptr<WaitRegistry> registry;
};

}  // namespace

class Waiter : public std::enable_shared_from_this<Waiter> {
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

  // Ends the wait: woken, or cancelled. false when it had already ended. `here`: an
  // armed handler is called on this thread before this returns rather than posted.
  bool finish(bool cancel, bool here = false);

  // Keeps the handler until the wait ends, or completes it at once.
  void arm(asio::any_io_executor ex, asio::cancellation_slot slot, Handler h);

  void block() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool block_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }

  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  friend class WaitRegistry;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  Handler handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  std::shared_ptr<WaitRegistry> registry_;
};

// Lock order: a registry before a waiter. Completions are posted under the
// registry's lock, so that none reaches a context whose shutdown has begun.
class WaitRegistry {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool open() const { return open_; }
  void add(const WaiterPtr& w) { armed_.emplace(w.get(), w); }
  void remove(Waiter* w) { armed_.erase(w); }

  // Posts the waiter's handler; called with both locks held.
  static void post(Waiter& w) {
    // The slot is cleared on the handler's own executor, where it fires.
    asio::post(w.executor_, [h = std::move(w.handler_), slot = w.slot_]() mutable {
      slot.clear();
      h->call();
    });
    // The post counts as work until it runs; the wait's own count ends here.
    w.executor_ = asio::any_io_executor();
  }

  // The context shuts down: its pending waits are dropped without completing.
  void close() {
    std::vector<Waiter::Handler> handlers;
    std::vector<asio::any_io_executor> executors;
    std::unordered_map<Waiter*, WaiterPtr> armed;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      armed.swap(armed_);
      for (auto& [p, w] : armed) {
        std::lock_guard wl(w->mutex_);
        if (w->handler_) handlers.push_back(std::move(w->handler_));
        executors.push_back(std::move(w->executor_));
        w->registry_.reset();
      }
    }
    // Destroying the coroutine frames may touch channels and wake other waits:
    // no lock is held.
    handlers.clear();
    executors.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::unordered_map<Waiter*, WaiterPtr> armed_;
};

namespace {

WaitService::WaitService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), registry(std::make_shared<WaitRegistry>()) {}

void WaitService::shutdown() {
  registry->close();
}

// Fires on the thread that emits the cancellation.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->finish(true);
  }
};

}  // namespace

bool Waiter::finish(bool cancel, bool here) {
  // Taken out under the locks and called once they are released.
  Handler inline_handler;
  asio::cancellation_slot inline_slot;
  asio::any_io_executor inline_work;
  while (true) {
    std::shared_ptr<WaitRegistry> reg;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      reg = registry_;
    }
    // arm() sets registry_ together with the handler under the registry's lock;
    // taking that lock first, then finding registry_ unchanged, sees both or
    // neither. Changed meanwhile: armed, so start again with its lock.
    std::unique_lock<WaitRegistry> reg_lock;
    if (reg) reg_lock = std::unique_lock<WaitRegistry>(*reg);
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      if (registry_ != reg) continue;
      done_ = true;
      cancelled_ = cancel;
      if (handler_ && reg && reg->open()) {
        if (here) {
          inline_handler = std::move(handler_);
          inline_slot = slot_;
          // Kept until the handler has run: the work it counts keeps its loop going.
          inline_work = std::move(executor_);
        } else {
          WaitRegistry::post(*this);
        }
        reg->remove(this);
      }
    }
    if (reg_lock.owns_lock()) reg_lock.unlock();
    cv_.notify_all();
    if (inline_handler) {
      inline_slot.clear();
      inline_handler->call();
    }
    return true;
  }
}

void Waiter::arm(asio::any_io_executor ex, asio::cancellation_slot slot, Handler h) {
  // The slot belongs to the awaiting coroutine, which is suspended now: it is set
  // before the handler can be posted and cleared where it runs. A cancellation
  // that comes before the handler is kept ends the wait as a wake-up would.
  if (slot.is_connected()) slot.emplace<CancelWait>(CancelWait{weak_from_this()});
  // A wait ended before it was armed is completed from here: the handler may run on
  // another thread at once and end the wait's owner, and with it this waiter, while
  // this still holds its locks. Kept alive until they are released.
  const WaiterPtr keep = shared_from_this();
  auto& service = asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
  std::shared_ptr<WaitRegistry> reg = service.registry;
  std::lock_guard reg_lock(*reg);
  if (!reg->open()) return;  // the context is shutting down: h is dropped
  std::lock_guard lock(mutex_);
  // While the handler waits here, its executor counts it as outstanding work,
  // so the loop it runs on does not run out of work under a pending wait.
  executor_ = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
  handler_ = std::move(h);
  slot_ = slot;
  if (done_) {
    WaitRegistry::post(*this);
    return;
  }
  registry_ = reg;
  reg->add(shared_from_this());
}

WaiterPtr make_waiter() {
  return std::make_shared<Waiter>();
}

bool wake(Waiter& w) {
  return w.finish(false);
}

bool cancelled(const Waiter& w) {
  return w.cancelled();
}

namespace {
struct StartWait {
  WaiterPtr w;
  template <class H>
  void operator()(H handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    w->arm(std::move(ex), slot, std::make_unique<Waiter::HandlerOf<H>>(std::move(handler)));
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

bool wait_blocking_until(Waiter& w, std::chrono::steady_clock::time_point deadline) {
  return w.block_until(deadline);
}

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

void ChannelBase::wake_all(std::vector<WaiterPtr>& ws) {
  for (auto& w : ws) w->finish(false);
}

// Called with no lock held: the receivers run here.
void ChannelBase::wake_all_here(std::vector<WaiterPtr>& ws) {
  for (auto& w : ws) w->finish(false, true);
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

bool ChannelBase::is_closed() {
  std::lock_guard lock(mutex_);
  return closed_;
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
  std::erase_if(receivers_, [](const WaiterPtr& x) { return x->done(); });
  receivers_.push_back(w);
  return true;
}

void ChannelBase::unwatch_receive(const WaiterPtr& w) {
  std::lock_guard lock(mutex_);
  std::erase(receivers_, w);
}

bool ChannelBase::settle_send(const WaiterPtr& w, const bool& accepted) {
  std::lock_guard lock(mutex_);
  std::erase_if(senders_, [&](const WaitingSender& s) { return s.waiter == w; });
  return accepted;
}

}  // namespace kovira::runtime::detail
