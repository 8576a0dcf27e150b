#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A thin owning layer over SQLite's C API. Failures are thrown as sqlite::Error; the
// database operations catch them at their boundary and turn them into DbErrors.
namespace kovira::db::sqlite {

class Error : public std::exception {
 public:
  enum class Kind {
    NoRows,  // a query that must give one row gave none
    Sqlite,  // SQLite reported a failure (result code and message)
    Access,  // a misuse caught by this layer: parameter count, column type or range, UTF-8
  };

  static Error no_rows();
  static Error sqlite(int code, std::optional<std::string> message);
  static Error access(std::string text);
  // The last failure of `db`, for the result code `rc` an API call returned.
  static Error from_db(sqlite3* db, int rc);

  Kind kind() const { return kind_; }
  // Extended result code (Kind::Sqlite only).
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  const std::optional<std::string>& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error(Kind kind, int code, std::optional<std::string> message, std::string text);
  Kind kind_;
  int code_ = 0;
  std::optional<std::string> message_;
  std::string text_;
};

class Connection;

// The one line of this process's writers to a database file, and the readers that
// must keep out of their way. Thread-safe.
//
// The write turn. Writers go one at a time, in the order they asked, each holding the
// turn for the whole of its write: SQLite's own lock gives a writer that meets another
// only the busy timeout, after which its whole request is lost, while a turn here is
// waited for without a limit. A connection's write takes the turn through WriteTurn
// (or a Transaction begun Immediate); a write through the pool (db::PoolUse::write)
// takes it before it takes a connection, so that writes waiting in line hold none,
// and its connection carries the turn until it goes back (Connection::carry_write_turn).
//
// Listings. In the rollback journal a writer that has begun to commit keeps every new
// reader out, and a read by key would wait as long as the longest listing: the writer
// that has the turn first waits for the listings under way (begin_listing), before it
// locks anything. A listing that begins while a writer holds or waits for the turn
// takes a turn behind them and lets it go as soon as it is served: it comes after
// every write in line then, not between two of them, and listings that follow one
// another never keep a writer waiting for ever.
//
// Readers that meet a locked file. Writers that follow one another closely could keep
// a reader out past its busy timeout. A reader that finds the file locked while a
// writer of this process holds the turn on a connection takes a turn too, and holds it
// just until its own lock on the file is had (enter_to_read). A lock met while the
// writer has no connection yet is another program's: the reader waits only its busy
// timeout, and holds no connection that the writer waits for.
//
// Writers that meet a reader. A reader's lock keeps a writer from committing, and a long
// read would outlast the writer's busy timeout and lose its batch. The gate knows which
// of this process's connections hold the file for reading, and on which thread; a
// writer that finds the file locked while one of them reads waits until none does,
// without a limit, and only then gives other programs' locks its busy timeout. A
// reader whose thread waits in the line itself, or is the writer's own, is not waited
// for: it cannot end its read meanwhile.
class WriteGate {
 public:
  // Waits for the turn, then for the listings under way. Fails when the calling thread
  // holds the turn already (through another connection, or a write of the pool): that
  // wait would never end.
  void enter();
  // The writer that holds the turn writes on a connection from now until it leaves
  // (WriteTurn and Connection::carry_write_turn tell so).
  void writer_connected() noexcept;
  void leave() noexcept;
  // For a connection that found the file locked while not writing: when a writer of
  // this process holds the turn on a connection, waits for a turn of its own and
  // returns true (the caller leave()s it). False at once otherwise (the lock is
  // another program's) or when the calling thread holds the turn.
  bool enter_to_read() noexcept;

  // A connection of this process begins, or has ended, holding the file for
  // reading on thread `reader`.
  void begin_read(std::thread::id reader);
  void end_read(std::thread::id reader) noexcept;
  // For the writer that holds the turn and found the file locked: waits while a
  // reader of this process that can end its read holds the file. True when it
  // waited for one.
  bool wait_for_readers() noexcept;

  // A listing on thread `reader` begins, before its first statement steps (waiting
  // for the turns taken before it while a writer holds or waits for one), or ends.
  void begin_listing(std::thread::id reader);
  void end_listing(std::thread::id reader) noexcept;
  // The writers waiting for the turn.
  std::size_t writers_waiting();

