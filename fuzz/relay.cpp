// The relay's frames both ways, and the web API's answers (the library sync's
// replies, the account sign-in's token reply and the token exchange's): what is
// read is written and read back equal, and the buffered reader accepts whatever
// the text reader does.
#include <string_view>

#include "kovira/relay/frames.hpp"
#include "kovira/relay/sync.hpp"
#include "kovira/relay/web_api.hpp"
#include "round_trip.hpp"
#include "targets.hpp"

int kovira_fuzz_relay(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kovira::fuzz::round_trip<kovira::relay::ClientRequest>(text);
  kovira::fuzz::round_trip<kovira::relay::ClientResponse>(text);
  kovira::fuzz::round_trip<kovira::relay::SyncOutMessages>(text);
  kovira::fuzz::round_trip<kovira::relay::UatResponses>(text);
  kovira::fuzz::round_trip<kovira::relay::UserTokenResponse>(text);
  return 0;
}
