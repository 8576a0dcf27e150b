#pragma once
// Awaiting database work in tests: a blocking pool of their own and a loop to run on.
#include "kovira/db/async.hpp"
#include "kovira/runtime/blocking.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace kovira::db::testing {

namespace asio = boost::asio;

// co_spawn reports through a default value, which results have not got.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on a loop of the calling thread until it ends.
template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, optional_of(std::move(task)), asio::use_future);
  io.run();
  return *fut.get();
}

}  // namespace kovira::db::testing
