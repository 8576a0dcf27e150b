/*
 * Gives each database test a throwaway database file, a small pool over it and a way to read what
 * was logged. GoogleTest calls SetUp before each test body, which opens the pool in the fixture's
 * own folder and runs the Init request on it; tests then borrow connections through conn or send
 * requests through exec. A log capture stands apart: it changes shared loggers for as long as it
 * lives and puts them back in its destructor.
 */
#pragma once
#include "kovira/db/executor.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace kovira::db::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running at once apart, and the locked counter keeps
    // folders within one process apart. A leftover folder from an earlier process with the same id
    // is cleared before use.
    static std::mutex m;
    static int counter = 0;
    std::lock_guard lock(m);
    path_ = fs::temp_directory_path() /
            ("kovira-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Collects what the given log targets write, at every level. The text may be read
// while other threads go on logging: it is read under the sink's own lock.
class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<const char*> targets = {"kovira::db",
                                                                    "kovira::db::errors"}) {
    sink_ = std::make_shared<Sink>();
    sink_->set_pattern("%l %v");
    for (const char* t : targets) {
      auto logger = log::target(t);
      logger->sinks().push_back(sink_);
      old_levels_.push_back({logger, logger->level()});
      logger->set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : old_levels_) {
      auto& sinks = logger->sinks();
      std::erase(sinks, sink_);
      logger->set_level(level);
    }
  }
  std::string text() { return sink_->text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      // base_sink holds this same mutex while it calls sink_it_, so a copy taken here never
      // contains half a line.
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> old_levels_;
};

// Short limits so that waits in tests take milliseconds.
inline PoolOptions short_options(std::size_t size = 10) {
  PoolOptions o;
  o.max_size = size;
  o.create_timeout = 300ms;
  o.wait_timeout = 200ms;
  return o;
}

// A pool over an initialised database in a fresh folder.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = open_pool(short_options()); }

  // Pools opened within one test share the same file, so a second one sees the first one's data.
  // Returns null, with a test failure recorded, if opening fails.
  std::unique_ptr<DbPool> open_pool(PoolOptions options, bool init = true) {
    auto pool = open_db_pool(dir_.file("zdevdb"), options);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error());
    if (!pool) return nullptr;
    auto p = std::make_unique<DbPool>(std::move(pool).value());
    if (init) {
      auto conn = p->get();
      auto r = execute_db_request(**conn, DbRequest::Init{"zdevdb"});
      EXPECT_TRUE(r && r->is<DbResponse::DbInfo>());
    }
    return p;
  }

  PooledConnection conn() {
    auto c = pool_->get();
    if (!c) throw std::runtime_error(c.error());
    return std::move(c).value();
  }

  DbResult<DbResponse> exec(DbRequest request) {
    auto c = conn();
    return execute_db_request(*c, std::move(request));
  }

  std::int64_t count_rows(const std::string& table) {
    auto c = conn();
    auto stmt = c->prepare("SELECT count(*) FROM " + table);
    stmt.step();
    return stmt.column_i64(0);
  }

  // Declared before pool_, so it is destroyed after it: the pool goes first, then the files are
  // removed.
  TempDir dir_;
  std::unique_ptr<DbPool> pool_;
};

}  // namespace kovira::db::testing
