// The relay's frames both ways: what is read is written and read back equal, and
// the buffered reader accepts whatever the text reader does.
#include <string_view>

#include "kovira/relay/frames.hpp"
#include "round_trip.hpp"
#include "targets.hpp"

int kovira_fuzz_relay(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kovira::fuzz::round_trip<kovira::protocol::ClientRequest>(text);
  kovira::fuzz::round_trip<kovira::protocol::ClientResponse>(text);
  return 0;
}
