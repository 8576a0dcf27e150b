#pragma once
// Songs, media and helpers for the tests of the library requests.
#include "db_fixture.hpp"
#include "kovira/db/library.hpp"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace kovira::db::testing {

// An mp4 of 200 s at "/music/<hash>.mp4".
inline SongMedia media_file(const std::string& hash) {
  SongMedia m;
  m.path = "/music/" + hash + ".mp4";
  m.filename = hash + ".mp4";
  m.hash = hash;
  m.duration = 200;
  m.media_type = media::Mp4{};
  return m;
}

inline SongStored stored_song(const std::string& artist, const std::string& title,
                              std::optional<SongMedia> media) {
  SongStored s;
  s.artist_name = artist;
  s.title = title;
  s.title_norm = title;
  s.media = std::move(media);
  return s;
}

// A library test holds one connection of its own, `db_`, so that functions and
// temporary triggers made for a test apply to the requests it runs there.
class LibraryTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_.emplace(conn());
  }
  void TearDown() override { db_.reset(); }

  sqlite::Connection& db() { return **db_; }

  DbResult<DbResponse> run(DbRequest request) {
    return execute_db_request(db(), std::move(request));
  }

  // Stores the songs as one batch and returns the count.
  std::uint64_t store(std::vector<SongStored> songs) {
    auto r = run(DbRequest::InsertStoreSongs{std::move(songs)});
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r || !r->is<DbResponse::Count>()) return 0;
    return r->get_if<DbResponse::Count>()->value;
  }

  std::vector<SongStored> all_songs() {
    auto r = run(DbRequest::GetAllSongs{});
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r || !r->is<DbResponse::StoredSongs>()) return {};
    return r->get_if<DbResponse::StoredSongs>()->songs;
  }

  // One integer, read on another connection of the pool.
  std::int64_t scalar(const std::string& sql) {
    auto c = conn();
    auto stmt = c->prepare(sql);
    stmt.step();
    return stmt.column_i64(0);
  }

  // Registers a function of no arguments on `db_` that runs `body`; a body that
  // returns false makes the calling statement fail with SQLITE_ERROR.
  void define(const char* name, std::function<bool()> body) {
    bodies_.push_back(std::make_unique<std::function<bool()>>(std::move(body)));
    sqlite3_create_function_v2(
        db().handle(), name, 0, SQLITE_UTF8, bodies_.back().get(),
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          auto* f = static_cast<std::function<bool()>*>(sqlite3_user_data(ctx));
          if ((*f)()) {
            sqlite3_result_null(ctx);
          } else {
            sqlite3_result_error(ctx, "refused by the test", -1);
          }
        },
        nullptr, nullptr, nullptr);
  }

  std::optional<PooledConnection> db_;
  std::vector<std::unique_ptr<std::function<bool()>>> bodies_;
};

}  // namespace kovira::db::testing
