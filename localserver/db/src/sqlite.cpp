/*
 * Wraps SQLite's C handles in owning C++ objects and lets connections that share a WriteGate take
 * turns on the database file instead of colliding on its locks. A Connection prepares a Statement,
 * which is bound, stepped and read, and then hands its handle back to the cache or finalizes it.
 * Stepping and resetting also keep the gate informed of which threads hold a read open. An
 * immediate Transaction takes the gate's write turn before BEGIN and gives it back after COMMIT or
 * ROLLBACK. The busy handler joins the two sides: it picks between queueing at the gate, waiting
 * for readers and sleeping.
 */
#include "kovira/db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "db_log.hpp"
#include "kovira/text/utf8.hpp"

namespace kovira::db::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// Error

Error::Error(Kind kind, int code, std::optional<std::string> message, std::string text)
    : kind_(kind), code_(code), message_(std::move(message)), text_(std::move(text)) {}

Error Error::no_rows() {
  return Error(Kind::NoRows, 0, std::nullopt, "Query returned no rows");
}

// Without a message of its own the error's text falls back to SQLite's general wording for the
// code, while the stored message stays empty.
Error Error::sqlite(int code, std::optional<std::string> message) {
  std::string text = message ? *message : fmt::format("{} (code {})", sqlite3_errstr(code), code);
  return Error(Kind::Sqlite, code, std::move(message), std::move(text));
}

Error Error::access(std::string text) {
  return Error(Kind::Access, 0, std::nullopt, std::move(text));
}

// Must run before the next call on the handle, since SQLite keeps only the latest error message;
// the text is copied here. A null db leaves just the code to describe the failure.
Error Error::from_db(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return sqlite(rc, msg ? std::optional<std::string>(msg) : std::nullopt);
}

// Statement

Statement::Statement(sqlite3_stmt* stmt, Connection* conn, Connection* cache_owner,
                     std::string cache_key)
    : stmt_(stmt), conn_(conn), cache_owner_(cache_owner), cache_key_(std::move(cache_key)) {}

// The source is left without a handle, so its release() returns at once and the handle is given
// back only once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(std::exchange(other.conn_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far goes back first; overwriting it would leak it.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    cache_owner_ = std::exchange(other.cache_owner_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// A cached handle must go back reset and with its bindings cleared: a Borrowed text is bound by
// address and may be gone when the statement is used again.
void Statement::release() noexcept {
  if (!stmt_) return;
  if (cache_owner_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_owner_->return_to_cache(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  // Comes after the reset or finalize, because that is what may end the read transaction.
  if (conn_) conn_->note_read_state();
  stmt_ = nullptr;
  cache_owner_ = nullptr;
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// SQLite refuses new bindings while a statement is in the middle of a run, hence the reset. The
// reset keeps old values, so a short parameter list would silently reuse them if the count were
// not checked.
void Statement::prepare_binding(int given) {
  const int needed = parameter_count();
  if (given != needed) {
    throw Error::access(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                    given, needed));
  }
  sqlite3_reset(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
    throw Error::from_db(sqlite3_db_handle(stmt_), rc);
  }
}

void Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed: 9223372036854775807 is bound, while 9223372036854775808 throws
  // instead of being stored as a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error::access(fmt::format("Value {} out of range for parameter {}", value, index));
  }
  bind(index, static_cast<std::int64_t>(value));
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go as soon as this
// returns.
void Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw Error::from_db(sqlite3_db_handle(stmt_), rc);
}

// SQLITE_STATIC makes no copy: the text must stay in place, unchanged, until the parameter is
// bound again or cleared.
void Statement::bind(int index, Borrowed text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.text.data(), text.text.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) throw Error::from_db(sqlite3_db_handle(stmt_), rc);
}

void Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
    throw Error::from_db(sqlite3_db_handle(stmt_), rc);
  }
}

