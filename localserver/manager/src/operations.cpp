// The manager's operations: library queries, folder listings, scans, settings and
// the sign-in addresses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/library.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/log.hpp"
#include "kovira/scanner/format.hpp"
#include "kovira/scanner/walk.hpp"
#include "manager_impl.hpp"
#include "manager_log.hpp"
#include "shared_listings.hpp"

namespace kovira::manager::detail {

namespace ra = pages::response_action;
namespace qr = query_result;
using pages::FlashStatus;

namespace {
// The static is set up on the first call and kept, so the target is looked up once and later calls
// hand back the same pointer by reference.
const std::shared_ptr<spdlog::logger>& utils_log() {
  static const auto l = log::target("kovira::manager::utils");
  return l;
}
ra::FlashMessage flash(FlashStatus s, std::string text) {
  return ra::FlashMessage{{s, std::move(text), true}};
}
// "2 archives refused in /music: a.zip (why); b.zip (why)", naming the first few of
// them: a folder of thousands of damaged archives makes a notice that can be read.
std::string refused_archives_text(const scanner::ScanComplete& rep) {
  // With five refused archives the loop names three and the tail adds "; and 2 more"; with exactly
  // three there is no tail.
  constexpr std::size_t kNamed = 3;
  // The caller checks that something was refused: a count of zero would still give a notice,
  // reading "0 archives refused in" and the folder.
  const std::size_t n = rep.refused.size();
  std::string text = n == 1 ? "Archive refused in " : std::to_string(n) + " archives refused in ";
  text += rep.dir + ": ";
  for (std::size_t i = 0; i < std::min(n, kNamed); ++i) {
    if (i > 0) text += "; ";
    text += rep.refused[i].path + " (" + rep.refused[i].reason + ")";
  }
  if (n > kNamed) text += "; and " + std::to_string(n - kNamed) + " more";
  return text;
}
// The steady clock does not go backwards, so for a `t0` taken earlier the difference is not
// negative and the cast to unsigned cannot wrap. Fractions of a millisecond are dropped.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
}
}  // namespace

// ---------------------------------------------------------------------------
// Library queries

