#include "kovira/scanner/scanner.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kovira/console.hpp"
#include "kovira/log.hpp"
#include "kovira/scanner/format.hpp"
#include "kovira/scanner/process_folder.hpp"
#include "kovira/time.hpp"

namespace kovira::scanner {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The most songs one store takes: a store holds the database's write turn, which
// the host's edits wait for.
constexpr std::size_t kMaxSongsPerStore = 4096;

const std::shared_ptr<spdlog::logger>& scan_log() {
  static const auto log = kovira::log::target("kovira::scanner::scan");
  return log;
}

std::uint64_t seconds_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct RunningScan {
  ScanJob job;
  Clock::time_point started;
  std::uint32_t total = 0;
  std::uint32_t processed = 0;
};

// A scan's end report, kept for the scan list and for a repeated request; its
// duration is the scan manager's own measure.
struct FinishedScan {
  ScanComplete report;
  ScanStatus status() const {
    if (report.error) return scan_status::Error{*report.error};
    return scan_status::Complete{};
  }
};

// What a scan's batches came to in the database.
struct StoreTally {
  std::uint64_t songs = 0;
  std::uint64_t stored = 0;
  // The first failure.
  std::optional<std::string> error;
};

// A short task that hands one message to the karaoke manager on its own.
asio::awaitable<void> send_task(std::shared_ptr<ManagerSink> sink, ScanUpdateMessage m) {
  asio::awaitable<bool> sending = (*sink)(std::move(m));
  const bool sent = co_await std::move(sending);
  if (!sent) scan_log()->warn("Failed to send message to manager");
}

}  // namespace

using CommandReceiver = runtime::Receiver<ScannerInput>;

namespace {

// What one insert job stores: batches of one scan, and the room they hold.
struct StoreJob {
  std::uint64_t scan_id = 0;
  SongBatches batches;
  std::size_t songs = 0;
  StoreTicket room;
};

// The batches waiting to be stored. The scan manager queues them and starts a
// store with the last; the store takes the ones queued while it runs into its
// commit, from its own thread.
class InsertQueue {
 public:
  void push(update::InsertSongs batch) {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return batches_.empty();
  }

  bool holds(std::uint64_t scan_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(batches_.begin(), batches_.end(),
                       [&](const update::InsertSongs& b) { return b.scan_id == scan_id; });
  }

  // A store of the batch queued last, together with the batches of its scan
  // queued before it; none when nothing waits.
  std::optional<StoreJob> start() {
    std::lock_guard lock(mutex_);
    if (batches_.empty()) return std::nullopt;
    StoreJob job;
    job.scan_id = batches_.back().scan_id;
    take(job, job.batches);
    return job;
  }

  // Adds to `into`, the batches of `job`, those of its scan queued since, in the
  // same order as a store of its own would take them.
  bool take_more(StoreJob& job, SongBatches& into) {
    std::lock_guard lock(mutex_);
    return take(job, into);
  }

 private:
  // Each store is one commit, and a commit costs as much as many songs, so a
  // store that falls behind the scan catches up by taking more at once instead
  // of falling further behind one commit at a time. The batches go to the store
  // as they are, not copied into one.
  bool take(StoreJob& job, SongBatches& into) {
    bool took = false;
    while (!batches_.empty() && batches_.back().scan_id == job.scan_id &&
           (into.empty() || job.songs + batches_.back().songs.size() <= kMaxSongsPerStore)) {
      update::InsertSongs& batch = batches_.back();
      job.songs += batch.songs.size();
      into.push_back(std::move(batch.songs));
      job.room.join(std::move(batch.room));
      batches_.pop_back();
      took = true;
    }
    return took;
  }

  mutable std::mutex mutex_;
  std::vector<update::InsertSongs> batches_;
};

}  // namespace

// What the scanner's thread is handed.
struct ScannerParts {
  CommandReceiver commands;
  ManagerSink sink;
  InsertStore store;
  ScanFolder scan_folder;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::shared_ptr<StoreRoom> room;
};

// Its state belongs to loop(), which runs on the scanner thread's io_context; the
// jobs run on `jobs` and only report on the update channel.
class ScanManager {
 public:
  ScanManager(asio::io_context& io, asio::thread_pool& jobs, ScannerParts parts)
      : io_(io),
        jobs_(jobs),
        commands_(std::move(parts.commands)),
        sink_(std::make_shared<ManagerSink>(std::move(parts.sink))),
        store_(std::make_shared<InsertStore>(std::move(parts.store))),
        scan_folder_(std::make_shared<ScanFolder>(std::move(parts.scan_folder))),
        stopping_(std::move(parts.stopping)),
        room_(std::move(parts.room)) {
    auto [tx, rx] = runtime::make_channel<ScanUpdateMessage>(kUpdateCapacity);
    update_tx_ = std::move(tx);
    update_rx_ = std::move(rx);
  }

