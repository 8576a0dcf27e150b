#include "db_fixture.hpp"
#include "kovira/db/runner.hpp"

#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace kovira::db::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(OpenDbPool, FileNameAndOlderGenerations) {
  struct Case {
    std::vector<std::string> present;  // "name/" is a folder
    std::string logged;
  };
  const Case cases[] = {
      {{}, "debug no prev db found"},
      {{"zdevdb-1", "zdevdb-3"}, "warning \nprev_db_exists: {dir}/zdevdb-3\n"},
      {{"zdevdb-2/"}, "warning \nprev_db_exists: {dir}/zdevdb-2\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) {
      if (name.ends_with('/')) {
        fs::create_directory(dir.path() / name.substr(0, name.size() - 1));
      } else {
        std::ofstream(dir.path() / name) << "old";
      }
    }
    LogCapture log;
    auto pool = open_db_pool(dir.file("zdevdb"), short_options());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->path(), dir.file("zdevdb-4"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "zdevdb-4"));

    std::string expected = c.logged;
    if (auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, dir.path().string());
    }
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    // Only the first hit is reported; older files are left as they were.
    EXPECT_EQ(log.text().find("prev_db_exists: " + dir.file("zdevdb-1")), std::string::npos);
    std::size_t entries = std::distance(fs::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, c.present.size() + 1);
  }
}

TEST(OpenDbPool, CreationFailsWithThePoolsErrorText) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto pool = open_db_pool(dir.file("missing/zdevdb"), short_options());
  const auto waited = Clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().find("unable to open database file"), std::string::npos) << pool.error();
  EXPECT_EQ(err, "error creating pool: " + pool.error() + "\n");
  EXPECT_GE(waited, short_options().create_timeout);
}

TEST(OpenDbPool, NotADatabase) {
  TempDir dir;
  std::ofstream(dir.path() / "zdevdb-4") << std::string(4096, 'x');
  // SQLite reads the file only when a statement needs it, so the pool opens and the
  // first request reports the damage.
  auto pool = open_db_pool(dir.file("zdevdb"), short_options());
  ASSERT_TRUE(pool);
  auto c = pool->get();
  auto r = execute_db_request(**c, DbRequest::Init{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Rule Violation: file is not a database");
}

class Pool : public DbTest {};

TEST_F(Pool, EveryConnectionEnforcesForeignKeys) {
  std::vector<PooledConnection> all;
  for (int i = 0; i < 10; ++i) all.push_back(conn());
  for (auto& c : all) {
    auto s = c->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_i64(0), 1);
    EXPECT_THROW(c->execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h', 7)"),
                 sqlite::Error);
  }
}

TEST_F(Pool, AnEleventhCallerWaitsThenFails) {
  std::vector<PooledConnection> all;
  for (int i = 0; i < 10; ++i) all.push_back(conn());

  const auto start = Clock::now();
  auto none = pool_->get();
  EXPECT_GE(Clock::now() - start, short_options().wait_timeout);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("timed out waiting for connection"), std::string::npos);

  // A waiter gets the first connection given back.
  auto waiter = std::async(std::launch::async, [&] { return pool_->get().ok(); });
  std::this_thread::sleep_for(50ms);
  all.pop_back();
  EXPECT_TRUE(waiter.get());
}

TEST_F(Pool, ConnectionsComeBackAfterFailedRequests) {
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(run_db_request(*pool_, DbRequest::GetKv{"absent"}).is<DbResponse::Error>());
  }
  std::vector<PooledConnection> all;
  for (int i = 0; i < 10; ++i) all.push_back(conn());
}

TEST_F(Pool, AConnectionLeftInATransactionIsReplaced) {
  auto pool = open_pool(short_options(1));
  {
    auto c = pool->get();
    (*c)->execute_batch("BEGIN; INSERT INTO _kv VALUES ('k', 'v');");
  }
  auto c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->autocommit());
  auto s = (*c)->prepare("SELECT count(*) FROM _kv");
  s.step();
  EXPECT_EQ(s.column_i64(0), 0);
}

// Temporary tables belong to one connection: seeing it again means the same one.
bool same_connection_as_before(DbPool& pool) {
  auto c = pool.get();
  auto s = (*c)->prepare("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'");
  s.step();
  return s.column_i64(0) == 1;
}

TEST_F(Pool, ConnectionsRetireByLifeAndIdleTime) {
  struct Case {
    std::chrono::milliseconds lifetime, idle;
    bool retired;
  };
  for (auto [lifetime, idle, retired] :
       {Case{1h, 1h, false}, Case{100ms, 1h, true}, Case{1h, 100ms, true}}) {
    auto options = short_options(1);
    options.max_lifetime = lifetime;
    options.idle_timeout = idle;
    options.reaper_interval = 20ms;
    auto pool = open_pool(options);
    {
      auto c = pool->get();
      (*c)->execute_batch("CREATE TEMP TABLE marker(x)");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(same_connection_as_before(*pool), !retired);
  }
}

}  // namespace
}  // namespace kovira::db::testing