namespace {
// The blocking jobs are made outside the coroutines: GCC 12 mishandles lambdas that
// capture a coroutine's own parameters.
// The reply is written where the rows were read: a large result is encoded off the
// runtime's threads, and its rows are freed by the thread that made them. None when
// the session went first.
auto query_job(db::DbPool pool, db::DbRequest request, Envelope env, std::shared_ptr<Outbox> out) {
  // The job owns all it needs, since it runs on another thread after the caller has moved on. It
  // is mutable because it moves the pool and the request out of itself, so it can be run only
  // once.
  return [pool = std::move(pool), request = std::move(request), env = std::move(env),
          out = std::move(out)]() mutable -> std::optional<OutFrame> {
    // Looked at when the job gets its thread, not when it was queued: a request whose session
    // closed while it waited costs no query, and if it was a write, changes nothing.
    if (out->closed()) return std::nullopt;
    db::DbResponse r = db::db_query_task(std::move(pool), std::move(request));
    return reply_frame(env, ra::QueryResult{db_result_to_query_result(std::move(r))});
  };
}
// Path and home are held by value, so the job does not depend on strings of the coroutine that
// made it.
auto list_job(std::optional<Pagenation> page, std::string path, std::string home) {
  return [page, path = std::move(path), home = std::move(home)] {
    return list_dir_page(page, path, home);
  };
}
template <class R>
auto store_job(db::DbPool pool, std::vector<R> songs, bool scanned) {
  return [pool = std::move(pool), songs = std::move(songs), scanned]() mutable {
    // The row type picks the request at compile time: SongScanned rows go in as InsertSongs, rows
    // of another type as InsertStoreSongs. The songs are moved out, so this job too runs once.
    if constexpr (std::is_same_v<R, SongScanned>) {
      (void)scanned;
      return db::db_request_task(std::move(pool), db::DbRequest::InsertSongs{std::move(songs)});
    } else {
      return db::db_request_task(std::move(pool),
                                 db::DbRequest::InsertStoreSongs{std::move(songs)});
    }
  };
}
auto kv_set_job(db::DbPool pool, std::string key, std::string value) {
  return [pool = std::move(pool), key = std::move(key), value = std::move(value)] {
    return db::set_kv(pool, key, value);
  };
}
auto kv_delete_job(db::DbPool pool, std::string key) {
  return [pool = std::move(pool), key = std::move(key)] { return db::delete_kv(pool, key); };
}
auto clear_library_job(db::DbPool pool) {
  // The return type is written out because the two returns differ in type, an error and a result,
  // and a lambda could not deduce one from both.
  return [pool = std::move(pool)]() -> db::DbResult<std::uint64_t> {
    auto conn = db::get_db_connection(pool, db::PoolUse::write);
    if (!conn) return conn.error();
    return db::clear_library_tables(*conn.value());
  };
}

void log_gone(const Envelope& env) {
  utils_log()->warn("No ws session for {} {}", env.session_id.to_string(), env.seq);
}

// Runs a query's job on the blocking pool. A job that throws is answered as failed:
// a page never waits for ever. None when the job stopped for a session that has gone.
template <class Job>
asio::awaitable<std::optional<OutFrame>> answer_of(runtime::Blocking bp, Job job,
                                                   const Envelope& env) {
  try {
    // Awaited inside the try, so that what the job throws on its pool thread comes out here.
    // Returning the awaitable itself would let it pass the handlers below.
    co_return co_await runtime::spawn_blocking(bp, std::move(job));
  } catch (const runtime::LeftTheLine&) {
    // A write of a session that has gone, which never ran.
    co_return std::nullopt;
  } catch (const std::exception& e) {
    utils_log()->error("query for {} mid: {} cid: {} failed: {}", env.session_id.to_string(),
                       env.seq, env.cmi.value_or(" - "), e.what());
  }
  // Reached only after the general handler. The page gets a fixed text; the exception's own words
  // go to the log alone.
  co_return reply_frame(env, ra::QueryResult{qr::Failure{"Query failed"}});
}

// Whether a query's reply can still go to its session; logs when it cannot.
bool can_reply(const std::optional<OutFrame>& frame, const Outbox& out, const Envelope& env) {
  // Both are needed: the job may have given no frame, or the session may have closed after the
  // frame was written.
  if (frame && !out.closed()) return true;
  utils_log()->warn("Error replying to client: {} mid: {} cid: {}", env.session_id.to_string(),
                    env.seq, env.cmi.value_or(" - "));
  return false;
}

// Runs detached, so everything is taken by value: the envelope that query_and_send holds is a
// reference that may be gone before the query ends.
asio::awaitable<void> query_task(db::DbPool pool, runtime::Blocking bp, db::DbRequest request,
                                 Envelope env, std::shared_ptr<Outbox> out) {
  // The request is moved into the job, but `env` and `out` are copied, because they are used again
  // once the answer is back. answer_of takes `env` by reference, which holds because this
  // coroutine waits for it.
  std::optional<OutFrame> frame =
      co_await answer_of(bp, query_job(pool, std::move(request), env, out), env);
  if (!can_reply(frame, *out, env)) co_return;
  out->push(std::move(*frame));
}

}  // namespace

// Decides where a request runs and returns without waiting for it. Listings go to the shared
// listings, writes to the writers' line, and other reads straight to the blocking pool.
void Manager::query_and_send(db::DbRequest request, const Envelope& env) {
  log()->debug("query_and_send tk: {}", request.value.index());
  auto out = session_sender(env);
  utils_log()->debug("query_and_send indy");
  // A session whose connection has ended (its disconnect still waiting in the inbox
  // behind this request) is as good as gone.
  if (!out || out->closed()) {
    log_gone(env);
    return;
  }
  // The kind is worked out before the request is moved away. A listing leaves here, so the choice
  // of line below concerns only the other requests.
  if (auto kind = db::listing_kind(request)) {
    shared_listings_->ask(*setup_.db_pool, *setup_.blocking, std::move(request), *kind, env,
                          std::move(out));
    return;
  }
  // A write waits for its turn in the writers' line, the host's ahead of other
  // machines', leaving the pool's threads to reads.
  const runtime::Blocking on =
      db::request_writes(request)
          ? setup_.blocking->writes(env.asked ? runtime::WriteRank::other_machine
                                              : runtime::WriteRank::host,
                                    out->entry())
          : *setup_.blocking;
  // `out` is moved only now, after its entry was read for the writers' line above. A detached task
  // has nobody to receive an exception, so answer_of turns a failed job into a reply.
  asio::co_spawn(ex_, query_task(*setup_.db_pool, on, std::move(request), env, std::move(out)),
                 asio::detached);
}

// ---------------------------------------------------------------------------
// Folder listing

namespace {
// Serves twice: as the most entries a folder may have to be sent whole when no page is asked for,
// and as the most taken for one page.
constexpr std::uint64_t kPageLimit = 100;
}