bool Statement::step() {
  // Registered before SQLite locks anything, so a writer that meets this read's lock also finds
  // its reader at the gate.
  if (conn_) conn_->begin_read();
  const int rc = sqlite3_step(stmt_);
  // The busy handler may have taken a turn at the gate during the step; it is needed only until
  // the step returns. After a row the read itself stays registered.
  if (conn_) conn_->end_read_turn();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (conn_) conn_->note_read_state();
    return false;
  }
  // The error is built before the reset, while the handle still describes the failed step.
  Error error = Error::from_db(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  if (conn_) conn_->note_read_state();
  throw error;
}

// Runs a statement that must yield no rows; a row is an error, and the reset keeps it from leaving
// a read open. The count is that of the latest INSERT, UPDATE or DELETE, so it means nothing after
// a statement such as SAVEPOINT.
std::uint64_t Statement::execute() {
  if (step()) {
    reset();
    throw Error::access("Execute returned results - did you mean to call query?");
  }
  const auto changed = static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
  reset();
  return changed;
}

// Ends the run but keeps the bound values. The connection's read ends too, unless a transaction or
// another statement holds it open.
void Statement::reset() {
  sqlite3_reset(stmt_);
  if (conn_) conn_->note_read_state();
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// The view points into memory owned by the statement and must not outlive it.
std::string_view Statement::column_name(int index) const {
  check_column(index);
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

// SQLite leaves the result of reading a column out of range undefined, so the column readers check
// here first.
void Statement::check_column(int index) const {
  if (index < 0 || index >= column_count()) {
    throw Error::access(fmt::format("Invalid column index: {}", index));
  }
}

void Statement::throw_column_type(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  throw Error::access(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  type_name(sqlite3_column_type(stmt_, index)), index,
                                  name ? name : ""));
}

bool Statement::column_is_null(int index) const {
  check_column(index);
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

bool Statement::column_is_text(int index) const {
  check_column(index);
  return sqlite3_column_type(stmt_, index) == SQLITE_TEXT;
}

// Takes stored integers only. SQLite would otherwise convert in silence, reading NULL as 0 and the
// text "12abc" as 12.
std::int64_t Statement::column_i64(int index) const {
  check_column(index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) throw_column_type(index);
  return sqlite3_column_int64(stmt_, index);
}

namespace {
template <class T>
T narrow(std::int64_t v, int index) {
  // The v > 0 test keeps negative values out of the unsigned comparison, where -5 would turn into
  // a huge number and be refused even for an int32. For a uint16, 65535 passes, while 65536 and -1
  // throw.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())) {
    throw Error::access(fmt::format("Integer {} out of range at index {}", v, index));
  }
  return static_cast<T>(v);
}
}  // namespace

std::uint64_t Statement::column_u64(int index) const {
  return narrow<std::uint64_t>(column_i64(index), index);
}
std::int32_t Statement::column_i32(int index) const {
  return narrow<std::int32_t>(column_i64(index), index);
}
std::uint32_t Statement::column_u32(int index) const {
  return narrow<std::uint32_t>(column_i64(index), index);
}
std::uint16_t Statement::column_u16(int index) const {
  return narrow<std::uint16_t>(column_i64(index), index);
}

// Valid text is returned as it came, and mended text as a view of `scratch`; the caller must keep
// both alive while it uses the result.
std::string_view mend_stored_text(std::string_view stored, std::string_view column,
                                  std::string& scratch) {
  if (text::is_valid_utf8(stored)) return stored;
  scratch = text::utf8_lossy(stored);
  // Once per stored text and column: a listing read again and again, or a page of
  // the library, logs each bad row once, not once per read.
  static std::mutex seen_mutex;
  static std::unordered_set<std::string> seen;
  constexpr std::size_t kSeenLimit = 4096;
  std::string key;
  key.reserve(column.size() + 1 + stored.size());
  // The zero byte keeps column and text apart: "ab" with "c" and "a" with "bc" would otherwise
  // make the same key.
  key.append(column).push_back('\0');
  key.append(stored);
  bool first = false;
  {
    std::lock_guard lock(seen_mutex);
    // Once the set is full, `first` stays false: further bad texts are still mended but no longer
    // logged, which bounds the memory held.
    if (seen.size() < kSeenLimit) first = seen.insert(std::move(key)).second;
  }
  if (first) {
    db_log()->warn("text of column {} is not valid UTF-8; read as {}", db::quoted(column),
                   db::quoted(scratch));
  }
  return scratch;
}

// The view may point into SQLite's own buffer, which lasts only until the statement is stepped,
// reset or finalized; column_text makes a copy that outlives that.
std::string_view Statement::column_text_view(int index, std::string& scratch) const {
  check_column(index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) throw_column_type(index);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const std::string_view stored(data ? data : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // The column's name is looked up only for a text that has to be mended.
  if (text::is_valid_utf8(stored)) return stored;
  const char* name = sqlite3_column_name(stmt_, index);
  return mend_stored_text(stored, name ? name : "", scratch);
}

std::string Statement::column_text(int index) const {
  std::string scratch;
  return std::string(column_text_view(index, scratch));
}

// Only NULL becomes nullopt; a number or a blob still throws.
std::optional<std::string> Statement::column_opt_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// Connection

namespace {

// SQLite counts every allocation under a lock of the whole process, for
// statistics this program never reads; a batch store makes several per value.
// Set before SQLite starts, so before the first connection opens.
void configure_sqlite_once() {
  static std::once_flag once;
  // Threads opening their first connections together wait here until the setting is made. A
  // refusal is ignored, as it only leaves the counting on.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& path, int flags) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It holds the message, so the
    // error is built before the handle is closed.
    Error error = Error::from_db(db, rc);
    sqlite3_close_v2(db);
    throw error;
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

// The gate hears of the end of a read only after the close, when the file's lock is gone. It is
// told the recorded thread, since another one may run this destructor. Statements point back to
// their connection and must go before it.
Connection::~Connection() {
  end_read_turn();
  for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
  if (listing_) gate_->end_listing(reader_thread_);
  else if (reading_) gate_->end_read(reader_thread_);
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  end_read_turn();
  note_read_state();
  if (rc != SQLITE_OK) {
    std::optional<std::string> message;
    if (msg) message = msg;
    sqlite3_free(msg);
    throw Error::sqlite(sqlite3_extended_errcode(db_), std::move(message));
  }
}

// Compiles only the first statement in the text. Text that is empty or holds only a comment
// compiles to nothing, which is reported as an error.
Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Reading the schema may have met a lock.
  end_read_turn();
  if (rc != SQLITE_OK) throw Error::from_db(db_, rc);
  if (!stmt) throw Error::access("The SQL text holds no statement");
  return Statement(stmt, this, nullptr, {});
}

// A cached handle leaves the cache while it is in use, so two live statements with the same SQL
// never share one. The match is on the exact text, and Statement::release brings the handle back.
Statement Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string key = std::move(it->first);
      cache_.erase(it);
      return Statement(stmt, this, this, std::move(key));
    }
  }
  Statement fresh = prepare(sql);
  fresh.cache_owner_ = this;
  fresh.cache_key_ = std::string(sql);
  return fresh;
}

