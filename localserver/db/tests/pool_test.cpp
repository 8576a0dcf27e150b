#include "db_fixture.hpp"
#include "kovira/db/runner.hpp"

#include <sqlite3.h>

#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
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

// A folder that is not there does not appear by waiting: the start fails at once
// instead of after the creation deadline.
TEST(OpenDbPool, CreationFailsWithThePoolsErrorText) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  PoolOptions options = short_options();
  options.create_timeout = std::chrono::minutes(5);
  const auto start = Clock::now();
  auto pool = open_db_pool(dir.file("missing/zdevdb"), options);
  const auto waited = Clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().find("unable to open database file"), std::string::npos) << pool.error();
  EXPECT_EQ(err, "error creating pool: " + pool.error() + "\n");
  EXPECT_LT(waited, options.create_timeout);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OpenDbPool, AFileThatIsNotADatabaseIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::string content;
    bool opens;
  };
  const Case cases[] = {
      {"empty file: a new database", "", true},
      {"text", std::string(4096, 'x'), false},
      {"short text", "hello\n", false},
      {"a header without pages", std::string("SQLite format 3\0", 16) + std::string(84, '\0'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "zdevdb-4";
    std::ofstream(file, std::ios::binary) << c.content;
    ::testing::internal::CaptureStderr();
    auto pool = open_db_pool(dir.file("zdevdb"), short_options());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.ok(), c.opens) << (pool ? "" : pool.error());
    if (!pool) {
      EXPECT_EQ(pool.error(), "file is not a database");
      EXPECT_EQ(err, "error creating pool: file is not a database\n");
    }
    EXPECT_EQ(file_text(file), c.content);
    // Nothing was written beside it either (a journal).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(OpenDbPool, AReadOnlyDatabaseOpens) {
  TempDir dir;
  const std::string file = dir.file("zdevdb-4");
  {
    auto pool = DbPool::open(file, short_options(1));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(execute_db_request(**pool->get(), DbRequest::Init{}));
  }
  auto pool = DbPool::open("file:" + file + "?mode=ro", short_options(1));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(*execute_db_request(**pool->get(), DbRequest::Healthcheck{}), DbResponse::Success{});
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

// Listings take at most the pool's listing connections; the others are kept for
// short work and the store, which find one at once however many listings wait.
TEST_F(Pool, ListingsLeaveTheKeptConnectionsToTheOtherWork) {
  struct Case {
    std::size_t size;
    std::size_t kept;
    std::size_t listings;  // the listings that may hold a connection at once
  };
  const std::vector<Case> cases = {
      {10, 3, 7},
      {4, 2, 2},
      // Too small to keep them all: listings keep one.
      {2, 3, 1},
      {1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " connections, " << c.kept << " kept");
    PoolOptions options = short_options(c.size);
    options.kept_from_listings = c.kept;
    options.wait_timeout = 50ms;
    auto pool = open_pool(options);
    EXPECT_EQ(pool->listing_connections(), c.listings);
    std::vector<PooledConnection> listings;
    for (std::size_t i = 0; i < c.listings; ++i)
      listings.push_back(pool->get(PoolUse::listing).value());
    // One more listing waits, and fails after the wait, though connections are idle.
    if (c.listings < c.size) {
      auto none = pool->get(PoolUse::listing);
      ASSERT_FALSE(none);
      EXPECT_NE(none.error().find("timed out waiting for connection"), std::string::npos);
    }
    std::vector<PooledConnection> others;
    for (std::size_t i = c.listings; i < c.size; ++i) {
      // One write at a time: a thread holds the write turn once.
      auto use = i == c.listings ? PoolUse::write : PoolUse::short_work;
      others.push_back(pool->get(use).value());
    }
    // A listing that ends lets the next one in.
    listings.pop_back();
    EXPECT_TRUE(pool->get(PoolUse::listing));
  }
}

// A listing that waits for a listing connection gets the one a listing gives back,
// while the kept one stays idle.
TEST_F(Pool, AWaitingListingGetsTheConnectionAListingGivesBack) {
  PoolOptions options = short_options(2);
  options.kept_from_listings = 1;
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  std::optional<PooledConnection> first(pool->get(PoolUse::listing).value());
  std::atomic<bool> waiting{false};
  auto second = std::async(std::launch::async, [&] {
    waiting = true;
    return pool->get(PoolUse::listing).ok();
  });
  while (!waiting) std::this_thread::yield();
  // The kept connection is short work's meanwhile.
  EXPECT_TRUE(pool->try_get());
  first.reset();
  EXPECT_TRUE(second.get());
}

TEST_F(Pool, HealthcheckReadsTheFile) {
  EXPECT_EQ(run_db_request(*pool_, DbRequest::Healthcheck{}), DbResponse::Success{});
  // The file is overwritten while the pool is open.
  std::ofstream(dir_.path() / "zdevdb-4", std::ios::binary | std::ios::trunc)
      << std::string(8192, 'x');
  auto r = exec(DbRequest::Healthcheck{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Rule Violation: file is not a database");
  EXPECT_EQ(run_db_request(*pool_, DbRequest::Healthcheck{}), DbResponse::Error{"DB ERROR"});
}

TEST_F(Pool, ConnectionsComeBackAfterFailedRequests) {
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(run_db_request(*pool_, DbRequest::GetKv{"absent"}).is<DbResponse::Error>());
  }
  std::vector<PooledConnection> all;
  for (int i = 0; i < 10; ++i) all.push_back(conn());
}

// Also a write's: its turn ends as it comes back, and the next write, on this thread
// too, is let in.
TEST_F(Pool, AConnectionLeftInATransactionIsReplaced) {
  for (PoolUse use : {PoolUse::short_work, PoolUse::write}) {
    SCOPED_TRACE(static_cast<int>(use));
    auto pool = open_pool(short_options(1));
    {
      auto c = pool->get(use);
      (*c)->execute_batch("BEGIN; INSERT INTO _kv VALUES ('k', 'v');");
    }
    auto c = pool->get(use);
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE((*c)->autocommit());
    auto s = (*c)->prepare("SELECT count(*) FROM _kv");
    s.step();
    EXPECT_EQ(s.column_i64(0), 0);
  }
}

TEST_F(Pool, ACallerWaitingOnAFullPoolGetsTheReplacementOfADiscardedConnection) {
  auto options = short_options(1);
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  auto got = pool->get();
  ASSERT_TRUE(got);
  std::optional<PooledConnection> taken(std::move(got).value());
  (*taken)->execute_batch("BEGIN");
  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool->get();
    return c && (*c)->autocommit();
  });
  std::this_thread::sleep_for(50ms);
  // Given back inside its transaction: closed, and a new one opened for the waiter.
  taken.reset();
  EXPECT_TRUE(waiter.get());
}

// Also a write: the one that got no connection has ended its turn, and the next
// write, on this thread too, is let in.
TEST_F(Pool, AReplacementThatCannotBeOpenedFailsTheCallerWithItsError) {
  for (PoolUse use : {PoolUse::short_work, PoolUse::write}) {
    SCOPED_TRACE(static_cast<int>(use));
    TempDir dir;
    const fs::path folder = dir.path() / "gone";
    fs::create_directory(folder);
    auto pool = DbPool::open((folder / "db").string(), short_options(1));
    ASSERT_TRUE(pool);
    {
      auto c = pool->get();
      (*c)->execute_batch("BEGIN");
      fs::remove_all(folder);
    }
    auto none = pool->get(use);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("timed out waiting for connection: unable to open database file"),
              std::string::npos)
        << none.error();
    // Once the folder is back, the next caller opens one.
    fs::create_directory(folder);
    auto next = pool->get(use);
    EXPECT_TRUE(next) << next.error();
  }
}