// Reads the whole folder on each call and cuts the asked page out of it; nothing is kept between
// calls. The count is therefore current, but entries may shift between two pages if the folder
// changes meanwhile. It blocks on the file system, so list_dir_task runs it on the blocking pool.
pages::DirListing list_dir_page(const std::optional<Pagenation>& page, const std::string& path,
                                   const std::string& home_dir) {
  const auto t0 = std::chrono::steady_clock::now();
  utils_log()->debug("KaraokeManager handle: List: {}", log::escaped(path));
  std::vector<DirEntry> entries;
  std::string dir;
  // Two marker paths stand for places the page cannot name itself. Home is answered with its real
  // path in `dir`, while the drives have no folder of their own and leave `dir` empty.
  if (path == "__HOME__") {
    entries = scanner::list_dir_entries(home_dir);
    dir = home_dir;
  } else if (path == "__DRIVES__") {
    entries = scanner::list_letter_drives();
  } else {
    entries = scanner::list_dir_entries(path);
    dir = path;
  }
  const std::uint64_t count = entries.size();
  // Moves the entries out instead of copying them, so a range can be cut only once. An offset at
  // or past the end gives an empty list. Taking the smaller of `take` and what is left keeps the
  // end inside: 250 entries, offset 200 and take 100 end at 250 and give 50.
  auto slice = [&](std::uint64_t offset, std::uint64_t take) {
    std::vector<DirEntry> out;
    if (offset < count) {
      const std::uint64_t end = offset + std::min(take, count - offset);
      out.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(offset)),
                 std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return out;
  };
  Pagenation answer;
  std::vector<DirEntry> list;
  if (!page) {
    // No page asked for and at most 100 entries: all go out as page 1 of 1, with the count as the
    // page size. Forty entries answer {1, 40, 1, 40}, and an empty folder {1, 0, 1, 0}.
    if (count <= kPageLimit) {
      answer = {1, count, 1, count};
      list = std::move(entries);
    } else {
      // Rounds up, so a part-filled last page counts: 250 entries give 349 / 100 = 3 pages, and
      // 200 give 299 / 100 = 2.
      const std::uint64_t pages = (count + kPageLimit - 1) / kPageLimit;
      // The number of pages is a 32-bit field, so it is capped before the cast instead of wrapping
      // to a small number.
      answer = {1, kPageLimit,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, 0xFFFFFFFFu)), count};
      utils_log()->debug("Page: {}", codec::debug(answer));
      list = slice(0, kPageLimit);
    }
  } else {
    const std::uint32_t c = page->current_page;
    const std::uint64_t s = page->page_size;
    const std::uint32_t t = page->total_pages;
    // A page is cut when the request speaks of two or more pages and its page size is below the
    // count, or when it asks for its own last page.
    if ((t >= 2 && s < count) || c == t) {
      const std::uint64_t take = std::min(s, kPageLimit);
      // Pages count from 1, and page 0 is treated as page 1. Page 3 of size 100 starts at 200. The
      // product is made in 64 bits, since a 32-bit one could wrap.
      const std::uint64_t offset = c >= 2 ? (static_cast<std::uint64_t>(c) - 1) * s : 0;
      list = slice(offset, take);
      answer = {c, take, t, count};
    } else {
      // The request's paging does not fit the folder, for instance page 1 of 2 at size 500 over
      // 120 entries: 500 is not below 120 and 1 is not 2. The whole listing goes out as a single
      // page, whatever its length.
      answer = {1, count, 1, count};
      list = std::move(entries);
    }
  }
  utils_log()->debug("KaraokeManager handle: List: {} took {}", log::escaped(path),
                     scanner::format_duration_short(ms_since(t0)));
  return pages::DirListing{std::move(list), std::move(dir), answer};
}

namespace {
asio::awaitable<void> list_dir_task(runtime::Blocking bp, std::string path, std::string home,
                                    Envelope env, std::shared_ptr<Outbox> out) {
  // Declared outside the try because both outcomes are answered after it. An empty `listing` is
  // the sign of failure, even when the exception's text is empty.
  std::optional<pages::DirListing> listing;
  std::string failure;
  try {
    // `path` is copied into the job and not moved, because the failure answer below names it.
    listing = co_await runtime::spawn_blocking(bp,
                                               list_job(env.page, path, home));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!listing) {
    // The console's spinner ends on DIR_LIST only: answer the asked path, empty.
    utils_log()->error("Error in handle_list_dir: {}", failure);
    // The paging is the same as list_dir_page gives for an empty folder, so the page needs no
    // special case for it. The reason follows as a separate notice.
    out->push(reply_frame(env, ra::DirList{{{}, path, Pagenation{1, 0, 1, 0}}}));
    out->push(reply_frame(env, flash(FlashStatus::Error, "Failed to list " + path)));
    co_return;
  }
  // The session may have ended while the folder was being read; its listing is then dropped.
  if (out->closed()) {
    utils_log()->error("Failed to send listdir response: {}", "SendError { .. }");
    co_return;
  }
  out->push(reply_frame(env, ra::DirList{std::move(*listing)}));
}
}  // namespace