// The front holds the statement returned last, and the one at the back, unused the longest, is
// finalized when the cache overflows.
void Connection::return_to_cache(std::string key, sqlite3_stmt* stmt) noexcept {
  cache_.insert(cache_.begin(), {std::move(key), stmt});
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// False while a transaction is open. SQLite can roll one back by itself, on a full disk for
// instance, so this tells whether a transaction still stands after an error.
bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

// WriteGate and WriteTurn

void WriteGate::enter() {
  std::unique_lock lock(mutex_);
  // A thread that holds the turn would wait for itself for ever, so it gets an error instead.
  if (holder_ == std::this_thread::get_id()) {
    throw Error::access("This thread already writes through another connection");
  }
  const auto self = std::this_thread::get_id();
  // Counted before the wait, so that a new listing queues behind this writer rather than slipping
  // in ahead of it.
  ++writers_waiting_;
  wait_for_turn(lock, next_ticket_++);
  --writers_waiting_;
  holder_ = self;
  writer_holds_ = true;
  // Until writer_connected() is called, enter_to_read() queues nobody behind this turn.
  writer_connected_ = false;
  // Before anything is locked: the listings under way end meanwhile, and no other
  // begins.
  reads_ended_.wait(lock, [&] { return !reader_holds(self, true); });
}

void WriteGate::writer_connected() noexcept {
  std::lock_guard lock(mutex_);
  writer_connected_ = true;
}

void WriteGate::leave() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
    holder_ = {};
    writer_holds_ = false;
    writer_connected_ = false;
  }
  // Wakes all waiters, as each checks its own ticket; waking a single one could pick a thread
  // whose turn it is not.
  turn_.notify_all();
}

