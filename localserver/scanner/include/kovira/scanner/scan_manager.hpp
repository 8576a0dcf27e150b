#pragma once
// The scan manager: queues scan requests, runs one scan job and one insert job at
// a time on its own thread, and passes progress on to the karaoke manager.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovira/runtime/channel.hpp"
#include "kovira/scanner/messages.hpp"

namespace kovira::scanner {

// Hands one update to the karaoke manager, waiting for room; false when its
// channel is closed.
using ManagerSink = std::function<boost::asio::awaitable<bool>(ScanUpdateMessage)>;

// Stores one batch of songs in the database, on a blocking thread; nothing on
// success, else the failure's text.
using InsertStore = std::function<std::optional<std::string>(std::vector<SongStored>)>;

using CommandSender = runtime::Sender<ScannerInput>;
using CommandReceiver = runtime::Receiver<ScannerInput>;

class ScanManager;
struct ScanManagerDeleter {
  void operator()(ScanManager* m) const;
};
using ScanManagerPtr = std::unique_ptr<ScanManager, ScanManagerDeleter>;

// The state the scanner thread takes over.
ScanManagerPtr new_scan_manager(CommandReceiver commands, ManagerSink sink, InsertStore store);

// The scanner thread's body: runs the scan manager until its command channel has
// closed and every queued scan and batch is done.
void run_scan_manager(ScanManagerPtr manager);

}  // namespace kovira::scanner