void Manager::list_dir(std::string path, const Envelope& env, std::shared_ptr<Outbox> out) {
  asio::co_spawn(ex_,
                 list_dir_task(*setup_.blocking, std::move(path), setup_.host_info.home_dir, env,
                               std::move(out)),
                 asio::detached);
}

// The session is looked up before any reading starts, so a page that has already left costs no
// walk of the folder.
void Manager::act(const Envelope& env, rq::ListDir& a) {
  auto out = session_sender(env);
  if (!out || out->closed()) {
    action_log()->warn("No ws session for {} {}", env.session_id.to_string(), env.seq);
    return;
  }
  list_dir(std::move(a.value), env, std::move(out));
}

// Unlike list_dir, which spawns a task and returns, this handler is itself awaited until the
// drives are read on a blocking thread.
asio::awaitable<void> Manager::act(const Envelope& env, const rq::GetLetterDrives&) {
  action_log()->debug("KaraokeManager handle: GetLetterDrives {}", env.session_id.to_string());
  auto drives = co_await blocking([] { return scanner::list_letter_drives(); });
  // The reply names the same marker by which ListDir asks for the drives, and carries no paging
  // because the list is sent whole.
  send_response(env, ra::DirList{{std::move(drives), "__DRIVES__", std::nullopt}});
}

// ---------------------------------------------------------------------------
// Scans

namespace {
// A command the scanner can no longer take (it has stopped) is answered to the page
// that sent it as a scanner that cannot be had.
asio::awaitable<void> post_scan_command(scanner::CommandSender tx, scanner::ScannerCommand cmd,
                                        std::shared_ptr<Outbox> out, Envelope env) {
  // Awaited in a task of its own, so the handler that forwarded the command does not wait for the
  // scanner to take it.
  const bool sent = co_await tx.send(scanner::ScannerInput(std::move(cmd)));
  if (sent) co_return;
  log()->warn("Error sending message SUM");
  if (out && !out->closed())
    out->push(reply_frame(env, flash(FlashStatus::Error, "Scanner not available")));
}
}  // namespace

// Starts the scanner at the first command that needs it and keeps its sender for the later ones.
// When it returns nothing the page has already been told why, so the caller just stops.
std::optional<scanner::CommandSender> Manager::scanner_handle(const Envelope& env) {
  if (scanner_tx_) return scanner_tx_;
  if (!setup_.start_scanner) {
    send_response(env, flash(FlashStatus::Error, "Scanner not available"));
    return std::nullopt;
  }
  // The sink gets its own copy of the inbox sender and no pointer to the manager, so it does not
  // depend on the manager's lifetime.
  InboxSender inbox = setup_.manager_tx;
  // The message is made here, outside any coroutine, and handed to the channel's send.
  scanner::ManagerSink sink = [inbox](scanner::ScanUpdateMessage m) mutable {
    // The scanner's updates come back as Sum messages through the manager's own inbox, in line
    // with its other messages, and not as direct calls from the scanner's side.
    return inbox.send(ManagerMessage(manager_message::Sum{std::move(m)}));
  };
  // Stands as the logged reason when the start function returns no scanner without throwing.
  std::string failure = "no scanner";
  try {
    scanner_ = setup_.start_scanner(std::move(sink));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!scanner_) {
    // Left absent: the next scan request tries again.
    log()->error("failed to start the scanner: {}", failure);
    send_response(env, flash(FlashStatus::Error, "Failed to start scanner"));
    return std::nullopt;
  }
  // Set only after a successful start. A sender kept from a failed one would make the early return
  // above skip the next attempt.
  scanner_tx_ = scanner_->commands();
  return scanner_tx_;
}

// The session's outbox may be null here; post_scan_command checks it, so a command is still sent
// when its page has gone. Only the failure notice is lost.
void Manager::forward_scan_command(scanner::ScannerCommand cmd, const Envelope& env) {
  auto tx = scanner_handle(env);
  if (!tx) return;
  asio::co_spawn(ex_, post_scan_command(std::move(*tx), std::move(cmd), session_sender(env), env),
                 asio::detached);
}

void Manager::act(const Envelope& env, rq::ScanDir& a) {
  action_log()->debug("KaraokeManager handle Scan: {} wsid: {}", codec::debug(a.value.path),
                      env.session_id.to_string());
  // The request is moved from here, which is why its path is logged first.
  forward_scan_command(scanner::command::ScanDir{std::move(a.value)}, env);
}