 private:
  struct Reader {
    std::thread::id thread;
    bool listing;
  };
  // With the lock held: waits until `ticket` is served, known meanwhile as waiting.
  void wait_for_turn(std::unique_lock<std::mutex>& lock, std::uint64_t ticket);
  // With the lock held: whether a reader (with `listings_only`, a listing) that can
  // end its read holds the file.
  bool reader_holds(std::thread::id writer, bool listings_only = false) const;
  void remove_reader(std::thread::id reader, bool listing) noexcept;

  std::mutex mutex_;
  std::condition_variable turn_;
  std::condition_variable reads_ended_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::thread::id holder_;
  bool writer_holds_ = false;
  // Whether that writer has its connection (see writer_connected).
  bool writer_connected_ = false;
  // The connections that hold the file for reading, and the listings under way, one
  // entry each.
  std::vector<Reader> readers_;
  std::size_t writers_waiting_ = 0;
  // The threads waiting here for a turn.
  std::vector<std::thread::id> waiting_;
};

// `stored` when it is valid UTF-8; otherwise its mended form (U+FFFD in place of each
// bad sequence) in `scratch`, with a warning naming `column` logged the first time the
// process meets that text in that column. For readers that take column bytes straight
// from SQLite.
std::string_view mend_stored_text(std::string_view stored, std::string_view column,
                                  std::string& scratch);

// A text bound without a copy, for statements run for many rows: SQLite reads it
// in place, so it must stay as it is until the statement is bound again or goes
// (a statement from the cache is unbound when it goes back).
struct Borrowed {
  std::string_view text;
};
inline Borrowed borrow(const std::string& text) {
  return Borrowed{text};
}
inline std::optional<Borrowed> borrow(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Borrowed{*text};
}

// A prepared statement. Finalized on destruction, or handed back to its
// connection's cache when it came from there. Must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  // Binds one value to the 1-based parameter `index`.
  void bind(int index, std::int64_t value);
  void bind(int index, std::uint64_t value);  // beyond the signed range fails
  void bind(int index, std::string_view text);
  void bind(int index, std::nullptr_t);
  void bind(int index, Borrowed text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  template <class T>
  requires std::is_integral_v<T>
  void bind(int index, T value) {
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, bool>) {
      bind(index, static_cast<std::int64_t>(value));
    } else {
      bind(index, static_cast<std::uint64_t>(value));
    }
  }
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }

  // Resets the statement and binds all its parameters in order; the number of
  // values must equal the number of parameters, so every earlier value is replaced.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    prepare_binding(static_cast<int>(sizeof...(Args)));
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps the statement to its end and returns the number of rows it changed;
  // a statement that yields rows fails. The statement is reset afterwards.
  std::uint64_t execute();
  void reset();

  int column_count() const;
  // The column's name as the statement gives it: a column's own name, or the
  // expression as written.
  std::string_view column_name(int index) const;
  bool column_is_null(int index) const;
  bool column_is_text(int index) const;
  std::int64_t column_i64(int index) const;
  std::uint64_t column_u64(int index) const;
  std::int32_t column_i32(int index) const;
  std::uint32_t column_u32(int index) const;
  std::uint16_t column_u16(int index) const;
  // Text columns. Stored text that is not valid UTF-8 (written by an earlier build or
  // another tool) reads with U+FFFD in place of each bad sequence, as the JSON writer
  // writes it, and is logged once (mend_stored_text).
  std::string column_text(int index) const;
  std::optional<std::string> column_opt_text(int index) const;
  // The same without a copy: a view of the stored bytes, valid until the next step,
  // or of `scratch` when the text had to be mended.
  std::string_view column_text_view(int index, std::string& scratch) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* conn, Connection* cache_owner, std::string cache_key);
  void prepare_binding(int given);
  void check_column(int index) const;
  [[noreturn]] void throw_column_type(int index) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  Connection* conn_ = nullptr;
  Connection* cache_owner_ = nullptr;
  std::string cache_key_;
};

