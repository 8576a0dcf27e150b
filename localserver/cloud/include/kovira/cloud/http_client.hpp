#pragma once
// The one HTTPS client of the server, for the maker's web API and web site.
//
//   auto client = HttpClient::build({{"authorization", "Token abc"}});
//   auto reply = co_await client->post(url, body, {{"content-type", "application/json"}});
//
// Requests run on libcurl's easy interface on a thread of the blocking pool, so no
// runtime thread waits on the network. Copies of a client share its default
// headers and its cache of open connections. Safe to use from many tasks at once.
//
// Trust roots: the system's, or the PEM file named by SSL_CERT_FILE when it is set.
// Only https addresses are reached, and plain http on a loopback host.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovira/cloud/options.hpp"
#include "kovira/expected.hpp"
#include "kovira/runtime/blocking.hpp"

namespace kovira::cloud {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  // The status line's reason, or the standard phrase when the server sent none.
  std::string reason;
  std::string body;

  // "200 OK".
  std::string status_text() const;
};

// The request could not be sent or its answer not received.
struct HttpError {
  std::string message;
};

template <class T>
using HttpResult = Expected<T, HttpError>;

// The standard reason phrase of a status ("Service Unavailable"), empty when unknown.
std::string_view http_reason_phrase(long status);

class HttpClient {
 public:
  // Fails with "Failed to parse own header" when a default header value holds a
  // control byte (below 32 other than tab, or 127).
  // Requests run on `blocking`.
  static Expected<HttpClient, std::string> build(runtime::Blocking blocking,
                                                 HttpHeaders default_headers,
                                                 HttpClientOptions options = {});

  // A client with no default headers.
  explicit HttpClient(runtime::Blocking blocking);

  boost::asio::awaitable<HttpResult<HttpResponse>> get(std::string url,
                                                       HttpHeaders headers = {}) const;
  boost::asio::awaitable<HttpResult<HttpResponse>> post(std::string url, std::string body,
                                                        HttpHeaders headers = {}) const;

  const HttpHeaders& default_headers() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  boost::asio::awaitable<HttpResult<HttpResponse>> perform(std::string method, std::string url,
                                                           std::string body,
                                                           HttpHeaders headers) const;
  std::shared_ptr<Shared> shared_;
};

// Whether a header value may be sent: no byte below 32 but tab, and not 127.
bool valid_header_value(std::string_view value);

}  // namespace kovira::cloud