  // Runs until the command channel has closed and every job has ended.
  asio::awaitable<void> loop() {
    while (true) {
      if (stopping_->load()) drop_scans();
      // Once no command can come and nothing is left to do, the manager lets its
      // own end of the update channel go, and the loop ends when that closes.
      const bool commands_done = commands_.finished();
      if (update_tx_ && commands_done && idle()) update_tx_ = UpdateSender();
      if (commands_done) {
        // The jobs still running report here; the channel closes after the last.
        std::optional<ScanUpdateMessage> update = co_await update_rx_.receive();
        if (!update) co_return;
        co_await handle_update(std::move(*update));
      } else {
        // Ends with nothing taken when the command channel has just finished:
        // the next round sees it.
        auto taken = co_await runtime::select(commands_, update_rx_);
        if (auto* input = std::get_if<1>(&taken)) {
          handle_input(std::move(*input));
        } else if (auto* update = std::get_if<2>(&taken)) {
          co_await handle_update(std::move(*update));
        }
      }
    }
  }

 private:
  // The scanner stops: no scan runs on, the batches already made are stored.
  void drop_scans() {
    queue_.clear();
    if (current_) {
      current_->job.cancel->store(true);
      current_.reset();
    }
  }

  bool idle() const {
    return !current_ && !job_running_ && queue_.empty() && insert_queue_->empty() && !inserting_;
  }

  void spawn_send_to_manager(ScanUpdateMessage m) {
    asio::co_spawn(io_, send_task(sink_, std::move(m)), asio::detached);
  }

  asio::awaitable<void> forward(ScanUpdateMessage m) {
    asio::awaitable<bool> sending = (*sink_)(std::move(m));
    const bool sent = co_await std::move(sending);
    if (!sent) scan_log()->error("scan update channel closed");
  }

