#include "kovira/db/runner.hpp"
#include "async_fixture.hpp"
#include "db_fixture.hpp"

#include <sqlite3.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kovira::db::testing {
namespace {

class Runners : public DbTest {
 protected:
  runtime::BlockingPool blocking_pool_{4};
  runtime::Blocking blocking_ = blocking_pool_.handle();

  std::vector<PooledConnection> take_all() {
    std::vector<PooledConnection> all;
    for (int i = 0; i < 10; ++i) all.push_back(conn());
    return all;
  }
};

TEST_F(Runners, BlockingRunnerAnswersOrFoldsFailures) {
  EXPECT_EQ(run_db_request(*pool_, DbRequest::Healthcheck{}), DbResponse::Success{});

  LogCapture log;
  EXPECT_EQ(run_db_request(*pool_, DbRequest::GetKv{"absent"}), DbResponse::Error{"DB ERROR"});
  EXPECT_NE(log.text().find("error DB ERROR NotFound"), std::string::npos);

  // A page's query for a row that is not there is answered, not failed.
  EXPECT_EQ(db_query_task(*pool_, DbRequest::GetSongById{4242}), DbResponse::NotFound{});
  EXPECT_EQ(db_query_task(*pool_, DbRequest::Healthcheck{}), DbResponse::Success{});

  auto held = take_all();
  EXPECT_EQ(db_query_task(*pool_, DbRequest::GetSongById{1}), DbResponse::Error{"FAILED TO GET POOL"});
  EXPECT_EQ(db_request_task(*pool_, DbRequest::Healthcheck{}),
            DbResponse::Error{"FAILED TO GET POOL"});
  EXPECT_NE(log.text().find("error FAILED TO GET POOL timed out waiting for connection"),
            std::string::npos)
      << log.text();
}

TEST_F(Runners, GetDbConnection) {
  {
    auto c = get_db_connection(*pool_);
    ASSERT_TRUE(c);
  }
  auto held = take_all();
  auto none = get_db_connection(*pool_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), DbErrors::Other("Failed to get pool"));
}

