#pragma once
// The scanner: a thread of its own that runs the scan manager, which queues scan
// requests, runs one scan job and one insert job at a time, and reports progress
// to the karaoke manager through a sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovira/runtime/channel.hpp"
#include "kovira/scanner/messages.hpp"
#include "kovira/scanner/process_folder.hpp"
#include "kovira/scanner/store_room.hpp"

namespace kovira::scanner {

// Hands one update to the karaoke manager, waiting for room; false when its
// channel is closed.
using ManagerSink = std::function<boost::asio::awaitable<bool>(ScanUpdateMessage)>;

// What storing one batch came to: the songs stored, and the failure's text when
// the batch could not be stored.
struct StoreOutcome {
  std::uint64_t stored = 0;
  std::optional<std::string> error;
};

// Batches of one scan that are stored together, in this order.
using SongBatches = std::vector<std::vector<SongStored>>;

// Adds to the batches of a store under way the ones of its scan queued since, as
// far as one store's bound allows; false when it added none. It only appends: the
// batches already held keep their places and their songs, so a store that has
// written the first n goes on from the n-th. A batch it hands over is given to no
// other store.
using TakeMore = std::function<bool(SongBatches&)>;

// Stores batches of songs together (one commit), on a blocking thread. Before its
// commit it may take the batches queued meanwhile into the same commit through
// `more`, which appends them to `batches`; the outcome counts them too. The
// batches stay the caller's, who frees them elsewhere.
using InsertStore = std::function<StoreOutcome(SongBatches& batches, const TakeMore& more)>;

// Runs one scan job on a blocking thread: process_folder, unless a test puts
// another in.
using ScanFolder = std::function<std::optional<ScanFailure>(const ScanJob&, UpdateSender&)>;

using CommandSender = runtime::Sender<ScannerInput>;

// Thread contract: commands() may be called from any thread; construction,
// detach() and destruction from one.
class Scanner {
 public:
  // Starts the scanner's thread. A scan waits for `room` before it hands over a
  // batch (see StoreRoom).
  Scanner(ManagerSink sink, InsertStore store, ScanFolder scan_folder = process_folder,
          std::shared_ptr<StoreRoom> room = StoreRoom::make());
  // Stops: the running scan is cancelled and queued ones are dropped, the
  // batches already made are stored, and the thread is joined.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // A sending end of the command channel (capacity kCommandCapacity). Once the
  // scanner stops, sends on it fail.
  CommandSender commands() const { return commands_; }

  // Stops as the destructor does but lets the thread finish on its own, for a
  // program that is exiting.
  void detach();

 private:
  void stop();

  CommandSender commands_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace kovira::scanner
