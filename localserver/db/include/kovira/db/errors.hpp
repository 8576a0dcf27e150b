#pragma once
#include "kovira/db/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kovira::db {

namespace sqlite {
class Error;
}

// The song database's failure kinds.
class DbErrors {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    Exists,
    ConstraintViolation,
    IdConstraintViolation,
    MediaHashExists,
    SidecarHashExists,
    RuleViolation,
    Other,
    // The caller stopped the work before its end.
    Stopped,
  };

  static DbErrors NotFound() { return DbErrors(Kind::NotFound); }
  static DbErrors Exists() { return DbErrors(Kind::Exists); }
  static DbErrors ConstraintViolation() { return DbErrors(Kind::ConstraintViolation); }
  static DbErrors IdConstraintViolation(std::uint64_t id);
  static DbErrors MediaHashExists() { return DbErrors(Kind::MediaHashExists); }
  static DbErrors SidecarHashExists() { return DbErrors(Kind::SidecarHashExists); }
  static DbErrors RuleViolation(std::optional<std::string> text);
  static DbErrors Other(std::string text);
  static DbErrors Stopped() { return DbErrors(Kind::Stopped); }

  Kind kind() const { return kind_; }
  // The id of IdConstraintViolation.
  std::uint64_t id() const { return id_; }
  // The text of RuleViolation (optional) and Other (always present).
  const std::optional<std::string>& text() const { return text_; }

  // Display text, the one callers show and compare ("Not Found", "Exists: 42").
  std::string fmt() const;
  // Debug text, the one written to the log ("IdConstraintViolation(42)").
  std::string debug() const;

  bool operator==(const DbErrors&) const = default;

 private:
  explicit DbErrors(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t id_ = 0;
  std::optional<std::string> text_;
};

std::string fmt_db_errors(const DbErrors& error);

// The one conversion of a failure of the SQLite layer into DbErrors.
DbErrors db_error_from_sqlite(const sqlite::Error& error);

template <class T>
using DbResult = Result<T, DbErrors>;

// The failure when no connection could be had within the pool's wait:
// Other "Failed to get pool".
DbErrors no_connection_error();
bool is_no_connection(const DbErrors& error);

// What a page is told of a failed database request: "FAILED TO GET POOL" when no
// connection could be had, "DB ERROR" for every other failure. The kind and detail
// are for the log only, where this writes the error's debug text ("DB ERROR NotFound",
// error level, target kovira::db).
std::string page_error_text(const DbErrors& error);

}  // namespace kovira::db