TEST_F(Runners, AwaitedRunnerKeepsTheExecutorsOutcome) {
  auto ok = block_on(run_db_request_async(*pool_, blocking_, DbRequest::Healthcheck{}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, DbResponse::Success{});

  auto missing = block_on(run_db_request_async(*pool_, blocking_, DbRequest::GetKv{"absent"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DbErrors::NotFound());
}

TEST_F(Runners, AwaitedRunnerWithoutAConnection) {
  auto held = take_all();
  auto r = block_on(run_db_request_async(*pool_, blocking_, DbRequest::Healthcheck{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::Other("Failed to get pool"));
}

TEST_F(Runners, AwaitedTaskThatEndsWithoutAResult) {
  auto r = block_on(run(*pool_, blocking_, [](Connection&) -> DbResult<int> {
    throw std::runtime_error("broken");
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::Other("Failed to query"));
  // Its connection went back.
  auto held = take_all();
}

TEST_F(Runners, WaitingForAConnectionLeavesTheRuntimeThreadFree) {
  auto options = short_options(1);
  options.wait_timeout = 5s;
  auto pool = open_pool(options);
  auto held = pool->get();

  asio::io_context io;  // one runtime thread: the test's own
  std::atomic<bool> timer_fired = false;
  auto request = asio::co_spawn(
      io, optional_of(run_db_request_async(*pool, blocking_, DbRequest::Healthcheck{})), asio::use_future);
  auto other = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    timer_fired = true;
    // Only now give the connection back; the request has been waiting for it.
    held = Result<PooledConnection, std::string>(std::string("released"));
  };
  asio::co_spawn(io, other(), asio::detached);
  io.run();
  EXPECT_TRUE(timer_fired);
  auto r = *request.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DbResponse::Success{});
}

TEST_F(Runners, ManyAwaitedRequestsAtOnce) {
  // Four requests per connection: with the server's wait for a free connection,
  // every one of them gets one, however loaded the machine is.
  PoolOptions options = short_options();
  options.wait_timeout = PoolOptions{}.wait_timeout;
  pool_ = open_pool(options, false);
  asio::io_context io;
  std::vector<std::future<std::optional<DbResult<DbResponse>>>> results;
  for (int i = 0; i < 40; ++i) {
    results.push_back(asio::co_spawn(
        io, optional_of(run_db_request_async(*pool_, blocking_, DbRequest::GetIncrementSyncCount{})),
        asio::use_future));
  }
  io.run();
  for (auto& f : results) {
    auto r = *f.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  }
  EXPECT_EQ(*exec(DbRequest::GetIncrementSyncCount{}), DbResponse::Count{41});
}

// Awaited writes wait for their turn in the queue of the blocking pool's thread for
// writes: with the pool's two threads and the write turn held, a read awaited behind
// many writes is answered while they wait.
TEST_F(Runners, AwaitedWritesWaitingForTheirTurnLeaveReadsTheirThreads) {
  runtime::BlockingPool two(2);
  asio::io_context io;
  std::optional<Result<PooledConnection, std::string>> held(pool_->get(PoolUse::write));
  ASSERT_TRUE(*held) << held->error();
  constexpr int kWrites = 6;
  int written = 0;
  bool read = false;
  // Against a hang when the read waits for the writes.
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) held.reset();
  });
  const auto end_when_done = [&] {
    if (read && written == kWrites) guard.cancel();
  };
  for (int i = 0; i < kWrites; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await run_db_request_async(*pool_, two.handle(),
                                                 DbRequest::GetIncrementSyncCount{});
          EXPECT_TRUE(r) << (r ? "" : r.error().debug());
          ++written;
          end_when_done();
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_db_request_async(*pool_, two.handle(), DbRequest::Healthcheck{});
        EXPECT_TRUE(r);
        EXPECT_EQ(written, 0) << "the read waited for the writes";
        read = true;
        held.reset();
        end_when_done();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(read);
  EXPECT_EQ(written, kWrites);
  EXPECT_EQ(*exec(DbRequest::GetIncrementSyncCount{}), DbResponse::Count{kWrites + 1});
}

// A short read runs on the calling thread when it can do so at once. Where that
// would wait (no idle connection, the file locked by another program), it runs on
// the blocking pool instead, and the calling thread is never held.
TEST_F(Runners, AReadNowRunsHereOrOnTheBlockingPool) {
  PoolOptions options = short_options();
  options.wait_timeout = 60s;  // hang guards
  options.busy_timeout = 60s;
  pool_ = open_pool(options);
  ASSERT_TRUE(exec(DbRequest::Healthcheck{}));
  conn()->execute_batch(
      "INSERT INTO _songs (id, title) VALUES (1, 'One');"
      "INSERT INTO _song_medias (path, filename, hash, duration, media_type, song_id) "
      "VALUES ('/one.mp4', 'one.mp4', 'h1', 60, 'mp4', 1)");

  const auto test_thread = std::this_thread::get_id();
  enum class Hold { Nothing, EveryConnection, FileLock };
  for (Hold hold : {Hold::Nothing, Hold::EveryConnection, Hold::FileLock}) {
    SCOPED_TRACE(static_cast<int>(hold));
    asio::io_context io;
    std::vector<PooledConnection> held;
    std::unique_ptr<sqlite::Connection> locker;
    if (hold == Hold::EveryConnection) held = take_all();
    if (hold == Hold::FileLock) {
      // Another program's writer in the middle of its commit.
      locker = sqlite::Connection::open(dir_.file("zdevdb-4"), SQLITE_OPEN_READWRITE);
      locker->execute_batch("BEGIN EXCLUSIVE");
    }
    auto release = [&] {
      held.clear();
      if (locker) locker->execute_batch("COMMIT");
    };
    std::mutex mutex;
    std::vector<bool> ran_here;
    auto read = [&](Connection& c) {
      {
        std::lock_guard lock(mutex);
        ran_here.push_back(std::this_thread::get_id() == test_thread);
      }
      // What was held goes once the read has left this thread.
      if (ran_here.size() == 1 && ran_here.front()) asio::post(io, release);
      return get_song_medias(c, 1);
    };
    auto found = asio::co_spawn(io, optional_of(read_now_or_run(*pool_, blocking_, read)),
                                asio::use_future);
    if (hold == Hold::EveryConnection) asio::post(io, release);
    io.run();
    auto media = *found.get();
    ASSERT_TRUE(media) << media.error().debug();
    EXPECT_EQ(media->path, "/one.mp4");
    const std::vector<bool> expected = hold == Hold::Nothing          ? std::vector{true}
                                       : hold == Hold::EveryConnection ? std::vector{false}
                                                                       : std::vector{true, false};
    EXPECT_EQ(ran_here, expected);
  }
}

}  // namespace
}  // namespace kovira::db::testing
