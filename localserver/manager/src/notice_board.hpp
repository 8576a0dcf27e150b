#pragma once
// The manager's board of notices to every host console (see kovira/manager/notices.hpp).
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovira/manager/notices.hpp"

namespace kovira::manager::detail {

// Thread-safe: the manager puts notices up and its readers on; the connections'
// writers take from it.
class NoticeBoard : public std::enable_shared_from_this<NoticeBoard> {
 public:
  using Clock = std::chrono::steady_clock;
  // `round`: the least time between two rounds.
  explicit NoticeBoard(Clock::duration round = kNoticeRound) : round_(round) {}

  // Puts up a notice at `now`. It comes out at once when the last round is at least a
  // round ago; otherwise with the next round: the time until it is returned when that
  // round is not yet asked for, and the caller calls round() then.
  std::optional<Clock::duration> post(std::shared_ptr<const std::string> text, Clock::time_point now);
  // Brings out what has been put up and wakes every reader.
  void round(Clock::time_point now);

  // Puts `reader` on the board under `entry`, past every notice put up so far.
  void join(const std::shared_ptr<NoticeReader>& reader, std::uint64_t entry);
  void leave(std::uint64_t entry);

  // The notices out after `seen`, oldest first, into `out`; the newest out.
  std::uint64_t out_since(std::uint64_t seen, std::vector<OutFrame>& out) const;

 private:
  void bring_out_locked(Clock::time_point now);

  struct Notice {
    std::uint64_t number;
    std::shared_ptr<const std::string> text;
  };
  const Clock::duration round_;
  mutable std::mutex mutex_;
  // By number, the oldest first.
  std::deque<Notice> notices_;
  std::uint64_t posted_ = 0;
  std::uint64_t out_ = 0;
  bool round_asked_ = false;
  std::optional<Clock::time_point> last_round_;
  std::map<std::uint64_t, std::shared_ptr<NoticeReader>> readers_;
};

}  // namespace kovira::manager::detail
