#pragma once
// The paging of a listing, as the pages ask for it and the replies carry it.
#include <cstdint>

#include "kovira/codec/codec.hpp"

namespace kovira {

struct Pagenation {
  std::uint32_t current_page = 0;
  std::uint64_t page_size = 0;
  std::uint32_t total_pages = 0;
  std::uint64_t total_items = 0;
  bool operator==(const Pagenation&) const = default;
};
KOVIRA_CODEC(Pagenation)

}  // namespace kovira
