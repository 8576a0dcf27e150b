#pragma once
// A bounded channel for coroutines and plain threads.
//
//   auto [tx, rx] = make_channel<Msg>(100);
//   co_await tx.send(msg);          // waits for room; false once closed
//   tx.try_send(msg);               // sent, full (dropped) or closed
//   tx.send_blocking(msg);          // waits for room on a plain thread
//   co_await tx.hand_over(msg);     // send(), the waiting receiver resumed right here
//   auto m = co_await rx.receive(); // nullopt once closed and drained
//   rx.receive_blocking_for(m, 60s);  // on a plain thread, with a limit
//   co_await (rx.receive() || timer.async_wait(use_awaitable));  // whichever first
//
// Senders that wait for room are served in the order they came: each item taken
// makes room for the oldest waiting sender's item, which the receiver moves in
// itself, so that the next item is there at once rather than once that sender's
// thread has run again.
//
// The channel closes when its last sender goes, when either end calls close(), or
// when its receiver goes. Items already buffered when it closes stay for the
// receiver; only a receiver that goes away drops them.
//
// Waiting in a coroutine: a wait honours the cancellation slot of the coroutine
// that awaits it (as Asio's awaitable operators and bind_cancellation_slot use
// it). A cancelled wait ends with operation_aborted, thrown as
// boost::system::system_error by the plain forms and set in `ec` by the forms
// that take one; a cancelled send drops its item, a cancelled receive takes
// none. While a coroutine waits, its executor counts the wait as outstanding
// work, so run() returns only once every wait has ended; a loop destroyed while
// waits are pending destroys their coroutines without resuming them.
//
// Thread contract: the channel is thread-safe; one Receiver (and the select()
// over it) is used by one coroutine or thread at a time; Senders may be copied
// and used anywhere.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kovira::runtime {

enum class SendStatus { sent, full, closed };
enum class ReceiveStatus { received, empty, closed };

namespace detail {

// A one-shot wake-up that a coroutine or a thread waits on.
class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();
// Wakes the waiter; false when it had already been woken or cancelled.
bool wake(Waiter& w);
// Completes once the waiter has been woken (at once when it already was), or
// when the awaiting coroutine's cancellation slot fires: then cancelled(w).
boost::asio::awaitable<void> wait(WaiterPtr w);
bool cancelled(const Waiter& w);
void wait_blocking(Waiter& w);
// The same with a limit: false when `deadline` came first (the waiter is then still
// to be taken off the lists it is on).
bool wait_blocking_until(Waiter& w, std::chrono::steady_clock::time_point deadline);
// true with probability 1/2.
bool coin();
void throw_aborted();

// Takes a waiter off a channel's lists when the coroutine that registered it
// does not come back for a wake-up: it was cancelled, or its frame destroyed.
template <class Unwatch>
struct WatchGuard {
  Unwatch unwatch;
  bool armed = true;
  ~WatchGuard() {
    if (armed) unwatch();
  }
};
// Spelled out for compilers without deduction for aggregates (Clang before 17).
template <class Unwatch>
WatchGuard(Unwatch) -> WatchGuard<Unwatch>;

// What every channel has apart from its item type: the lock, the state flags and
// the waiters.
class ChannelBase {
 public:
  explicit ChannelBase(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void close();
  bool is_closed();
  void add_sender();
  void drop_sender();
  // Registers `w` to be woken when an item arrives or the channel closes; false
  // (nothing registered) when there is one already or it is closed.
  bool watch_receive(const WaiterPtr& w);
  void unwatch_receive(const WaiterPtr& w);
  // Ends the wait of a sender woken, cancelled or destroyed: whether its item was
  // taken into the channel meanwhile (it is then sent, whatever ended the wait).
  bool settle_send(const WaiterPtr& w, const bool& accepted);
  std::size_t capacity() const { return capacity_; }

 protected:
  // A sender waiting for room: its item stays in its own frame until the receiver
  // moves it in, and says so in `accepted`; both are touched only under the lock.
  struct WaitingSender {
    WaiterPtr waiter;
    void* item;
    bool* accepted;
  };
  static void wake_all(std::vector<WaiterPtr>& ws);
  static void wake_all_here(std::vector<WaiterPtr>& ws);
  // Called with the lock held; the returned waiters are to be woken without it.
  std::vector<WaiterPtr> take_receivers() { return std::exchange(receivers_, {}); }
  // Every waiting sender, none of whose items was taken: they try again and find
  // the channel closed.
  std::vector<WaiterPtr> take_senders() {
    std::vector<WaiterPtr> out;
    out.reserve(senders_.size());
    for (auto& s : senders_) out.push_back(std::move(s.waiter));
    senders_.clear();
    return out;
  }
  virtual bool empty_locked() const = 0;

  std::mutex mutex_;
  std::size_t capacity_;
  bool closed_ = false;
  std::size_t sender_count_ = 0;
  std::vector<WaiterPtr> receivers_;
  std::deque<WaitingSender> senders_;

 public:
  virtual ~ChannelBase() = default;
};

template <class T>
class ChannelState : public ChannelBase {
 public:
  using ChannelBase::ChannelBase;

