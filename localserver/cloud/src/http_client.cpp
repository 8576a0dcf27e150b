/*
 * Runs blocking curl requests on the blocking pool and offers them to coroutines as awaitables.
 * get and post hand their arguments to HttpClient::perform, whose job calls Shared::run; that
 * checks the address, borrows an easy handle, has Shared::perform do the transfer and returns the
 * handle. Copies of a client use one Shared, and with it the same headers, limits, idle handles
 * and connection cache. An HTTP status such as 404 is a normal HttpResponse; HttpError means that
 * no complete reply was received.
 */
#include "kovira/cloud/http_client.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include <array>
#include <cstdlib>
#include <mutex>

#include "kovira/curl_sockets.hpp"
#include "kovira/runtime/blocking.hpp"

namespace kovira::cloud {

namespace {

// A reply larger than this is refused rather than held.
constexpr std::size_t kMaxBody = 64u << 20;

// The function-local static makes the initialisation run once, even when several threads build
// their first client together.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Changes ASCII letters only and ignores the locale, which is enough for schemes and header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.");
}

// https anywhere; http only to this machine.
bool allowed_address(const std::string& url, std::string& why) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    why = "not an absolute address";
    return false;
  }
  // Schemes ignore case, so "HTTPS" has to pass as well.
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme == "http" && loopback_host(parsed->encoded_host())) return true;
  why = "only https addresses are reached";
  return false;
}

// What the curl callbacks collect during one transfer. It lives on the stack of Shared::perform
// and is reached through the callbacks' user pointer.
struct Transfer {
  std::string body;
  std::string reason;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Taking fewer bytes than offered makes curl abort with a plain write error; the flag lets
  // perform name the real cause. The check comes before the append, so the held body never exceeds
  // the limit.
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Keeps the reason of the last status line ("HTTP/1.1 503 Service Unavailable").
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto sp1 = line.find(' ');
    // In "HTTP/1.1 503 Service Unavailable" the spaces at 8 and 12 enclose the code, and the
    // reason starts at 13. HTTP/2 sends no reason, so the result is empty there and perform fills
    // it in from the code.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    t->reason = sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
  }
  return n;
}

// Called by curl about once a second while a request waits: a stopping server
// gives up its requests instead of waiting out a silent peer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl give up with CURLE_ABORTED_BY_CALLBACK, which perform turns into
  // "the server is stopping".
  return static_cast<const runtime::Blocking*>(user)->stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Easy handles kept between requests: at most this many wait at once.
constexpr std::size_t kIdleHandles = 4;

