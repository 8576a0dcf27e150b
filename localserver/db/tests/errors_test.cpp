/*
 * Checks how database failures become DbErrors values and how those values print. The first test
 * builds the values directly; most of the others run failing statements against a real initialised
 * database, where failure_of catches the sqlite::Error and converts it. Constraint failures, other
 * SQLite messages and misuse of the access layer must end in three different kinds, while a
 * missing row is checked through a whole request.
 */
#include "kovira/db/errors.hpp"
#include "db_fixture.hpp"
#include "kovira/db/sqlite.hpp"

#include <functional>

namespace kovira::db::testing {
namespace {

TEST(DbErrorsText, DisplayAndDebugForms) {
  struct Case {
    DbErrors error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {DbErrors::NotFound(), "Not Found", "NotFound"},
      {DbErrors::Exists(), "Exists", "Exists"},
      {DbErrors::ConstraintViolation(), "Constraint Violation", "ConstraintViolation"},
      {DbErrors::IdConstraintViolation(42), "Exists: 42", "IdConstraintViolation(42)"},
      {DbErrors::MediaHashExists(), "Exists", "MediaHashExists"},
      {DbErrors::SidecarHashExists(), "Exists", "SidecarHashExists"},
      {DbErrors::RuleViolation(std::nullopt), "Rule Violation: ", "RuleViolation(None)"},
      {DbErrors::RuleViolation("database is locked"), "Rule Violation: database is locked",
       "RuleViolation(Some(\"database is locked\"))"},
      {DbErrors::Other("Failed to get pool"), "Other: Failed to get pool",
       "Other(\"Failed to get pool\")"},
      {DbErrors::Other("say \"hi\""), "Other: say \"hi\"", "Other(\"say \\\"hi\\\"\")"},
  };
  // The display text merges cases that the debug text keeps apart: Exists, MediaHashExists and
  // SidecarHashExists all display as "Exists". A rule violation without a message still displays
  // its prefix with the trailing space.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fmt(), c.display);
    EXPECT_EQ(fmt_db_errors(c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

class ErrorConversion : public DbTest {
 protected:
  // The DbErrors that running `body` on a connection ends with.
  DbErrors failure_of(const std::function<void(sqlite::Connection&)>& body) {
    // The connection is borrowed outside the try block, so it is still held while the error is
    // converted. Exceptions of other types are not caught here and fail the test through
    // GoogleTest.
    auto c = conn();
    try {
      body(*c);
    } catch (const sqlite::Error& e) {
      return db_error_from_sqlite(e);
    }
    ADD_FAILURE() << "no failure";
    // Only satisfies the return type; it matches none of the results the callers expect, so their
    // checks fail too.
    return DbErrors::Exists();
  }
};

TEST_F(ErrorConversion, EveryConstraintKindIsAConstraintViolation) {
  {
    // The inner scope ends this borrow before failure_of takes a connection of its own. The rows
    // make song 1 and hash 'h' present, which the first two cases collide with; song 99 stays
    // absent for the foreign key case.
    auto c = conn();
    c->execute("INSERT INTO _songs(id, title) VALUES (1, 't')");
    c->execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h', 1)");
  }
  const std::function<void(sqlite::Connection&)> failing[] = {
      // unique
      [](auto& c) { c.execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h', 1)"); },
      // primary key
      [](auto& c) { c.execute("INSERT INTO _songs(id, title) VALUES (1, 'again')"); },
      // not null
      [](auto& c) { c.execute("INSERT INTO _songs(title) VALUES (NULL)"); },
      // foreign key
      [](auto& c) { c.execute("INSERT INTO _song_medias(hash, song_id) VALUES ('x', 99)"); },
      // check
      [](auto& c) {
        c.execute_batch("CREATE TEMP TABLE t(v CHECK (v > 0)); INSERT INTO t VALUES (0);");
      },
  };
  for (const auto& body : failing) {
    auto e = failure_of(body);
    EXPECT_EQ(e, DbErrors::ConstraintViolation());
    EXPECT_EQ(e.fmt(), "Constraint Violation");
  }
}

TEST_F(ErrorConversion, OtherSqliteFailuresCarryTheMessage) {
  auto e = failure_of([](auto& c) { c.prepare("SELECT * FROM missing_table"); });
  EXPECT_EQ(e.kind(), DbErrors::Kind::RuleViolation);
  EXPECT_EQ(e.fmt(), "Rule Violation: no such table: missing_table");

  e = failure_of([](auto& c) { c.prepare("SELEC 1"); });
  EXPECT_EQ(e.kind(), DbErrors::Kind::RuleViolation);
  EXPECT_NE(e.fmt().find("syntax error"), std::string::npos);
}

TEST_F(ErrorConversion, NoRowIsNotFound) {
  auto r = exec(DbRequest::GetKv{"absent"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::NotFound());
}

TEST_F(ErrorConversion, AccessLayerFailuresAreOtherAndLogged) {
  const std::function<void(sqlite::Connection&)> failing[] = {
      // too few and too many bound values
      [](auto& c) { c.execute("DELETE FROM _kv WHERE key = ?"); },
      [](auto& c) { c.execute("DELETE FROM _kv WHERE key = ?", "a", "b"); },
      // a text read as an integer, a null read as a text, an integer out of range
      [](auto& c) {
        auto s = c.prepare("SELECT 'x'");
        s.step();
        s.column_i64(0);
      },
      [](auto& c) {
        auto s = c.prepare("SELECT NULL");
        s.step();
        s.column_text(0);
      },
      [](auto& c) {
        auto s = c.prepare("SELECT -1");
        s.step();
        s.column_u64(0);
      },
      [](auto& c) {
        // 70000 is above 65535, the largest 16-bit unsigned value, so the read must fail rather
        // than wrap to 4464.
        auto s = c.prepare("SELECT 70000");
        s.step();
        s.column_u16(0);
      },
      // a column index out of range, a blob read as a text
      [](auto& c) {
        auto s = c.prepare("SELECT 1");
        s.step();
        s.column_i64(1);
      },
      [](auto& c) {
        auto s = c.prepare("SELECT x'c328'");
        s.step();
        s.column_text(0);
      },
  };
  for (const auto& body : failing) {
    // A new capture for each case keeps an earlier case's line from satisfying the search below.
    LogCapture log;
    auto e = failure_of(body);
    EXPECT_EQ(e.kind(), DbErrors::Kind::Other);
    ASSERT_TRUE(e.text());
    EXPECT_NE(log.text().find("debug DbErrors::Other: " + *e.text()), std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace kovira::db::testing
