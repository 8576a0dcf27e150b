#include "kovira/manager/session.hpp"

#include <algorithm>

namespace kovira::manager {

WaitingClaim::WaitingClaim(std::shared_ptr<WaitingCount> count, std::size_t bytes)
    : count_(std::move(count)), left_(bytes) {
  count_->bytes.fetch_add(bytes);
}

WaitingClaim::~WaitingClaim() {
  count_->bytes.fetch_sub(left_);
  count_->released.fetch_add(left_);
}

void WaitingClaim::written(std::size_t n) {
  n = std::min(n, left_);
  if (n == 0) return;
  left_ -= n;
  count_->bytes.fetch_sub(n);
  count_->released.fetch_add(n);
}

void WaitingClaim::taken_by_page(std::uint64_t n) { count_->taken.fetch_add(n); }

std::string_view user_type_text(UserType t) {
  switch (t) {
    case UserType::Admin:
      return "Admin";
    case UserType::Player:
      return "Player";
    case UserType::Guest:
      break;
  }
  return "Guest";
}

}  // namespace kovira::manager