void Manager::act(const Envelope& env, const rq::GetScansUpdate&) {
  action_log()->debug("KaraokeManager handle GetScansUpdate wsid: {}", env.session_id.to_string());
  // Goes the way of the other commands, so asking for the scans also starts the scanner when none
  // is running.
  forward_scan_command(scanner::command::GetScansUpdate{}, env);
}

void Manager::act(const Envelope& env, rq::CancelScanDir& a) {
  action_log()->debug("KaraokeManager handle CancelScan: {} wsid: {}", codec::debug(a.value),
                      env.session_id.to_string());
  forward_scan_command(scanner::command::CancelScanDir{std::move(a.value)}, env);
}

void Manager::act(const Envelope& env, rq::ClearScanDir& a) {
  action_log()->debug("KaraokeManager handle ClearScan: {} wsid: {}", codec::debug(a.value),
                      env.session_id.to_string());
  forward_scan_command(scanner::command::ClearScanDir{std::move(a.value)}, env);
}

// Takes one update from the scanner, stores what it carries and tells the consoles. The message is
// taken by value because the handler awaits writes midway while still holding pointers into it.
// Failed writes that come back as a response are reported to the consoles, not thrown.
asio::awaitable<void> Manager::handle_sum(scanner::ScanUpdateMessage msg) {
  namespace up = scanner::update;
  log()->debug("Kman handle_sum");
  if (auto* songs = std::get_if<up::Songs>(&msg)) {
    log()->error("ScanUpdateMessage: {} UNIMP", songs->songs.size());
  } else if (auto* ins = std::get_if<up::SongsToInsert>(&msg)) {
    // Counted before the songs are moved into the job, since the number is logged again
    // afterwards.
    const std::size_t n = ins->songs.size();
    log()->debug("ScanUpdateMessage: SongsToInsert {}", n);
    db::DbResponse r = co_await writing(store_job(*setup_.db_pool, std::move(ins->songs), true));
    // The progress goes out only after the insert has answered, so the consoles do not hear of a
    // batch before the database has dealt with it. Any other response counts as a failure and is
    // told in place of the progress.
    if (auto* done = std::get_if<db::DbResponse::InsertedSongs>(&r.value)) {
      log()->debug("Scanned songs added to db: {} {} ", n, done->outcomes.size());
      send_admin_msg(ra::ScanUpdate{ins->info});
    } else {
      log()->error("Failed to insert songs");
      send_admin_msg(flash(FlashStatus::Error, "Failed to insert songs from " + ins->info.path));
    }
  } else if (auto* info = std::get_if<up::Info>(&msg)) {
    log()->debug("ScanUpdateMessage: {} {} {}", info->info.total, info->info.processed,
                 info->info.path);
    send_admin_msg(ra::ScanUpdate{info->info});
  } else if (auto* st = std::get_if<up::Status>(&msg)) {
    log()->debug("ScanUpdateMessage: {} ", st->scans ? st->scans->size() : 0);
    send_admin_msg(ra::PendingScans{std::move(st->scans)});
  } else if (auto* c = std::get_if<up::Complete>(&msg)) {
    // A reference into `msg`, which lives in this coroutine's frame and so stays valid across the
    // wait at the end of the branch.
    const scanner::ScanComplete& rep = c->report;
    log()->debug("Scan Complete {} processed: {}", log::escaped(rep.dir), rep.processed);
    ScanUpdate u;
    u.id = rep.id;
    u.path = rep.dir;
    // One branch is spelled as ScanStatus so that both convert to it; the two status types have no
    // common type by themselves.
    u.status = rep.error ? ScanStatus(scan_status::Error{*rep.error}) : scan_status::Complete{};
    u.total = rep.total;
    u.processed = rep.processed;
    u.requested_at = rep.requested_at;
    u.scan_duration = rep.duration_s;
    send_admin_msg(ra::ScanUpdate{std::move(u)});
    // A folder that could not be read is not a scan that found nothing.
    if (rep.error) {
      send_admin_msg(flash(FlashStatus::Error, "Scan failed " + rep.dir + ": " + *rep.error));
    } else {
      send_admin_msg(flash(FlashStatus::Info, "Scan Complete " + rep.dir +
                                                  " processed: " + std::to_string(rep.processed)));
    }
    // Refused archives do not make the scan a failed one: this warning comes in addition to the
    // notice of how the scan ended.
    if (!rep.refused.empty())
      send_admin_msg(flash(FlashStatus::Warning, refused_archives_text(rep)));
    // A scan that failed does not end the first run, so a mistyped folder leaves the onboarding
    // on.
    if (!rep.error) co_await first_scan_complete();
  } else if (auto* is = std::get_if<up::InsertSongs>(&msg)) {
    log()->debug("Kman handle_sum: InsertSongs #{}", is->songs.size());
    const auto t0 = std::chrono::steady_clock::now();
    db::DbResponse r = co_await writing(store_job(*setup_.db_pool, std::move(is->songs), false));
    log()->debug("Kman handle_sum: InsertSongs took {}",
                 scanner::format_duration_short(ms_since(t0)));
    // Here the database's own result goes to the consoles as a query result, where the
    // SongsToInsert branch sends the scan's progress.
    if (std::holds_alternative<db::DbResponse::Error>(r.value)) {
      send_admin_msg(flash(FlashStatus::Error, "Failed to store scanned songs"));
    } else {
      send_admin_msg(ra::QueryResult{db_result_to_query_result(std::move(r))});
    }
  } else if (auto* ic = std::get_if<up::InsertComplete>(&msg)) {
    // Only a failure is told; an insert that went well passes without a message.
    if (ic->error) {
      log()->error("scanner insert failed: {}", *ic->error);
      send_admin_msg(flash(FlashStatus::Error, "Failed to store scanned songs"));
    }
  }
  co_return;
}