  // `resume_here`: a receiver that waits for the item resumes on this thread. With
  // `wait_for_room` (and then `accepted`), a full channel keeps `item` and `accepted`,
  // which must outlive the wait, to take the item in its turn.
  SendStatus try_push(T& item, const WaiterPtr* wait_for_room, bool resume_here = false,
                      bool* accepted = nullptr) {
    std::vector<WaiterPtr> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendStatus::closed;
      // Waiting senders go first: room that opens is theirs.
      if (items_.size() >= capacity_ || !senders_.empty()) {
        if (wait_for_room) senders_.push_back(WaitingSender{*wait_for_room, &item, accepted});
        return SendStatus::full;
      }
      items_.push_back(std::move(item));
      woken = take_receivers();
    }
    if (resume_here)
      wake_all_here(woken);
    else
      wake_all(woken);
    return SendStatus::sent;
  }

  ReceiveStatus try_pop(std::optional<T>& out, const WaiterPtr* wait_for_item) {
    std::vector<WaiterPtr> woken;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        if (closed_) return ReceiveStatus::closed;
        if (wait_for_item) receivers_.push_back(*wait_for_item);
        return ReceiveStatus::empty;
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      // The room goes to the oldest waiting sender, whose item is taken in now.
      if (!senders_.empty()) {
        WaitingSender s = std::move(senders_.front());
        senders_.pop_front();
        items_.push_back(std::move(*static_cast<T*>(s.item)));
        *s.accepted = true;
        woken.push_back(std::move(s.waiter));
      }
    }
    wake_all(woken);
    return ReceiveStatus::received;
  }