// Lets a reader that met a lock queue behind this process's writer. True means the caller now
// holds a turn and must leave(). The thread that holds the turn gets false, since it would wait
// for itself.
bool WriteGate::enter_to_read() noexcept {
  std::unique_lock lock(mutex_);
  if (!writer_holds_ || !writer_connected_ || holder_ == std::this_thread::get_id()) return false;
  wait_for_turn(lock, next_ticket_++);
  holder_ = std::this_thread::get_id();
  return true;
}

// Tickets are served in order. With ticket 7 being served, two arrivals take 8 and 9; leave()
// moves serving_ to 8 and only that thread goes on. When nobody holds a turn, the next ticket
// equals serving_ and passes at once.
void WriteGate::wait_for_turn(std::unique_lock<std::mutex>& lock, std::uint64_t ticket) {
  if (serving_ == ticket) return;
  const auto self = std::this_thread::get_id();
  waiting_.push_back(self);
  // A writer waiting for this thread's reads waits no more: they cannot end now.
  reads_ended_.notify_all();
  turn_.wait(lock, [&] { return serving_ == ticket; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), self));
}

void WriteGate::begin_read(std::thread::id reader) {
  std::lock_guard lock(mutex_);
  // One entry per reading connection, so a thread that reads through two connections appears twice
  // and remove_reader takes out one at a time.
  readers_.push_back({reader, false});
}

void WriteGate::end_read(std::thread::id reader) noexcept {
  remove_reader(reader, false);
}

void WriteGate::begin_listing(std::thread::id reader) {
  std::unique_lock lock(mutex_);
  // The thread that holds the turn skips the queue, as it would wait for itself.
  if ((writer_holds_ || writers_waiting_ > 0) && holder_ != reader) {
    wait_for_turn(lock, next_ticket_++);
    // Known as a listing before the next turn is served.
    readers_.push_back({reader, true});
    // The turn is passed on at once, under the same lock, so listings can overlap. A writer served
    // next finds this one among the readers and waits in enter() until it ends.
    ++serving_;
    lock.unlock();
    turn_.notify_all();
    return;
  }
  readers_.push_back({reader, true});
}

std::size_t WriteGate::writers_waiting() {
  std::lock_guard lock(mutex_);
  return writers_waiting_;
}

void WriteGate::end_listing(std::thread::id reader) noexcept {
  remove_reader(reader, true);
}

void WriteGate::remove_reader(std::thread::id reader, bool listing) noexcept {
  {
    std::lock_guard lock(mutex_);
    const auto at = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) {
      return r.thread == reader && r.listing == listing;
    });
    if (at != readers_.end()) readers_.erase(at);
  }
  reads_ended_.notify_all();
}

// Leaves out two kinds of reader whose wait could never end: the writer's own thread, and threads
// queued for a turn, which cannot finish reading until the writer leaves. Call it with the mutex
// held.
bool WriteGate::reader_holds(std::thread::id writer, bool listings_only) const {
  return std::any_of(readers_.begin(), readers_.end(), [&](const Reader& r) {
    return (r.listing || !listings_only) && r.thread != writer &&
           std::find(waiting_.begin(), waiting_.end(), r.thread) == waiting_.end();
  });
}