// One open database connection. Used by one thread at a time.
class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags.
  static std::unique_ptr<Connection> open(const std::string& path, int flags);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of statements without parameters.
  void execute_batch(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache, prepared when it is not there yet; it
  // returns to the cache when the Statement is destroyed.
  Statement prepare_cached(std::string_view sql);

  // Prepares `sql`, binds `args` and runs it; returns the number of changed rows.
  template <class... Args>
  std::uint64_t execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    stmt.bind_all(args...);
    return stmt.execute();
  }

  // Joins the connection to the writers that `gate` lets in one at a time.
  void set_write_gate(std::shared_ptr<WriteGate> gate) { gate_ = std::move(gate); }
  // How long a statement waits for a lock that another program holds (SQLite's busy
  // timeout). Writers of this process sharing the gate are waited for without a
  // limit, in turn (see WriteGate).
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Carries the write turn that the calling thread took at the gate before it had
  // this connection (WriteGate::enter) until drop_write_turn(): the connection is the
  // writer meanwhile, and WriteTurns on it nest inside. Leaving the gate stays the
  // caller's, after the drop.
  void carry_write_turn() noexcept;
  void drop_write_turn() noexcept;
  // Gives back a turn taken to read (see WriteGate); the calls that meet a lock do
  // so themselves when they return.
  void end_read_turn() noexcept;
  // Tells the gate whether the connection still holds the file for reading. The
  // statements, transactions and scripts do so themselves after a call that may
  // have begun or ended a read.
  void note_read_state() noexcept;
  // Known to the gate as a listing from now until end_listing(), whether or not a
  // statement reads (see WriteGate::begin_listing).
  void begin_listing();
  void end_listing() noexcept;

  std::int64_t last_insert_rowid() const;
  std::uint64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;

  sqlite3* handle() const { return db_; }

  static constexpr std::size_t kStatementCacheCapacity = 16;

 private:
  friend class Statement;
  friend class WriteTurn;
  friend class NoWait;
  explicit Connection(sqlite3* db) : db_(db) {}
  void return_to_cache(std::string key, sqlite3_stmt* stmt) noexcept;
  static int on_busy(void* self, int count) noexcept;
  // Before a statement steps: a read may begin, and is known to the gate before
  // its lock is had.
  void begin_read();

  sqlite3* db_;
  std::shared_ptr<WriteGate> gate_;
  // Nested WriteTurns on this connection; the gate is entered by the outermost.
  int write_depth_ = 0;
  bool read_turn_ = false;
  // Whether the gate counts this connection as holding the file for reading, and
  // on which thread.
  bool reading_ = false;
  bool listing_ = false;
  std::thread::id reader_thread_;
  // Set by NoWait: a lock fails the statement at once and is noted.
  bool no_wait_ = false;
  bool met_lock_ = false;
  std::chrono::milliseconds busy_timeout_{0};
  std::chrono::steady_clock::time_point busy_since_;
  // Most recently used first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// While this lives, a statement on the connection that meets a lock (another
// connection's write, this process's or another program's) fails at once with
// SQLITE_BUSY instead of waiting for it, and met_lock() tells so afterwards. For a
// short read on a thread that must not wait: when it met a lock, the caller runs
// the read again where waiting is allowed. The connection's busy handling must be
// on (set_busy_timeout, as on every pooled connection).
class NoWait {
 public:
  explicit NoWait(Connection& conn);
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;
  ~NoWait();
  bool met_lock() const { return conn_.met_lock_; }

 private:
  Connection& conn_;
};

// The connection's turn to write, held for this object's life (see WriteGate). Every
// write takes one: Immediate transactions take theirs; a write outside a transaction
// holds one around its statement. Nests on one connection, also inside the turn a
// connection carries (a write of the pool); a connection without a gate writes at once.
class WriteTurn {
 public:
  explicit WriteTurn(Connection& conn);
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn();

 private:
  Connection& conn_;
};

// Deferred: for reads that must see one moment; a transaction that writes begins
// Immediate, which also takes the connection's write turn.
enum class Begin { Deferred, Immediate };

// Rolls the transaction back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& conn, Begin begin = Begin::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  std::optional<WriteTurn> turn_;
  bool open_ = true;
};

// A nested unit inside a transaction: rolled back to its start unless released.
class Savepoint {
 public:
  explicit Savepoint(Connection& conn);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  void release();

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace kovira::db::sqlite
