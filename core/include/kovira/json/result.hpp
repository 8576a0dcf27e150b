#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kovira/expected.hpp"

namespace kovira::json {

enum class ErrorKind : std::uint8_t {
  MissingKey,
  RepeatedKey,
  WrongType,
  OutOfRange,
  WrongLength,
  UnknownTag,
  BadUuid,
  Syntax,
  RecursionLimit,
};

// Why a read failed, and where: line and column count from 1. For a value read
// from a buffered payload the position is where that value stood in its text.
struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "missing field `kind` at line 1 column 12"
  std::string to_string() const;
};

// Either a value or a read error. Nothing half read is ever held.
template <class T>
using Result = Expected<T, ReadError>;

}  // namespace kovira::json

// Returns the error of `expr` from the enclosing function when it failed.
#define KOVIRA_TRY(expr)                                         \
  do {                                                           \
    auto&& kovira_try_r_ = (expr);                               \
    if (!kovira_try_r_) return std::move(kovira_try_r_).error(); \
  } while (0)

#define KOVIRA_CONCAT_IMPL(a, b) a##b
#define KOVIRA_CONCAT(a, b) KOVIRA_CONCAT_IMPL(a, b)

// `KOVIRA_TRY_ASSIGN(auto x, expr);` declares x from the value of expr, or returns its error.
#define KOVIRA_TRY_ASSIGN(decl, expr) \
  KOVIRA_TRY_ASSIGN_IMPL(KOVIRA_CONCAT(kovira_try_v_, __LINE__), decl, expr)
#define KOVIRA_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                            \
  if (!tmp) return std::move(tmp).error();      \
  decl = std::move(tmp).value()