  // The receiver went away: close, and drop what nobody will read.
  void abandon() {
    std::deque<T> dropped;
    std::vector<WaiterPtr> r;
    std::vector<WaiterPtr> s;
    {
      // Closed under the same lock, so that no send slips into the room made.
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
      closed_ = true;
      r = take_receivers();
      s = take_senders();
    }
    wake_all(r);
    wake_all(s);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  bool empty_locked() const override { return items_.empty(); }
  std::deque<T> items_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Puts the item into the channel, waiting for room; false when the channel is
  // closed (the item is then dropped). A cancelled wait throws operation_aborted.
  boost::asio::awaitable<bool> send(T item) {
    boost::system::error_code ec;
    const bool sent = co_await send(std::move(item), ec);
    if (ec) detail::throw_aborted();
    co_return sent;
  }

  // The same, with a cancelled wait set in `ec` (and false returned).
  boost::asio::awaitable<bool> send(T item, boost::system::error_code& ec) {
    return put(std::move(item), ec, false);
  }

  // send(), except that a receiver waiting for the item resumes on this thread before
  // this returns, instead of on its own executor, and runs here until it waits again.
  // For a sender whose thread would otherwise only wake the receiver's thread and go
  // to sleep: the item is handled without a thread switch. The receiver's code must
  // be safe to run on any thread (its state its own, its completions on its executor).
  boost::asio::awaitable<bool> hand_over(T item) {
    boost::system::error_code ec;
    const bool sent = co_await put(std::move(item), ec, true);
    if (ec) detail::throw_aborted();
    co_return sent;
  }

  // Puts the item into the channel when it has room; a full or closed channel
  // drops it.
  SendStatus try_send(T item) {
    if (!state_) return SendStatus::closed;
    return state_->try_push(item, nullptr);
  }

 private:
  boost::asio::awaitable<bool> put(T item, boost::system::error_code& ec, bool here) {
    ec = {};
    if (!state_) co_return false;
    if (auto s = state_->try_push(item, nullptr, here); s != SendStatus::full)
      co_return s == SendStatus::sent;
    // (No co_await inside a switch: GCC 12 destroys such frames' locals twice.)
    while (true) {
      detail::WaiterPtr w = detail::make_waiter();
      bool accepted = false;
      const SendStatus s = state_->try_push(item, &w, here, &accepted);
      if (s != SendStatus::full) co_return s == SendStatus::sent;
      auto* state = state_.get();
      detail::WatchGuard guard{[state, &w, &accepted] { state->settle_send(w, accepted); }};
      co_await detail::wait(w);
      guard.armed = false;
      if (state->settle_send(w, accepted)) co_return true;
      if (detail::cancelled(*w)) {
        ec = boost::asio::error::operation_aborted;
        co_return false;
      }
    }
  }

 public:
  // The same on a plain thread, which it blocks. Never call it on a thread that
  // runs the receiver's executor.
  bool send_blocking(T item) {
    if (!state_) return false;
    while (true) {
      detail::WaiterPtr w = detail::make_waiter();
      bool accepted = false;
      const SendStatus s = state_->try_push(item, &w, false, &accepted);
      if (s != SendStatus::full) return s == SendStatus::sent;
      detail::wait_blocking(*w);
      if (state_->settle_send(w, accepted)) return true;
    }
  }

  void close() {
    if (state_) state_->close();
  }
  // Whether the channel is closed, so that nothing sent from now on is received: by
  // a close(), its last sender going or its receiver going.
  bool closed() const { return !state_ || state_->is_closed(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item, waiting for one; nullopt once the channel is closed and every
  // buffered item has been taken. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<std::optional<T>> receive() {
    boost::system::error_code ec;
    std::optional<T> out = co_await receive(ec);
    if (ec) detail::throw_aborted();
    co_return out;
  }

  // The same, with a cancelled wait set in `ec` (and nullopt returned).
  boost::asio::awaitable<std::optional<T>> receive(boost::system::error_code& ec) {
    ec = {};
    std::optional<T> out;
    if (!state_) co_return out;
    if (state_->try_pop(out, nullptr) != ReceiveStatus::empty) co_return out;
    while (true) {
      detail::WaiterPtr w = detail::make_waiter();
      if (state_->try_pop(out, &w) != ReceiveStatus::empty) co_return out;
      auto* state = state_.get();
      detail::WatchGuard guard{[state, &w] { state->unwatch_receive(w); }};
      co_await detail::wait(w);
      if (detail::cancelled(*w)) {
        ec = boost::asio::error::operation_aborted;
        co_return out;
      }
      guard.armed = false;
    }
  }

  // The same on a plain thread, which it blocks.
  std::optional<T> receive_blocking() {
    std::optional<T> out;
    if (!state_) return out;
    while (true) {
      detail::WaiterPtr w = detail::make_waiter();
      if (state_->try_pop(out, &w) != ReceiveStatus::empty) return out;
      detail::wait_blocking(*w);
    }
  }

  // The same with a limit on the wait: received (into `out`), closed once every
  // buffered item has been taken, or empty when nothing came within `limit`.
  ReceiveStatus receive_blocking_for(std::optional<T>& out,
                                     std::chrono::steady_clock::duration limit) {
    out.reset();
    if (!state_) return ReceiveStatus::closed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      detail::WaiterPtr w = detail::make_waiter();
      const ReceiveStatus s = state_->try_pop(out, &w);
      if (s != ReceiveStatus::empty) return s;
      if (!detail::wait_blocking_until(*w, deadline)) {
        state_->unwatch_receive(w);
        // An item or the close may have come with the deadline.
        return state_->try_pop(out, nullptr);
      }
    }
  }

  ReceiveStatus try_receive(std::optional<T>& out) {
    if (!state_) return ReceiveStatus::closed;
    return state_->try_pop(out, nullptr);
  }

  // No more sends; what is buffered can still be received.
  void close() {
    if (state_) state_->close();
  }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  // Closed, with nothing left to receive.
  bool finished() const { return !state_ || state_->finished(); }
  detail::ChannelState<T>* state() const { return state_.get(); }

 private:
  void release() {
    if (state_) state_->abandon();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// What select() took: index 1 an item of the first channel, index 2 one of the
// second, index 0 (monostate) once either channel is closed and drained
// (finished() tells which).
template <class A, class B>
using Selected = std::variant<std::monostate, A, B>;

// Waits on two receivers at once. Each call looks first at one of the two, chosen
// at random with equal chances, so that neither channel can starve the other.
// A closed channel ends the call as soon as its buffered items are taken, however
// near the call its close came: a caller can never be left waiting on the other
// channel for a close it did not see. A loop that goes on once one channel has
// finished receives from the other alone. A cancelled wait sets `ec` and returns
// monostate, taking nothing.
template <class A, class B>
boost::asio::awaitable<Selected<A, B>> select(Receiver<A>& a, Receiver<B>& b,
                                              boost::system::error_code& ec) {
  ec = {};
  while (true) {
    const bool a_first = detail::coin();
    std::optional<A> got_a;
    std::optional<B> got_b;
    bool closed = false;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == a_first) {
        auto s = a.try_receive(got_a);
        if (s == ReceiveStatus::received)
          co_return Selected<A, B>(std::in_place_index<1>, std::move(*got_a));
        closed = closed || s == ReceiveStatus::closed;
      } else {
        auto s = b.try_receive(got_b);
        if (s == ReceiveStatus::received)
          co_return Selected<A, B>(std::in_place_index<2>, std::move(*got_b));
        closed = closed || s == ReceiveStatus::closed;
      }
    }
    if (closed) co_return Selected<A, B>();
    // Both are open (a receiver without a channel counts as closed above).
    auto w = detail::make_waiter();
    // Both watches go whatever ends the wait: a wake-up by one channel, a
    // cancellation or the frame's destruction.
    auto* sa = a.state();
    auto* sb = b.state();
    detail::WatchGuard guard{[sa, sb, &w] {
      sa->unwatch_receive(w);
      sb->unwatch_receive(w);
    }};
    // A channel that got an item or closed since it was looked at is not
    // watched: the next round takes the item or reports the close.
    const bool idle = sa->watch_receive(w) && sb->watch_receive(w);
    if (idle) {
      co_await detail::wait(w);
      if (detail::cancelled(*w)) {
        ec = boost::asio::error::operation_aborted;
        co_return Selected<A, B>();
      }
    }
  }
}

// The same; a cancelled wait throws operation_aborted.
template <class A, class B>
boost::asio::awaitable<Selected<A, B>> select(Receiver<A>& a, Receiver<B>& b) {
  boost::system::error_code ec;
  Selected<A, B> got = co_await select(a, b, ec);
  if (ec) detail::throw_aborted();
  co_return got;
}

}  // namespace kovira::runtime