  void handle_input(ScannerInput input) {
    if (auto* stray = std::get_if<ScanUpdateMessage>(&input)) {
      console::print_line("************\noutmsg: " + describe(*stray));
      return;
    }
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, command::ScanDir>) {
            scan_log()->debug("scan dir: {} - {}", codec::debug(c.request.path),
                              codec::debug(c.request.parse_format));
            queue_scan(std::move(c.request));
          } else if constexpr (std::is_same_v<T, command::CancelScanDir>) {
            scan_log()->debug("cancel scan dir: {}", codec::debug(c.dir));
            cancel_scan_dir(c.dir);
          } else if constexpr (std::is_same_v<T, command::GetScansUpdate>) {
            scan_log()->debug("get scans update");
            send_scans_update();
          } else if constexpr (std::is_same_v<T, command::ClearScanDir>) {
            scan_log()->debug("clear scan dir: {}", codec::debug(c.dir));
            clear_scan_dir(c.dir);
          } else if constexpr (std::is_same_v<T, command::ForgetFinishedScans>) {
            scan_log()->debug("forget finished scans");
            if (!finished_.empty()) {
              finished_.clear();
              send_scans_update();
            }
          } else if constexpr (std::is_same_v<T, command::ScanUpdate>) {
            scan_log()->error("scan update: {} UNIMPLEMENTED", codec::debug(c.dir));
          } else {
            scan_log()->error("scan result: {} UNIMPLEMENTED", codec::debug(c.dir));
          }
        },
        std::get<ScannerCommand>(input));
  }

  std::uint64_t queue_scan(ScanRequest request) {
    const std::uint64_t id = ++next_scan_id_;
    // A folder scanned before is scanned again: files may have come since. Its
    // record stays in the scan list until this scan's end report replaces it.
    console::print_line("Warning not checking if already in queue or current scan");
    ScanJob job;
    job.dir = std::move(request.path);
    job.id = id;
    job.requested_at = timestamp();
    job.format = request.parse_format.value_or(MediaNameFormat::ArtistTitle);
    job.strategy = request.zipfile_strategy.value_or(zip_strategy::Ignore{});
    queue_.push_back(std::move(job));
    start_next_scan();
    send_scans_update();
    return id;
  }

  void start_next_scan() {
    if (stopping_->load()) return;
    if (current_) {
      scan_log()->debug("scan already inprogress");
      return;
    }
    if (job_running_) {
      // A cancelled job is still stopping: two scan jobs never run at once.
      scan_log()->debug("waiting for scan {} to stop", *job_running_);
      return;
    }
    if (queue_.empty()) {
      scan_log()->debug("scan queue empty");
      return;
    }
    ScanJob job = std::move(queue_.front());
    queue_.pop_front();
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.stop = stopping_;
    job.room = room_;
    current_ = RunningScan{job, Clock::now()};
    job_running_ = job.id;
    scan_log()->info("starting scan: {}", job.dir);
    const std::uint64_t id = job.id;
    const std::string dir = job.dir;
    asio::post(jobs_, [job = std::move(job), scan = scan_folder_, tx = update_tx_]() mutable {
      scan_job_task(job, *scan, tx);
    });
    scan_log()->info("STARTED scan: {} {}", id, dir);
  }

  static void scan_job_task(const ScanJob& job, ScanFolder& scan, UpdateSender& tx) {
    const auto t0 = Clock::now();
    std::optional<std::string> failed;
    try {
      (void)scan(job, tx);
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown error";
    }
    if (failed) {
      // The scan ends as failed, so that the next one can start.
      scan_log()->error("scan failed: {} {}", job.dir, *failed);
      ScanComplete report{job.dir, job.id, ms_since(t0) / 1000, job.requested_at, 0, 0, failed};
      tx.send_blocking(update::Complete{std::move(report)});
    }
    scan_log()->info("scan complete_SS: {} took: {}", job.dir, format_duration_short(ms_since(t0)));
    tx.send_blocking(update::JobEnded{job.id});
    tx = UpdateSender();
  }

  std::vector<ScanInfo> scan_list() const {
    std::vector<ScanInfo> out;
    if (current_) {
      out.push_back(ScanInfo{current_->job.id, current_->job.dir, scan_status::Active{},
                             current_->total, current_->processed, current_->job.requested_at,
                             seconds_since(current_->started)});
    }
    for (const auto& q : queue_)
      out.push_back(ScanInfo{q.id, q.dir, scan_status::Pending{}, std::nullopt, std::nullopt,
                             q.requested_at, 0});
    for (const auto& [dir, f] : finished_)
      out.push_back(ScanInfo{f.report.id, f.report.dir, f.status(), f.report.total,
                             f.report.processed, f.report.requested_at, f.report.duration_s});
    return out;
  }

  void send_scans_update() { spawn_send_to_manager(update::Status{scan_list()}); }

  // Removes the queued requests for `dir`; whether there were any.
  bool drop_queued(const std::string& dir) {
    const auto before = queue_.size();
    std::erase_if(queue_, [&](const ScanJob& q) { return q.dir == dir; });
    return queue_.size() != before;
  }

  void cancel_scan_dir(const std::string& dir) {
    if (current_ && current_->job.dir == dir) {
      current_->job.cancel->store(true);
      current_.reset();
      start_next_scan();
      send_scans_update();
      return;
    }
    if (drop_queued(dir)) send_scans_update();
  }

  // Clearing a folder also takes its finished scan off the scan list.
  void clear_scan_dir(const std::string& dir) {
    const bool dropped = drop_queued(dir);
    const bool forgot = finished_.erase(dir) > 0;
    if (dropped || forgot) send_scans_update();
  }

  asio::awaitable<void> handle_update(ScanUpdateMessage m) {
    scan_log()->debug("scanner msg scan response: {}", describe(m));
    if (auto* info = std::get_if<update::Info>(&m)) {
      if (!current_) {
        scan_log()->error("no current job, but got info msg");
        co_return;
      }
      if (info->info.id != current_->job.id) {
        scan_log()->debug("progress of a scan that is no longer current: {}", info->info.path);
        co_return;
      }
      current_->total = info->info.total;
      current_->processed = info->info.processed;
      co_await forward(std::move(m));
    } else if (auto* done = std::get_if<update::Complete>(&m)) {
      if (!current_) {
        scan_log()->error("no current job, but got complete msg");
        co_return;
      }
      if (done->report.id != current_->job.id) {
        scan_log()->debug("end of a scan that is no longer current: {}", done->report.dir);
        co_return;
      }
      const bool pending = inserts_pending(done->report.id);
      if (!pending) apply_tally(done->report);
      finish_current_scan(done->report);
      // The end report waits for the scan's batches still to be stored: a console
      // that lists the library on "Scan Complete" finds every song of the scan.
      if (pending) {
        held_ends_.push_back(std::move(*done));
        co_return;
      }
      co_await forward(std::move(m));
    } else if (auto* batch = std::get_if<update::InsertSongs>(&m)) {
      insert_queue_->push(std::move(*batch));
      start_next_insert();
    } else if (auto* inserted = std::get_if<update::InsertComplete>(&m)) {
      inserting_.reset();
      const std::uint64_t scan_id = inserted->scan_id;
      StoreTally& tally = tallies_[scan_id];
      tally.songs += inserted->songs;
      tally.stored += inserted->stored;
      // The host hears of a scan's first failed batch at once, and of the whole
      // at the scan's end.
      bool first_failure = false;
      if (inserted->error) {
        scan_log()->error("insert failed: {}", *inserted->error);
        first_failure = !tally.error;
        if (first_failure) tally.error = inserted->error;
      }
      start_next_insert();
      if (first_failure) co_await forward(std::move(m));
      co_await release_held_ends();
      forget_tally_of_dropped_scan(scan_id);
    } else if (auto* ended = std::get_if<update::JobEnded>(&m)) {
      if (job_running_ == ended->scan_id) job_running_.reset();
      if (!current_ && !queue_.empty()) {
        start_next_scan();
        send_scans_update();
      }
    } else {
      console::print_line("unhandled in scanman");
      co_await forward(std::move(m));
    }
  }

  void finish_current_scan(const ScanComplete& report) {
    RunningScan scan = std::move(*current_);
    current_.reset();
    // The record takes its totals from the end report.
    FinishedScan f{report};
    f.report.id = scan.job.id;
    f.report.requested_at = scan.job.requested_at;
    f.report.duration_s = seconds_since(scan.started);
    const std::uint64_t duration_s = f.report.duration_s;
    const bool added = finished_.insert_or_assign(report.dir, std::move(f)).second;
    scan_log()->debug("scan complete: {} took: {} added: {}", report.dir,
                      format_duration_short(duration_s * 1000), added);
    start_next_scan();
    // A scan whose batches are still being stored is listed as finished only with its
    // end report: a console that opens the library then finds every song of it.
    if (!inserts_pending(scan.job.id)) send_scans_update();
  }

  bool inserts_pending(std::uint64_t scan_id) const {
    return inserting_ == scan_id || insert_queue_->holds(scan_id);
  }

  asio::awaitable<void> release_held_ends() {
    while (true) {
      auto it = std::find_if(held_ends_.begin(), held_ends_.end(), [&](const update::Complete& c) {
        return !inserts_pending(c.report.id);
      });
      if (it == held_ends_.end()) co_return;
      update::Complete held = std::move(*it);
      held_ends_.erase(it);
      apply_tally(held.report);
      ScanUpdateMessage end(std::move(held));
      send_scans_update();
      co_await forward(std::move(end));
    }
  }

  // A scan with a batch that could not be stored has failed, whatever else it
  // found: its end report says how many of its songs were stored, and why not
  // the rest. Its finished record says the same.
  void apply_tally(ScanComplete& report) {
    auto it = tallies_.find(report.id);
    if (it == tallies_.end()) return;
    const StoreTally tally = std::move(it->second);
    tallies_.erase(it);
    if (!tally.error || report.error) return;
    report.error = std::to_string(tally.stored) + " of " + std::to_string(tally.songs) +
                   " songs stored: " + *tally.error;
    if (auto f = finished_.find(report.dir); f != finished_.end() && f->second.report.id == report.id)
      f->second.report.error = report.error;
  }

  // A cancelled scan sends no end report: its tally goes with its last batch.
  void forget_tally_of_dropped_scan(std::uint64_t scan_id) {
    if (current_ && current_->job.id == scan_id) return;
    if (inserts_pending(scan_id)) return;
    if (std::any_of(held_ends_.begin(), held_ends_.end(),
                    [&](const update::Complete& c) { return c.report.id == scan_id; }))
      return;
    tallies_.erase(scan_id);
  }

  void start_next_insert() {
    if (inserting_) {
      scan_log()->warn("insert already in progress");
      return;
    }
    // The batch queued last goes first, together with the batches of its scan
    // queued before it.
    std::optional<StoreJob> job = insert_queue_->start();
    if (!job) {
      scan_log()->debug("inser queue empty");
      return;
    }
    inserting_ = job->scan_id;
    asio::post(jobs_, [job = std::move(*job), store = store_, queue = insert_queue_,
                        tx = update_tx_, &io = io_, t0 = Clock::now()]() mutable {
      insert_job_task(std::move(job), *store, *queue, tx, io, t0);
    });
  }

  static void insert_job_task(StoreJob job, InsertStore& store, InsertQueue& queue,
                              UpdateSender& tx, asio::io_context& io, Clock::time_point t0) {
    StoreOutcome outcome;
    try {
      // The batches queued while this store runs go into its commit, as the next
      // store would have taken them.
      const TakeMore more = [&](SongBatches& into) { return queue.take_more(job, into); };
      outcome = store(job.batches, more);
    } catch (const std::exception& e) {
      outcome = StoreOutcome{0, e.what()};
    }
    const std::size_t n = job.songs;
    // Stored or refused, the batches are freed on the scanner's own thread, which
    // is mostly idle: freeing thousands of songs made by the reading threads
    // takes milliseconds that the next store would wait for here. Their room is
    // given back once they are gone, so that it still bounds the memory.
    asio::post(io, [batches = std::move(job.batches), room = std::move(job.room)]() mutable {
      batches.clear();
      room.release();
    });
    std::optional<std::string>& error = outcome.error;
    const std::uint64_t ms = ms_since(t0);
    scan_log()->debug("insert complete: {} {} Took: {} ips: {}", error ? *error : "Ok", n,
                      format_duration_short(ms), ms ? n / (ms / 1000.0) : 0.0);
    // Waits for room: the next batch is started only on this report.
    if (!tx.send_blocking(
            update::InsertComplete{job.scan_id, std::move(error), n, outcome.stored}))
      scan_log()->error("scan update channel closed: {}", "channel closed");
    tx = UpdateSender();
  }

  asio::io_context& io_;
  asio::thread_pool& jobs_;
  CommandReceiver commands_;
  UpdateSender update_tx_;
  runtime::Receiver<ScanUpdateMessage> update_rx_;
  std::shared_ptr<ManagerSink> sink_;
  std::shared_ptr<InsertStore> store_;
  std::shared_ptr<ScanFolder> scan_folder_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::shared_ptr<StoreRoom> room_;

  std::optional<RunningScan> current_;
  // The scan job that has not returned yet, cancelled or not.
  std::optional<std::uint64_t> job_running_;
  std::deque<ScanJob> queue_;
  std::map<std::string, FinishedScan> finished_;
  std::shared_ptr<InsertQueue> insert_queue_ = std::make_shared<InsertQueue>();
  // The scan whose batch is being stored.
  std::optional<std::uint64_t> inserting_;
  // End reports of scans with batches still to store.
  std::vector<update::Complete> held_ends_;
  // What each scan's stored batches came to, until its end report goes out.
  std::map<std::uint64_t, StoreTally> tallies_;
  std::uint64_t next_scan_id_ = 0;
};