TEST_F(Pool, ConcurrentWritersLoseNothing) {
  // Eight writers store 128,000 songs in batches. Each batch is one write
  // transaction; left to SQLite's busy timeout, a writer can wait behind the others
  // for longer than it and lose its batch. None may be lost.
  constexpr int kWriters = 8;
  constexpr int kBatches = 5;
  constexpr int kBatchSize = 3200;
  std::vector<std::vector<DbResponse>> answers(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<SongStored> batch(kBatchSize);
        for (int i = 0; i < kBatchSize; ++i) {
          SongStored& song = batch[static_cast<std::size_t>(i)];
          song.title = "t";
          song.media.emplace();
          song.media->hash = std::to_string((w * kBatches + b) * kBatchSize + i);
        }
        answers[w].push_back(run_db_request(*pool_, DbRequest::InsertStoreSongs{std::move(batch)}));
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& of_writer : answers) {
    for (const auto& answer : of_writer) EXPECT_EQ(debug_text(answer), "Count(" + std::to_string(kBatchSize) + ")");
  }
  EXPECT_EQ(count_rows("_song_medias"), kWriters * kBatches * kBatchSize);
}

// Readers while writers follow one another closely: in the rollback journal a
// writer that commits, or whose changes outgrow its cache, locks readers out of the
// file. A reader must get its turn between this process's writers, not give up with
// "database is locked" once its busy timeout has passed. A short timeout shows a
// starved reader within seconds.
TEST_F(Pool, ReadersAmongBackToBackWritersAreNeverLockedOut) {
  PoolOptions options = short_options();
  options.busy_timeout = 20ms;
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  {
    std::vector<SongStored> songs(50);
    for (std::size_t i = 0; i < songs.size(); ++i) {
      songs[i].title = "t";
      songs[i].media.emplace();
      songs[i].media->hash = "h" + std::to_string(i);
    }
    ASSERT_EQ(debug_text(run_db_request(*pool, DbRequest::InsertStoreSongs{std::move(songs)})),
              "Count(50)");
    (**pool->get()).execute_batch("CREATE TABLE bulk(b BLOB)");
  }

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, reads{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto failed = [&](std::string text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      while (!stop) {
        try {
          auto c = pool->get();
          sqlite::Transaction tx(**c, sqlite::Begin::Immediate);
          // More than the page cache holds: the writer locks the file before it commits.
          (*c)->execute("INSERT INTO bulk VALUES (randomblob(8000000))");
          (*c)->execute("DELETE FROM bulk");
          tx.commit();
          ++writes;
        } catch (const sqlite::Error&) {
          // A writer that waits for readers past the timeout is not what this shows.
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        DbResponse answer = run_db_request(*pool, DbRequest::GetAllSongs{});
        const auto* songs = answer.get_if<DbResponse::StoredSongs>();
        if (!songs || songs->songs.size() != 50) failed(debug_text(answer));
        ++reads;
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads.load()
                                << " reads failed, the first: " << failures.front();
}

// `n` songs, each with a media file of its own, numbered from `from`.
std::vector<SongStored> songs_from(int from, int n) {
  std::vector<SongStored> songs(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    SongStored& song = songs[static_cast<std::size_t>(i)];
    song.title = "t";
    song.media.emplace();
    song.media->hash = "r" + std::to_string(from + i);
  }
  return songs;
}

// Writes wait for the write turn holding no connection: with more writes queued
// than the pool has connections, a read by key is answered and every connection but
// the writer's can still be taken, each within a page's wait. Once the turn comes
// round, every queued write is carried out. (A listing that begins meanwhile comes
// after the writes in line: see below.)
TEST_F(Pool, QueuedWritesLeaveEveryOtherConnectionToTheReaders) {
  PoolOptions options = short_options(4);
  options.kept_from_listings = 1;
  auto pool = open_pool(options);
  constexpr std::size_t kWrites = 12;
  ASSERT_GT(kWrites, options.max_size);

  std::promise<void> release;
  std::promise<void> holding;
  auto writer = std::async(std::launch::async, [&] {
    auto conn = pool->get(PoolUse::write);
    holding.set_value();
    release.get_future().wait();
    return conn.ok();
  });
  holding.get_future().wait();

  std::vector<std::future<DbResponse>> queued;
  for (std::size_t i = 0; i < kWrites; ++i) {
    queued.push_back(std::async(std::launch::async, [&pool, i] {
      return run_db_request(*pool, DbRequest::SetKv{"key" + std::to_string(i), "v"});
    }));
  }
  while (pool->writes_waiting() < kWrites) std::this_thread::yield();

  // Answered by the database (the key is absent), not by the pool.
  EXPECT_EQ(run_db_request(*pool, DbRequest::GetKv{"absent"}), DbResponse::Error{"DB ERROR"});
  std::vector<PooledConnection> readers;
  while (readers.size() < options.max_size - 1) {
    auto c = pool->get();
    ASSERT_TRUE(c) << c.error();
    readers.push_back(std::move(c).value());
  }
  EXPECT_EQ(pool->writes_waiting(), kWrites);
  readers.clear();

  release.set_value();
  EXPECT_TRUE(writer.get());
  for (auto& q : queued) EXPECT_TRUE(q.get().is<DbResponse::KeyVal>());
  EXPECT_EQ(count_rows("_kv"), static_cast<std::int64_t>(kWrites));
}

// A thread that holds the write turn and asks for it again is refused at once: that
// wait would never end.
TEST_F(Pool, AThreadThatHoldsTheWriteTurnIsRefusedASecond) {
  {
    auto first = pool_->get(PoolUse::write);
    ASSERT_TRUE(first);
    auto second = pool_->get(PoolUse::write);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("holds the write turn already"), std::string::npos);
  }
  // Given back, the turn is the next write's.
  EXPECT_TRUE(pool_->get(PoolUse::write));
}

// A write (here the scanner's store) waits for as long as others hold every
// connection, past the wait after which a read fails; once one comes back it stores.
TEST_F(Pool, AStoreWaitsPastTheWaitForConnectionsHeldLongerThanIt) {
  PoolOptions options = short_options(2);
  options.wait_timeout = 50ms;
  auto pool = open_pool(options);
  // Readers by key: a listing under way would hold the write back before it asks for
  // a connection.
  std::vector<PooledConnection> readers;
  readers.push_back(pool->get().value());
  readers.push_back(pool->get().value());
  EXPECT_FALSE(pool->get());
  std::atomic<bool> asked{false};
  auto store = std::async(std::launch::async, [&]() -> std::string {
    asked = true;
    auto conn = get_db_connection(*pool, PoolUse::write);
    if (!conn) return conn.error().fmt();
    return debug_text(execute_db_request(**conn, DbRequest::InsertStoreSongs{songs_from(0, 20)})
                          .value());
  });
  while (!asked) std::this_thread::yield();
  // Held well past the store's wait.
  std::this_thread::sleep_for(options.wait_timeout * 4);
  readers.clear();
  EXPECT_EQ(store.get(), "Count(20)");
  EXPECT_EQ(count_rows("_songs"), 20);
}

// A store that begins while a read of this process holds the file (a whole-library
// listing under way) waits for that read, however long it takes, as a reader waits
// for this process's writers: no batch is refused because the server itself was
// reading. Another program's read is waited for only the busy timeout. The read
// here lasts ten times that timeout.
TEST_F(Pool, AStoreWaitsForTheServersOwnReadButNotForAnotherProgramsPastTheTimeout) {
  PoolOptions options = short_options();
  options.busy_timeout = 50ms;
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  ASSERT_EQ(debug_text(run_db_request(*pool, DbRequest::InsertStoreSongs{songs_from(0, 50)})),
            "Count(50)");
  struct Case {
    const char* name;
    bool own;  // the reader is one of the pool's connections
    bool stored;
  };
  const std::vector<Case> cases = {
      {"a listing of the server's own", true, true},
      {"another program's read", false, false},
  };
  std::int64_t songs = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PooledConnection> own;
    std::unique_ptr<sqlite::Connection> other;
    if (c.own) {
      own.emplace(pool->get().value());
    } else {
      other = sqlite::Connection::open(dir_.file("zdevdb-4"), SQLITE_OPEN_READWRITE);
    }
    sqlite::Connection& reader = c.own ? **own : *other;
    // The listing has read its first row and holds the file until it ends.
    std::optional<sqlite::Statement> listing(reader.prepare("SELECT id, title FROM _songs"));
    ASSERT_TRUE(listing->step());

    std::atomic<bool> done{false};
    std::optional<DbResult<DbResponse>> answer;
    std::thread store([&] {
      auto conn = pool->get();
      answer = execute_db_request(**conn, DbRequest::InsertStoreSongs{songs_from(1000, 100)});
      done = true;
    });
    if (c.own) {
      std::this_thread::sleep_for(options.busy_timeout * 10);
      // It cannot commit while the listing reads.
      EXPECT_FALSE(done);
    } else {
      store.join();
    }
    listing.reset();
    if (store.joinable()) store.join();
    ASSERT_TRUE(answer);
    if (c.stored) {
      ASSERT_TRUE(*answer) << answer->error().fmt();
      EXPECT_EQ(debug_text(answer->value()), "Count(100)");
      songs += 100;
    } else {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error().fmt(), "Rule Violation: database is locked");
    }
    own.reset();
    EXPECT_EQ(count_rows("_songs"), songs);
  }
}

// A reader that asks for the write turn while its read is open cannot end the read
// before it is served, so the writer it waits behind does not wait for it: that
// writer gives up after the busy timeout, as with another program's lock, instead
// of the two waiting for each other for ever.
TEST_F(Pool, AReaderWaitingForTheWriteTurnIsNotWaitedFor) {
  PoolOptions options = short_options();
  options.busy_timeout = 50ms;
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  auto reader = pool->get().value();
  auto listing = reader->prepare("SELECT name FROM sqlite_master");
  ASSERT_TRUE(listing.step());

  std::promise<void> writing;
  std::optional<std::string> refused;
  std::thread writer([&] {
    auto conn = pool->get().value();
    bool told = false;
    try {
      sqlite::Transaction tx(*conn, sqlite::Begin::Immediate);
      conn->execute("INSERT INTO _songs (title) VALUES ('writer')");
      writing.set_value();
      told = true;
      tx.commit();
    } catch (const sqlite::Error& e) {
      refused = e.what();
    }
    if (!told) writing.set_value();
  });
  // The writer holds the turn; the reader now writes too, its read still open.
  writing.get_future().wait();
  {
    sqlite::WriteTurn turn(*reader);
    reader->execute("INSERT INTO _songs (title) VALUES ('reader')");
  }
  writer.join();
  listing.reset();
  EXPECT_EQ(refused, "database is locked");
  auto titles = reader->prepare("SELECT group_concat(title) FROM _songs");
  ASSERT_TRUE(titles.step());
  EXPECT_EQ(titles.column_text(0), "reader");
}

// A listing begun now on its own thread: the count that `sql` reads once it has its
// connection.
std::future<std::string> count_in_a_listing(DbPool& pool, std::string sql) {
  return std::async(std::launch::async, [&pool, sql = std::move(sql)] {
    auto conn = pool.get(PoolUse::listing);
    if (!conn) return std::string("no connection: ") + conn.error();
    auto count = (**conn).prepare(sql);
    return count.step() ? std::to_string(count.column_u64(0)) : std::string("no row");
  });
}

// A write waits for the listings under way before it locks the file, not while it
// holds the lock: in the rollback journal a writer that has begun to commit keeps
// every new reader out, so a read by key (a TV's /mediainfo) would wait as long as
// the longest listing. Meanwhile a listing that begins waits for that write, so that
// listings following one another cannot keep the write waiting for ever.
TEST_F(Pool, AWriteWaitsForTheListingsUnderWayBeforeItLocksTheFile) {
  PoolOptions options = short_options();
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  ASSERT_EQ(debug_text(run_db_request(*pool, DbRequest::InsertStoreSongs{songs_from(0, 50)})),
            "Count(50)");
  std::optional<PooledConnection> listing(pool->get(PoolUse::listing).value());
  // The listing has read its first row and holds the file until it ends.
  std::optional<sqlite::Statement> rows((*listing)->prepare("SELECT id, title FROM _songs"));
  ASSERT_TRUE(rows->step());

  std::atomic<bool> asked{false};
  auto write = std::async(std::launch::async, [&] {
    asked = true;
    return run_db_request(*pool, DbRequest::SetKv{"written", "v"});
  });
  while (!asked) std::this_thread::yield();
  // Time for the write to reach its wait for the listing (shorter on a loaded
  // machine only makes the read below come first the more easily).
  std::this_thread::sleep_for(300ms);
  auto read = std::async(std::launch::async, [&] {
    return run_db_request(*pool, DbRequest::GetSongById{7});
  });
  // Answered while the listing still reads (the listing ends below either way, so
  // that a read that waits for it does not hold the test up).
  const bool answered = read.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the read by key waited for the listing";
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);

  // A listing that begins now comes after the write.
  auto next_listing = count_in_a_listing(*pool, "SELECT count(*) FROM _kv WHERE key = 'written'");
  rows.reset();
  listing.reset();
  EXPECT_TRUE(read.get().is<DbResponse::Song>());
  EXPECT_TRUE(write.get().is<DbResponse::KeyVal>());
  EXPECT_EQ(next_listing.get(), "1");
}