// ---------------------------------------------------------------------------
// Settings

pages::StartUpDump Manager::start_up_dump() const {
  // Put together afresh on each call from the current settings and the relay's presence. A caller
  // that changes the settings must do so before calling, or the consoles are sent the old state.
  pages::StartUpDump d;
  d.os = setup_.host_info.os;
  d.file_separator = setup_.host_info.file_separator;
  d.home_dir = setup_.host_info.home_dir;
  d.app_info = setup_.app_init->get();
  d.is_cloud_connected = relay_.has_value();
  d.should_reconnect_cloud = setup_.host_info.start_should_reconnect_cloud;
  return d;
}

asio::awaitable<void> Manager::update_user_prefs(const Envelope& env, const UserPrefsUpdate& u) {
  UserPrefs prefs;
  const bool named = setup_.app_init->update([&](AppInitConfig& c) {
    // The result of apply decides whether there is anything to store. The full preferences are
    // copied out in the same step, so what is stored and sent is the state this update left.
    const bool n = apply(c.user_prefs, u);
    prefs = c.user_prefs;
    return n;
  });
  if (named) {
    // Memory has changed before this write. If it fails, the new preferences still hold for this
    // run and go to the consoles below, and the asker alone is told that they were not saved.
    auto stored =
        co_await writing(kv_set_job(*setup_.db_pool, "user_prefs", codec::to_json(prefs)));
    if (!stored) {
      log()->error("Failed to store user prefs: {}", stored.error().fmt());
      send_response(env, flash(FlashStatus::Error, "Preferences not saved"));
    }
    send_admin_msg(ra::UserPrefs{prefs});
  }
  // Sent in every case: a request that changed nothing is still answered, with the preferences in
  // force.
  send_response(env, ra::UserPrefs{prefs});
}

asio::awaitable<void> Manager::update_local_passcode(const std::string& code) {
  std::optional<std::string> text = setup_.app_init->update([&](AppInitConfig& c) {
    std::optional<std::string> t;
    // An unchanged code returns empty text, which ends the call below with no write and no
    // message.
    if (c.local_access_code && *c.local_access_code == code) return t;
    c.local_access_code = code;
    // Turned into text inside the update, so that it matches the state this change produced and
    // not one altered afterwards.
    t = codec::to_json(c);
    return t;
  });
  if (!text) co_return;
  // The whole configuration is one value under this key, which store_app_init writes too. Each
  // write replaces all of it, so the text must be the full configuration and not just the changed
  // field.
  auto stored = co_await writing(kv_set_job(*setup_.db_pool, "zdevusapp", std::move(*text)));
  if (!stored) log()->error("Failed to update local access code: {}", stored.error().fmt());
  send_admin_msg(ra::StartUpDump{start_up_dump()});
  if (stored) {
    send_admin_msg(flash(FlashStatus::Info, "Local access code updated"));
  } else {
    send_admin_msg(flash(FlashStatus::Error, "Local access code not saved"));
  }
}

namespace {
// The first sign-in or the first finished scan ends the first run; true when it
// was still on.
bool end_first_run(AppInitConfig& c) {
  // Read before both flags are cleared. Either one being set counts, so a configuration with only
  // one left on is still put right and reported as changed.
  const bool was = c.is_first_run || c.needs_onboarding;
  c.is_first_run = false;
  c.needs_onboarding = false;
  return was;
}
}  // namespace

// A failure is logged and returned, but the change in memory is not undone: the running program
// goes on with the new state and only a restart would miss it.
asio::awaitable<bool> Manager::store_app_init(std::string text) {
  auto stored = co_await writing(kv_set_job(*setup_.db_pool, "zdevusapp", std::move(text)));
  if (!stored) log()->error("Failed to store the start-up information: {}", stored.error().fmt());
  co_return static_cast<bool>(stored);
}