namespace {

// How much less than the server's own threads the scanner's ask of the processor.
constexpr int kScannerNice = 10;

// A scan is background work: on a busy machine the pages' requests and the media
// streams go first. Set on the scanner thread before it starts any other, so that
// its job threads and their reading threads inherit it.
void yield_to_the_server() {
#if defined(__linux__)
  // On Linux the nice value is each thread's own; it is only ever raised here.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now < kScannerNice && ::setpriority(PRIO_PROCESS, tid, kScannerNice) != 0)
    scan_log()->debug("scanner priority not lowered: {}", std::strerror(errno));
#endif
}

// The scanner thread's body.
void run_scanner(ScannerParts parts) {
  yield_to_the_server();
  asio::io_context io;
  // One scan job and one insert job at a time.
  asio::thread_pool jobs(2);
  ScanManager manager(io, jobs, std::move(parts));
  asio::co_spawn(io, manager.loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      scan_log()->error("scan manager stopped: {}", x.what());
    }
  });
  io.run();
  jobs.join();
}

}  // namespace

Scanner::Scanner(ManagerSink sink, InsertStore store, ScanFolder scan_folder,
                 std::shared_ptr<StoreRoom> room) {
  auto [tx, rx] = runtime::make_channel<ScannerInput>(kCommandCapacity);
  commands_ = std::move(tx);
  thread_ = std::thread(run_scanner,
                        ScannerParts{std::move(rx), std::move(sink), std::move(store),
                                     std::move(scan_folder), stopping_, std::move(room)});
}

Scanner::~Scanner() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Scanner::stop() {
  stopping_->store(true);
  // Closed for every sender; the scan manager sees it and winds down.
  commands_.close();
}

void Scanner::detach() {
  stop();
  if (thread_.joinable()) thread_.detach();
}

}  // namespace kovira::scanner
