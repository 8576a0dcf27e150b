#include "notice_board.hpp"

#include <algorithm>

namespace kovira::manager {

std::vector<OutFrame> NoticeReader::take() {
  std::vector<OutFrame> out;
  std::lock_guard lock(mutex_);
  if (auto board = board_.lock()) seen_ = std::max(seen_, board->out_since(seen_, out));
  return out;
}

namespace detail {

std::optional<NoticeBoard::Clock::duration> NoticeBoard::post(std::shared_ptr<const std::string> text,
                                                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The same text not yet taken by some reader is told them once: it moves up to now.
  std::erase_if(notices_, [&](const Notice& n) { return *n.text == *text; });
  notices_.push_back(Notice{++posted_, std::move(text)});
  while (notices_.size() > kNoticesHeld) notices_.pop_front();
  if (round_asked_) return std::nullopt;
  if (!last_round_ || now - *last_round_ >= round_) {
    bring_out_locked(now);
    return std::nullopt;
  }
  round_asked_ = true;
  return *last_round_ + round_ - now;
}

void NoticeBoard::round(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  round_asked_ = false;
  bring_out_locked(now);
}

void NoticeBoard::bring_out_locked(Clock::time_point now) {
  last_round_ = now;
  if (out_ == posted_) return;
  out_ = posted_;
  // A writer that is busy finds the wake-up when it is free, or takes the notices
  // before it and then finds nothing: either way once.
  for (auto& [entry, reader] : readers_) reader->wake_.try_send(WriterWake{});
}

void NoticeBoard::join(const std::shared_ptr<NoticeReader>& reader, std::uint64_t entry) {
  std::lock_guard reader_lock(reader->mutex_);
  reader->board_ = weak_from_this();
  std::lock_guard lock(mutex_);
  reader->seen_ = posted_;
  readers_.insert_or_assign(entry, reader);
}

void NoticeBoard::leave(std::uint64_t entry) {
  std::shared_ptr<NoticeReader> reader;
  {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(entry);
    if (it == readers_.end()) return;
    reader = std::move(it->second);
    readers_.erase(it);
  }
  std::lock_guard reader_lock(reader->mutex_);
  reader->board_.reset();
}

std::uint64_t NoticeBoard::out_since(std::uint64_t seen, std::vector<OutFrame>& out) const {
  std::lock_guard lock(mutex_);
  for (const Notice& n : notices_)
    if (n.number > seen && n.number <= out_) out.push_back(OutFrame{n.text, nullptr, std::nullopt, 0, nullptr});
  return out_;
}

}  // namespace detail
}  // namespace kovira::manager