// A listing that begins while a write is under way comes after every write queued
// then, not between two of them: each write waits for the listings begun before it,
// so an edit of many songs sent as many writes would otherwise wait for one listing
// per write.
TEST_F(Pool, AListingThatBeginsWhileWritesAreQueuedComesAfterThemAll) {
  PoolOptions options = short_options(2);
  options.kept_from_listings = 1;
  options.wait_timeout = 30s;
  auto pool = open_pool(options);
  constexpr int kWrites = 3;
  // A write under way: this thread holds the turn.
  std::optional<PooledConnection> holder(pool->get().value());
  std::optional<sqlite::WriteTurn> turn(**holder);
  std::vector<std::future<DbResponse>> writes;
  for (int i = 0; i < kWrites; ++i)
    writes.push_back(std::async(std::launch::async, [&pool, i] {
      return run_db_request(*pool, DbRequest::SetKv{"key" + std::to_string(i), "v"});
    }));
  // All wait in line behind this thread's turn, holding no connection.
  while (pool->writes_waiting() < kWrites) std::this_thread::yield();
  auto listing = count_in_a_listing(*pool, "SELECT count(*) FROM _kv WHERE key LIKE 'key%'");
  // The listing has the other connection (or, reading at once, is done already).
  while (listing.wait_for(0s) != std::future_status::ready && pool->try_get())
    std::this_thread::yield();
  turn.reset();
  holder.reset();
  for (auto& w : writes) EXPECT_TRUE(w.get().is<DbResponse::KeyVal>());
  EXPECT_EQ(listing.get(), std::to_string(kWrites));
}

