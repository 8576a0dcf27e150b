#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/sqlite.hpp"

namespace kovira::db::detail {

// Runs `body` (-> DbResult<T>), turning a failure thrown by the SQLite layer into
// DbErrors: the boundary of every public operation.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sqlite::Error& e) {
    return db_error_from_sqlite(e);
  }
}

}  // namespace kovira::db::detail
