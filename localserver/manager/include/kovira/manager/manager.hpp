#pragma once
// The karaoke manager: one task on the shared runtime that owns the connected
// sessions, the cloud connection's state and the scanner handle, and answers every
// request of the pages. Its state is reached only through its inbox.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovira/db/pool.hpp"
#include "kovira/runtime/blocking.hpp"
#include "kovira/expected.hpp"
#include "kovira/manager/app_init.hpp"
#include "kovira/manager/client.hpp"
#include "kovira/manager/cloud_port.hpp"
#include "kovira/manager/messages.hpp"
#include "kovira/scanner/scanner.hpp"

namespace kovira::manager {

// Fixed facts about the host machine, reported to the pages.
struct HostInfo {
  std::string os;
  std::string file_separator;
  std::string home_dir;
  std::string app_version;
  std::string app_publish_version;
  bool start_should_reconnect_cloud = true;
};

// A monotonic clock the manager's timers read; tests pass a fake one.
struct ManagerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Completes after `d` (a fake clock completes when its time has been advanced).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration d)> sleep;
};
ManagerClock steady_manager_clock();

// Makes the scanner (it starts its own thread), its reports going to `sink`. Called
// on the first scan request; a scanner that cannot start throws or gives none, and
// the next scan request tries again.
using ScannerStarter = std::function<std::unique_ptr<scanner::Scanner>(scanner::ManagerSink sink)>;

// How long a session with replies waiting may go without its page taking a byte before
// it is dropped as one that stopped reading. Long enough for a page that reads slowly
// from a large receive buffer: its system lets the buffer grow to megabytes and opens
// the window again only once some hundreds of kilobytes of it are free (Linux: about a
// sixteenth), and until then the server sees nothing taken. Such steps come every 4-6 s
// at 64 KiB a second and every 16-20 s at 16 KiB. A page that reads nothing holds what
// waits for it (within its machine's share) that long, and is dropped within two
// seconds more (the manager and the connection each look once a second).
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(25);

// The text of a listing is made once for a state of the library and shared by every
// page that asks for its key (its request and parameter) while the state lasts. It
// lives while any reply holds it, and the current one of each key is kept this long
// after the last request for it besides (in the share of the machine that asked for
// it first), so that pages asking one after another (a console opened again, pages
// that connect and leave) find it made; a host's library of 100,000 songs lists in
// some 70 MB, which then goes back to the system within seconds. A key nobody asks
// for that long is forgotten, and a change of the library lets its text go at the
// next request.
inline constexpr std::chrono::milliseconds kListingKeptFor = std::chrono::seconds(10);

// Everything the manager is built from; the assembly fills it.
struct ManagerSetup {
  HostInfo host_info;
  // Required.
  std::optional<db::DbPool> db_pool;
  // Required: the application's pool for blocking work (SQLite, folder listings).
  std::optional<runtime::Blocking> blocking;
  std::shared_ptr<SharedAppInit> app_init;
  // The cloud side; none runs the manager without one (every cloud request then fails
  // as not connected).
  std::shared_ptr<CloudPort> cloud;
  // The machine's address on the local network ("127.0.0.1" when none is known).
  std::string local_net_address = "127.0.0.1";
  std::uint16_t port = 22280;
  // The maker's web site, ending in "/".
  std::string site_base;
  // None: scan requests are answered with an Error flash.
  ScannerStarter start_scanner;
  // A copy of the inbox's sender, handed to the scanner and the timers.
  InboxSender manager_tx;
  // The inbox's receiver, taken by start_manager when none is passed to it.
  std::optional<InboxReceiver> inbound_rx;
  // How long a session with replies waiting may go without its page taking a byte
  // (its socket takes no new one, and its page none of those the socket holds)
  // before it is dropped as one that stopped reading (kStallLimit).
  std::chrono::milliseconds stall_limit = kStallLimit;
  // How many bytes of replies may wait for one session (kWaitingBytesLimit).
  std::size_t waiting_bytes_limit = kWaitingBytesLimit;
  // How long the current text of a listing is kept after the last request for its
  // key, whether pages read it or not (kListingKeptFor).
  std::chrono::milliseconds listing_kept_for = kListingKeptFor;
  ManagerClock clock = steady_manager_clock();
};

// Owns the manager's running task; stopping closes the inbox and lets the loop end.
class ManagerHandle {
 public:
  ManagerHandle() = default;
  ManagerClient client() const { return ManagerClient(tx_); }
  // Closes the inbox: the manager handles what is queued and its loop ends.
  void stop() { tx_.close(); }

 private:
  friend Expected<ManagerHandle, std::string> start_manager(boost::asio::any_io_executor,
                                                            ManagerSetup,
                                                            std::optional<InboxReceiver>);
  InboxSender tx_;
};

// Starts the manager's tasks on `ex`. Uses `rx` when given, else the setup's
// `inbound_rx`; with neither it fails with "WS RX not set" and starts nothing.
Expected<ManagerHandle, std::string> start_manager(boost::asio::any_io_executor ex,
                                                   ManagerSetup setup,
                                                   std::optional<InboxReceiver> rx = std::nullopt);

}  // namespace kovira::manager