TEST(WriteGate, AThreadThatWritesAlreadyIsRefusedASecondTurn) {
  TempDir dir;
  auto pool = DbPool::open(dir.file("db"), short_options(2));
  ASSERT_TRUE(pool);
  auto first = pool->get();
  auto second = pool->get();
  sqlite::Transaction tx(**first, sqlite::Begin::Immediate);
  // Waiting here would wait for this very thread.
  EXPECT_THROW(sqlite::WriteTurn turn(**second), sqlite::Error);
  // The same connection nests.
  sqlite::WriteTurn nested(**first);
}

// A write of the pool holds the turn while it waits for a connection. A reader that
// meets a lock meanwhile meets another program's, as this process's writer has locked
// nothing: it waits its busy timeout, not for a turn behind that writer, which may be
// waiting for the reader's very connection.
TEST(WriteGate, AReaderDoesNotWaitForAWriterThatHasNoConnectionYet) {
  TempDir dir;
  const std::string file = dir.file("db");
  auto other = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  other->execute_batch("CREATE TABLE t(x); BEGIN EXCLUSIVE;");
  auto gate = std::make_shared<sqlite::WriteGate>();
  auto reader = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
  reader->set_write_gate(gate);
  reader->set_busy_timeout(50ms);
  // This thread is the writer with the turn and no connection.
  gate->enter();
  auto read = std::async(std::launch::async, [&]() -> std::string {
    try {
      reader->prepare("SELECT count(*) FROM t").step();
      return "read";
    } catch (const sqlite::Error& e) {
      return e.what();
    }
  });
  EXPECT_EQ(read.get(), "database is locked");
  gate->leave();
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