// False means that no reader here is in the way, so the busy handler has to back off instead; true
// means the lock is worth trying again.
bool WriteGate::wait_for_readers() noexcept {
  std::unique_lock lock(mutex_);
  const auto writer = std::this_thread::get_id();
  if (!reader_holds(writer)) return false;
  reads_ended_.wait(lock, [&] { return !reader_holds(writer); });
  return true;
}

// Busy handling

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_timeout_ = timeout;
  // SQLite keeps this object's address, so the connection must stay where it is. A handle has one
  // busy handler, and sqlite3_busy_timeout would replace this one.
  if (int rc = sqlite3_busy_handler(db_, &Connection::on_busy, this); rc != SQLITE_OK)
    throw Error::from_db(db_, rc);
}

// Gives back a turn that on_busy took for a reader. Kept past the SQLite call that needed it, the
// turn would block the writers behind it.
void Connection::end_read_turn() noexcept {
  if (!read_turn_) return;
  read_turn_ = false;
  gate_->leave();
}

void Connection::begin_listing() {
  if (!gate_ || listing_) return;
  // A read this connection held is the listing's now.
  if (reading_) gate_->end_read(reader_thread_);
  // Set only after end_read above, which needs the thread recorded when that read began.
  reader_thread_ = std::this_thread::get_id();
  gate_->begin_listing(reader_thread_);
  listing_ = true;
  reading_ = true;
}

void Connection::end_listing() noexcept {
  if (!listing_) return;
  gate_->end_listing(reader_thread_);
  // Cleared before note_read_state, which does nothing during a listing. If a transaction is still
  // open, that call registers it again as a plain read.
  listing_ = false;
  reading_ = false;
  note_read_state();
}

void Connection::begin_read() {
  if (reading_ || write_depth_ > 0 || !gate_) return;
  reader_thread_ = std::this_thread::get_id();
  gate_->begin_read(reader_thread_);
  reading_ = true;
}

// A connection holds the file for reading while a read transaction is open: a
// statement stepped and not yet done or reset, or a transaction that has read. A
// connection that holds the write turn is the writer, not a reader.
void Connection::note_read_state() noexcept {
  // A listing is known to the gate until it ends, whatever its statements do.
  if (!gate_ || listing_) return;
  // With a null schema name, SQLite reports the highest state among all attached databases.
  const bool holds = write_depth_ == 0 && sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_NONE;
  // The gate hears of changes only, so each entry added is matched by one removal.
  if (holds == reading_) return;
  if (holds) {
    reader_thread_ = std::this_thread::get_id();
    try {
      gate_->begin_read(reader_thread_);
    } catch (...) {
      return;  // out of memory: the read is not waited for
    }
  } else {
    gate_->end_read(reader_thread_);
  }
  reading_ = holds;
}

// SQLite passes the number of earlier calls for the same lock; returning 1 tries again and 0 gives
// up with SQLITE_BUSY. A reader queues behind this process's writer, a writer waits for this
// process's readers, and whatever is left sleeps until the timeout.
int Connection::on_busy(void* self, int count) noexcept {
  auto& conn = *static_cast<Connection*>(self);
  if (conn.no_wait_) {
    conn.met_lock_ = true;
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) conn.busy_since_ = now;
  // A reader that already has its turn and still meets a lock falls through to the timed back-off.
  if (conn.gate_ && conn.write_depth_ == 0 && !conn.read_turn_ && conn.gate_->enter_to_read()) {
    // The wait for this process's writers does not count against the timeout.
    conn.read_turn_ = true;
    conn.busy_since_ = std::chrono::steady_clock::now();
    return 1;
  }
  if (conn.gate_ && conn.write_depth_ > 0 && conn.gate_->wait_for_readers()) {
    // Nor does a writer's wait for this process's readers.
    conn.busy_since_ = std::chrono::steady_clock::now();
    return 1;
  }
  // Another program's lock, or readers this writer waits for: back off as SQLite's
  // own busy timeout does.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - conn.busy_since_);
  if (spent >= conn.busy_timeout_) return 0;
  // Sleeps 1, 2, 5 ms and so on, then 100 ms from the twelfth call onwards. The sleep is cut to
  // the time left: with 30 ms to go, a 100 ms step lasts 30.
  const auto delay = std::chrono::milliseconds(kDelaysMs[count < kSteps ? count : kSteps - 1]);
  std::this_thread::sleep_for(std::min(delay, conn.busy_timeout_ - spent));
  return 1;
}

