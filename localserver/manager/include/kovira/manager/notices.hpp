#pragma once
// The notices that every host console is told (a newcomer's "{} connected"), and the
// wake-up of a connection's writer. A notice is put up once, on the manager's board,
// not pushed into each session's queue: a connection's writer takes what has come out
// since it last looked whenever it has nothing else to write, so that a page holds
// none of them in its queue, a burst of connects costs the manager one notice each,
// and every page is written at most one copy of each text a round.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kovira/manager/session.hpp"
#include "kovira/runtime/channel.hpp"

namespace kovira::manager {

namespace detail {
class NoticeBoard;
}

// Wakes a connection's writer that waits for its queue: a notice has come out, or its
// heartbeat is due. One wake-up waits at most; more while it waits are one.
struct WriterWake {};
using WakeSender = runtime::Sender<WriterWake>;
using WakeReceiver = runtime::Receiver<WriterWake>;
inline std::pair<WakeSender, WakeReceiver> make_writer_wake() {
  return runtime::make_channel<WriterWake>(1);
}

// The distinct notices the board holds. A notice whose text is on the board already
// takes that one's place (its pages are told once); past this many, the oldest goes.
inline constexpr std::size_t kNoticesHeld = 4;
// The least time between two rounds, in which what has been put up comes out to every
// reader at once. The first notice after a quiet round comes out at once; those put up
// during a burst of connects wait for the next round and come out together, so that a
// burst of any number of connects writes each page at most one copy of each text a
// round, however fast the page reads.
inline constexpr std::chrono::milliseconds kNoticeRound{1000};

// One session's place at the board: made by its connection, handed to the manager in
// its `Connect`, which puts it on the board (Admin sessions only) at the notice of its
// own arrival, so that it is told of none before. Thread-safe.
class NoticeReader {
 public:
  // `wake`: sent a wake-up at each round.
  explicit NoticeReader(WakeSender wake) : wake_(std::move(wake)) {}
  NoticeReader(const NoticeReader&) = delete;
  NoticeReader& operator=(const NoticeReader&) = delete;

  // The notices that have come out since the last take, oldest first: at most
  // kNoticesHeld, none while the session is on no board.
  std::vector<OutFrame> take();

 private:
  friend class detail::NoticeBoard;
  WakeSender wake_;
  std::mutex mutex_;
  std::weak_ptr<detail::NoticeBoard> board_;
  // The last notice taken, or passed over at the join.
  std::uint64_t seen_ = 0;
};

}  // namespace kovira::manager
