/*
 * Builds the database layer's error values, maps SQLite failures onto them and turns them into
 * text. A thrown sqlite::Error passes through db_error_from_sqlite and becomes one DbErrors kind,
 * which is then read as a short message with fmt() or as a text naming the kind with debug(). A
 * missing connection has no kind of its own: it is an Other with a fixed text, recognised by
 * comparison.
 */
#include "kovira/db/errors.hpp"

#include "kovira/db/sqlite.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kovira::db {

DbErrors DbErrors::IdConstraintViolation(std::uint64_t id) {
  DbErrors e(Kind::IdConstraintViolation);
  e.id_ = id;
  return e;
}

// debug() keeps a missing text apart from an empty one, as None and Some(""), while fmt() writes
// both as "Rule Violation: " with nothing after it.
DbErrors DbErrors::RuleViolation(std::optional<std::string> text) {
  DbErrors e(Kind::RuleViolation);
  e.text_ = std::move(text);
  return e;
}

DbErrors DbErrors::Other(std::string text) {
  DbErrors e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

// Three kinds share the text "Exists", so this form cannot tell a media hash clash from a sidecar
// one; debug() can. An id violation with id 12 reads "Exists: 12".
std::string DbErrors::fmt() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Not Found";
    case Kind::Exists:
    case Kind::MediaHashExists:
    case Kind::SidecarHashExists:
      return "Exists";
    case Kind::ConstraintViolation:
      return "Constraint Violation";
    case Kind::IdConstraintViolation:
      return fmt::format("Exists: {}", id_);
    case Kind::RuleViolation:
      return fmt::format("Rule Violation: {}", text_.value_or(""));
    case Kind::Other:
      return fmt::format("Other: {}", text_.value_or(""));
    case Kind::Stopped:
      return "Stopped";
  }
  // Reached only when kind_ holds none of the listed values. The switch has no default, which lets
  // a compiler warn when a new kind is left out.
  return {};
}

std::string DbErrors::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::Exists:
      return "Exists";
    case Kind::ConstraintViolation:
      return "ConstraintViolation";
    case Kind::IdConstraintViolation:
      return fmt::format("IdConstraintViolation({})", id_);
    case Kind::MediaHashExists:
      return "MediaHashExists";
    case Kind::SidecarHashExists:
      return "SidecarHashExists";
    case Kind::RuleViolation:
      return text_ ? fmt::format("RuleViolation(Some({}))", quoted(*text_))
                   : std::string("RuleViolation(None)");
    case Kind::Other:
      return fmt::format("Other({})", quoted(text_.value_or("")));
    case Kind::Stopped:
      return "Stopped";
  }
  return {};
}

std::string fmt_db_errors(const DbErrors& error) {
  return error.fmt();
}

DbErrors db_error_from_sqlite(const sqlite::Error& error) {
  using Kind = sqlite::Error::Kind;
  switch (error.kind()) {
    case Kind::NoRows:
      return DbErrors::NotFound();
    case Kind::Sqlite:
      // SQLite's primary code is the low byte of the extended one, so a unique clash (2067) and a
      // foreign key failure (787) both count as 19, SQLITE_CONSTRAINT. Other SQLite failures keep
      // their message.
      if (error.primary_code() == SQLITE_CONSTRAINT) return DbErrors::ConstraintViolation();
      return DbErrors::RuleViolation(error.message());
    case Kind::Access:
      // Leaves the switch for the shared end below, which logs the text and returns it as Other.
      break;
  }
  static const auto errors_log = log::target("kovira::db::errors");
  errors_log->debug("DbErrors::Other: {}", error.what());
  return DbErrors::Other(error.what());
}

// The text is what marks this error. is_no_connection builds a second one from here to compare
// with, so a change of wording reaches both.
DbErrors no_connection_error() {
  return DbErrors::Other("Failed to get pool");
}

bool is_no_connection(const DbErrors& error) {
  return error == no_connection_error();
}

// The full diagnostic form goes to the log, and the caller gets one of two fixed texts without the
// details.
std::string page_error_text(const DbErrors& error) {
  db_log()->error("DB ERROR {}", error.debug());
  return is_no_connection(error) ? "FAILED TO GET POOL" : "DB ERROR";
}

}  // namespace kovira::db