// While this lives, a lock fails the call at once and is noted in met_lock_, which has to be read
// before the destructor clears it. The flags are not counted, so an inner NoWait would end an
// outer one.
NoWait::NoWait(Connection& conn) : conn_(conn) {
  conn_.no_wait_ = true;
  conn_.met_lock_ = false;
}

NoWait::~NoWait() {
  conn_.no_wait_ = false;
  conn_.met_lock_ = false;
}

// For a turn entered at the gate by other code: it marks this connection as the writer, so a
// WriteTurn inside does not enter again. drop_write_turn undoes only the mark; whoever entered
// must still leave.
void Connection::carry_write_turn() noexcept {
  ++write_depth_;
  if (gate_) gate_->writer_connected();
  // A read this connection held is now the writer's own.
  note_read_state();
}

void Connection::drop_write_turn() noexcept {
  --write_depth_;
  note_read_state();
}

WriteTurn::WriteTurn(Connection& conn) : conn_(conn) {
  // Only the outermost turn on a connection enters the gate; inner ones just raise the depth. If
  // enter() throws, the depth is still unchanged.
  if (conn_.write_depth_ == 0 && conn_.gate_) {
    conn_.gate_->enter();
    conn_.gate_->writer_connected();
  }
  ++conn_.write_depth_;
  // A read this connection held is now the writer's own.
  conn_.note_read_state();
}

WriteTurn::~WriteTurn() {
  // With the depth back at 0, a transaction still open counts as an ordinary read again, which the
  // next line registers.
  if (--conn_.write_depth_ == 0 && conn_.gate_) conn_.gate_->leave();
  conn_.note_read_state();
}

// Transaction and Savepoint

Transaction::Transaction(Connection& conn, Begin begin) : conn_(conn) {
  // Taken before BEGIN, so writers of this process line up by ticket rather than use up the busy
  // timeout. If BEGIN throws, turn_ is destroyed and the turn goes back.
  if (begin == Begin::Immediate) turn_.emplace(conn_);
  conn_.execute_batch(begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // Nothing is left to undo after a commit, or when SQLite has already rolled back by itself.
  // turn_ is destroyed after this body, so the next writer starts once the rollback is done.
  if (open_ && !conn_.autocommit())
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  conn_.end_read_turn();
  conn_.note_read_state();
}

void Transaction::commit() {
  conn_.execute_batch("COMMIT");
  // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
  open_ = false;
  turn_.reset();
}

// Savepoints open and close once per item of a batch: their statements are cached.
Savepoint::Savepoint(Connection& conn) : conn_(conn) {
  conn_.prepare_cached("SAVEPOINT kovira_item").execute();
}

Savepoint::~Savepoint() {
  if (open_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to remove it.
    // The name is fixed, and SQLite applies it to the innermost savepoint that bears it.
    sqlite3_exec(conn_.handle(), "ROLLBACK TO kovira_item; RELEASE kovira_item", nullptr, nullptr,
                 nullptr);
    conn_.end_read_turn();
  }
}

// Keeps the item's changes as part of the enclosing transaction, which can still roll them back.
void Savepoint::release() {
  conn_.prepare_cached("RELEASE kovira_item").execute();
  open_ = false;
}

}  // namespace kovira::db::sqlite
