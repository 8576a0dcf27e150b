#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace kovira::runtime {

namespace asio = boost::asio;

// Number of threads of the shared blocking pool.
std::size_t blocking_pool_size();

// The pool that runs every blocking task of the server (database requests, folder
// listings). Created on first use and shared by the whole process.
asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
asio::awaitable<R> unwrap(asio::awaitable<std::optional<R>> task) {
  std::optional<R> result = co_await std::move(task);
  co_return std::move(*result);
}
}  // namespace detail

// Runs `f` on a thread of `pool` and resumes the awaiting coroutine on its own
// executor with f's result. An exception thrown by `f` is rethrown to the awaiter.
// (Not a coroutine itself: GCC 12 mishandles lambdas that capture a coroutine's
// own parameters.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::co_spawn(
        pool,
        [f = std::move(f)]() mutable -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped in an optional: co_spawn needs a default value to report an exception.
    return detail::unwrap<R>(asio::co_spawn(
        pool,
        [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(f());
        },
        asio::use_awaitable));
  }
}

// The same on the shared blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return spawn_blocking(blocking_pool(), std::move(f));
}

}  // namespace kovira::runtime