asio::awaitable<void> Manager::signed_in(const Uuid& user_id) {
  // The result of end_first_run is not needed here, because the user id and account flag are
  // written in any case.
  std::string text = setup_.app_init->update([&](AppInitConfig& c) {
    c.user_id = user_id.to_string();
    c.has_account = true;
    end_first_run(c);
    return codec::to_json(c);
  });
  log()->info("signed in as {}", user_id.to_string());
  // The consoles get the new state after the write has ended, whether or not it succeeded.
  co_await store_app_init(std::move(text));
  send_admin_msg(ra::StartUpDump{start_up_dump()});
}

// Called after each scan that ends without error, but writes only while the first run is still on:
// the second such scan finds both flags off, gets no text and touches nothing.
asio::awaitable<void> Manager::first_scan_complete() {
  std::optional<std::string> text = setup_.app_init->update([](AppInitConfig& c) {
    std::optional<std::string> t;
    if (end_first_run(c)) t = codec::to_json(c);
    return t;
  });
  if (text) co_await store_app_init(std::move(*text));
}

asio::awaitable<void> Manager::clear_app_token() {
  // This key holds the token and differs by a single letter from the configuration's "zdevusapp".
  // Mixing them up would delete the settings.
  auto deleted = co_await writing(kv_delete_job(*setup_.db_pool, "zdevuapp"));
  if (deleted) {
    log()->info("Cleared user token");
    log()->debug("Removed app token from db");
    // Done only once the token is deleted, so a failed delete leaves the account flag as it was.
    // The user id stays, and the text is made only if the flag was on.
    std::optional<std::string> text = setup_.app_init->update([](AppInitConfig& c) {
      std::optional<std::string> t;
      if (c.has_account) {
        c.has_account = false;
        t = codec::to_json(c);
      }
      return t;
    });
    if (text) co_await store_app_init(std::move(*text));
  } else {
    log()->error("Failed to remove app token from db");
  }
  // Sent on both paths, so a console that asked sees the account state as it now stands even when
  // the delete failed.
  send_admin_msg(ra::StartUpDump{start_up_dump()});
}

asio::awaitable<void> Manager::clear_library(const Envelope& env) {
  log()->warn("Clearing app library");
  // The scan list is touched only after the songs are gone, and only if a scanner is already
  // running: forwarding the command without that check would start one just to make it forget.
  auto cleared = co_await writing(clear_library_job(*setup_.db_pool));
  if (cleared) {
    log()->info("Cleared Library Songs: {}", cleared.value());
    // The scans that filled the library leave the scan list with its songs.
    if (scanner_tx_) forward_scan_command(scanner::command::ForgetFinishedScans{}, env);
    send_response(env, flash(FlashStatus::Success, "Cleared library"));
  } else {
    log()->error("Error clearing library songs: {}", cleared.error().fmt());
    send_response(env, flash(FlashStatus::Error, "Failed to clear library"));
  }
}

void Manager::act(const Envelope& env, const rq::GetStartDump&) {
  action_log()->debug("KaraokeManager handle: GetStartDump {}", env.session_id.to_string());
  send_response(env, ra::StartUpDump{start_up_dump()});
}

asio::awaitable<void> Manager::act(const Envelope& env, const rq::UpdateUserPrefs& a) {
  action_log()->warn("UpdateUserPrefs  {}", codec::debug(a.value));
  co_await update_user_prefs(env, a.value);
}

asio::awaitable<void> Manager::act(const Envelope& env, const rq::UpdateLocalPasscode& a) {
  action_log()->debug("KaraokeManager handle: UpdateLocalPasscode {}", env.session_id.to_string());
  co_await update_local_passcode(a.value);
}

asio::awaitable<void> Manager::act(const Envelope& env, const rq::ClearAppToken&) {
  action_log()->debug("KaraokeManager handle: ClearAppToken {}", env.session_id.to_string());
  action_log()->warn("Clearing app token");
  co_await clear_app_token();
}

asio::awaitable<void> Manager::act(const Envelope& env, const rq::ClearLibrary&) {
  action_log()->debug("KaraokeManager handle: ClearLibrary {}", env.session_id.to_string());
  action_log()->warn("Clearing library");
  co_await clear_library(env);
}

void Manager::act(const Envelope& env, const rq::GetLocalAddress&) {
  send_response(env, ra::LocalNetAddress{setup_.local_net_address});
}