// The state behind all copies of one client. Requests run on several threads at once, so the share
// is guarded by locks and idle by idle_mutex; headers and options do not change after
// construction.
struct HttpClient::Shared {
  runtime::Blocking blocking;
  HttpHeaders headers;
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl shares, indexed by curl's own enum, so a DNS lookup does
  // not wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The handles of finished requests, reset, for the next ones; the connections
  // themselves are kept by the share.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  Shared(runtime::Blocking b, HttpHeaders h, HttpClientOptions o)
      : blocking(std::move(b)), headers(std::move(h)), options(o) {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // curl keeps this address for the lock callbacks, so the object must stay where it was built;
    // the deleted copy operations below also rule out moving.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // The handles go first: curl will not free a share that easy handles are still attached to.
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // curl says whether it wants shared or exclusive access; that is ignored here, and each access
  // takes the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Prefers a kept handle and creates a new one outside the lock when none is idle. The result is
  // null if curl cannot create one, which run checks.
  std::unique_ptr<CURL, EasyDeleter> take_handle() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        std::unique_ptr<CURL, EasyDeleter> easy(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }

  void give_back(std::unique_ptr<CURL, EasyDeleter> easy) {
    // The reset drops the options that point into the finished request, such as its error buffer,
    // body and header list, before another request can pick the handle up. With four handles
    // already idle, this one is freed on return.
    curl_easy_reset(easy.get());
    std::lock_guard lock(idle_mutex);
    if (idle.size() < kIdleHandles) idle.push_back(easy.release());
  }

  // The address is checked before a handle is taken, so a refused one costs no curl work. The
  // handle goes back after failed transfers too.
  HttpResult<HttpResponse> run(const std::string& method, const std::string& url,
                               const std::string& body, const HttpHeaders& extra) {
    std::string why;
    if (!allowed_address(url, why)) return HttpError{"refused address " + url + ": " + why};
    std::unique_ptr<CURL, EasyDeleter> easy = take_handle();
    if (!easy) return HttpError{"cannot start a request"};
    HttpResult<HttpResponse> result = perform(easy.get(), method, url, body, extra);
    give_back(std::move(easy));
    return result;
  }

  HttpResult<HttpResponse> perform(CURL* c, const std::string& method, const std::string& url,
                                   const std::string& body, const HttpHeaders& extra) {
    std::array<char, CURL_ERROR_SIZE> error{};
    Transfer t;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append returns the head of the extended list, or null with the old list
    // untouched. Ownership is released before the reset, because a plain reset would free the
    // nodes that the new head still leads to.
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    bool has_content_type = false;
    // Defaults come first, then the request's own headers; both are sent even when their names
    // match.
    for (const HttpHeaders* set : {static_cast<const HttpHeaders*>(&headers), &extra}) {
      for (const auto& [name, value] : *set) {
        if (lower(name) == "content-type") has_content_type = true;
        add(name + ": " + value);
      }
    }
    // curl's own additions that the web API never asked for.
    if (!has_content_type) add("Content-Type:");
    // A header name with nothing after the colon tells curl to leave that header out. This one
    // avoids the "100-continue" exchange ahead of larger bodies.
    add("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    use_close_on_exec_sockets(c);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not work with requests on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // curl counts this limit in whole seconds, so it is rounded up: 1500 ms gives 2499 / 1000 = 2.
    // The minimum of 1 matters because 0 would switch the stall check off.
    const long stall_s = std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
    use_trust_roots_read_close_on_exec(c, std::getenv("SSL_CERT_FILE"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &blocking);
    // The progress callback is called only when progress reporting is on, so without this a
    // stopping server could not end its requests.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // curl keeps the pointer and does not copy the body, so the body has to live until the
      // transfer ends. The explicit size lets it contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // Tested before curl's own message, which would only mention a failed write.
      if (t.too_large) return HttpError{"reply larger than " + std::to_string(kMaxBody) + " bytes"};
      if (rc == CURLE_ABORTED_BY_CALLBACK) return HttpError{"the server is stopping"};
      // The buffer holds the detailed text, but curl does not fill it for every error; the general
      // text for the code stands in then.
      std::string message = error[0] ? std::string(error.data()) : curl_easy_strerror(rc);
      return HttpError{std::move(message)};
    }
    HttpResponse r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.reason = t.reason.empty() ? std::string(http_reason_phrase(r.status)) : std::move(t.reason);
    r.body = std::move(t.body);
    return r;
  }
};

// Gives "404 Not Found", or the bare number when neither the server nor the table below has a
// reason.
std::string HttpResponse::status_text() const {
  std::string out = std::to_string(status);
  if (!reason.empty()) out += " " + reason;
  return out;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Refuses control bytes except tab, so a line break cannot end the header early and begin another.
// Reading the bytes as unsigned lets those from 128 up pass instead of comparing as negative.
bool valid_header_value(std::string_view value) {
  for (unsigned char b : value) {
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

Expected<HttpClient, std::string> HttpClient::build(runtime::Blocking blocking,
                                                   HttpHeaders default_headers,
                                                   HttpClientOptions options) {
  for (const auto& [name, value] : default_headers) {
    if (!valid_header_value(value) || !valid_header_value(name))
      return std::string("Failed to parse own header");
  }
  return HttpClient(std::make_shared<Shared>(std::move(blocking), std::move(default_headers), options));
}

// With no headers to check, this cannot fail and needs no Expected.
HttpClient::HttpClient(runtime::Blocking blocking)
    : shared_(std::make_shared<Shared>(std::move(blocking), HttpHeaders{}, HttpClientOptions{})) {}

const HttpHeaders& HttpClient::default_headers() const {
  return shared_->headers;
}

boost::asio::awaitable<HttpResult<HttpResponse>> HttpClient::get(std::string url,
                                                                 HttpHeaders headers) const {
  return perform("GET", std::move(url), {}, std::move(headers));
}

boost::asio::awaitable<HttpResult<HttpResponse>> HttpClient::post(std::string url, std::string body,
                                                                  HttpHeaders headers) const {
  return perform("POST", std::move(url), std::move(body), std::move(headers));
}

boost::asio::awaitable<HttpResult<HttpResponse>> HttpClient::perform(std::string method,
                                                                     std::string url,
                                                                     std::string body,
                                                                     HttpHeaders headers) const {
  // curl_easy_perform blocks its thread, so it must not run on the coroutine's executor. The job
  // owns its arguments and a share of the client's state, so the client may be replaced or
  // destroyed while the request runs.
  return runtime::spawn_blocking(
      shared_->blocking, [shared = shared_, method = std::move(method), url = std::move(url),
             body = std::move(body), headers = std::move(headers)]() {
        return shared->run(method, url, body, headers);
      });
}

}  // namespace kovira::cloud
