// The request frame a console or player page sends over its socket: any text reads
// or fails without crashing, a frame that reads is written and read back equal, and
// its log text is made whatever it holds.
#include <cstdlib>
#include <string_view>

#include "kovira/pages/request_action.hpp"
#include "round_trip.hpp"
#include "targets.hpp"

int kovira_fuzz_page_request(const std::uint8_t* data, std::size_t size) {
  using namespace kovira::pages;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kovira::fuzz::round_trip<RequestActionInMessage>(text);
  if (auto frame = read_request_frame(text)) (void)request_debug_text(frame->action);
  if (auto action = read_request_action(text)) {
    (void)request_tag_text(*action);
    (void)request_debug_text(*action);
  }
  return 0;
}
