#pragma once
// The cloud side's settings that its owners pass in: the periods of the relay
// connection and of the check-in, the HTTP client's limits, and the base addresses
// of the maker's services.
#include <chrono>
#include <string>

namespace kovira::cloud {

// The relay connection's periods; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The TLS and WebSocket handshakes, and the closing handshake.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds silence_limit{std::chrono::seconds(75)};
};

// The HTTP client's limits.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A transfer that moves no byte for this long fails, so a silent server never
  // holds a request for good; a slow one still finishes.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The cloud side's periods; tests shorten them.
struct CloudOptions {
  RelayTimings relay;
  std::chrono::milliseconds checkin_period{std::chrono::seconds(600)};
  HttpClientOptions http;
};

// Base addresses of the maker's services: the build's settings, each overridable
// by an environment variable (KOVIRA_API_BASE, KOVIRA_SITE_BASE, KOVIRA_RELAY_BASE).
struct CloudAddresses {
  std::string api_base;
  std::string site_base;
  std::string relay_base;
};
CloudAddresses cloud_addresses();

}  // namespace kovira::cloud