void Manager::act(const Envelope& env, const rq::GetHomeDir&) {
  action_log()->debug("KaraokeManager handle: GetHomeDir {}", env.session_id.to_string());
  send_response(env, ra::HomeDir{setup_.host_info.home_dir});
}

void Manager::act(const Envelope& env, const rq::GetDirInfo&) {
  action_log()->debug("KaraokeManager handle: GetDirInfo {}", env.session_id.to_string());
  // The platform's own name: the console splits paths by it.
  send_response(env, ra::DirInfo{{setup_.host_info.os, setup_.host_info.file_separator,
                                  setup_.host_info.home_dir}});
}

// ---------------------------------------------------------------------------
// Sign-in

namespace {
// Counted from the making of the address in login_cb_url to the callback's check in
// consume_signin_state.
constexpr auto kSigninLifetime = std::chrono::minutes(10);
constexpr std::string_view kStateSuffix = "kovira";

// A random UUID without its four dashes, 32 hex digits. It fits a URL as it is, and it has no dot,
// which lets the nonce be cut from the state at the first one.
std::string hex_id() {
  std::string s = Uuid::random_v4().to_string();
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}
// Goes through all characters instead of stopping at the first difference, so the time taken does
// not tell how much of the text matched. Only a difference in length returns early.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

// Makes the sign-in address and remembers what its callback must bring back. Only one sign-in is
// held: each call replaces the one before, so an address handed out earlier no longer matches.
std::string Manager::login_cb_url(const std::vector<std::pair<std::string, std::string>>& extra,
                                  const std::optional<std::string>& host) {
  const std::string h = host.value_or(setup_.local_net_address);
  const std::string nonce = hex_id();
  std::string params;
  for (const auto& [k, v] : extra) {
    if (!params.empty()) params += "&";
    params += k + "=" + v;
  }
  const std::string callback_id = hex_id();
  const std::string cb_url =
      "http://" + h + ":" + std::to_string(setup_.port) + "/kvr/signin/" + callback_id;
  // The callback id is bound to the nonce: a secret of this sign-in, as the state is.
  log()->debug("cb_url: http://{}:{}/kvr/signin/ (its id not shown)", h, setup_.port);
  // The version may hold dots itself: with nonce "ab12" and version "1.4" the state is
  // "ab12.1.4.kovira", and the check still finds "ab12" because it cuts at the first dot.
  const std::string state =
      nonce + "." + setup_.host_info.app_version + "." + std::string(kStateSuffix);
  // Stamped with the configured clock, the same one the check reads; mixing clocks would make the
  // age meaningless.
  signin_state_ = SigninState{nonce, callback_id, setup_.clock.now()};
  return setup_.site_base + "signup/?cb_url=" + cb_url + "&state=" + state + "&" + params;
}

void Manager::act(const Envelope& env, const rq::GetLoginCbUrl&) {
  action_log()->debug("KaraokeManager handle: GetLoginCbUrl {}", env.session_id.to_string());
  send_response(env, ra::LoginCbUrl{login_cb_url({}, std::nullopt)});
}

std::string Manager::online_account_url() const {
  log()->debug("Getting online account url");
  const AppInitConfig c = setup_.app_init->get();
  log()->debug("account_id: {} loc_id: {}", c.user_id, c.location_id);
  const std::string ref = Uuid::random_v4().to_string();
  // An empty id, or one that begins with five zeros, counts as no account and gets the general
  // account page. "000001" is such an id, while "00001" is not. The rfind from position 0 tests
  // the beginning only.
  if (c.user_id.empty() || (c.user_id.size() > 4 && c.user_id.rfind("00000", 0) == 0)) {
    log()->warn("No account id");
    return setup_.site_base + "account/?acc_ref=" + ref;
  }
  return setup_.site_base + "account/" + c.user_id + "/?acc_ref=" + ref;
}

bool Manager::consume_signin_state(const std::string& wsid, const std::string& state) {
  if (!signin_state_) return false;
  // A state without a dot is taken whole, since find then gives npos. The view points into
  // `state`, which outlives it here.
  const std::string_view nonce = std::string_view(state).substr(0, state.find('.'));
  // An age of exactly ten minutes is already too old.
  const bool fresh = setup_.clock.now() - signin_state_->issued < kSigninLifetime;
  // Both parts must match: the nonce from the state and the callback id from the address. A wrong
  // answer within the ten minutes leaves the sign-in pending, so the right callback can still
  // arrive.
  const bool ok = fresh && same_text(nonce, signin_state_->nonce) &&
                  same_text(wsid, signin_state_->callback_id);
  // Single use: a matching state is spent; an expired one is forgotten.
  if (ok || !fresh) signin_state_.reset();
  return ok;
}

}  // namespace kovira::manager::detail
