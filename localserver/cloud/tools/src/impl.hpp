#pragma once
// The stand-in's shared state. Everything network-side runs on the one thread of
// `pool`; the records are guarded for the test's thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <deque>
#include <map>

#include "kovira/stand_in/stand_in.hpp"
#include "kovira/uuid.hpp"

namespace kovira::stand_in {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Completions as (error, result...) tuples instead of exceptions.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using HttpRequest = http::request<http::string_body>;

// One live relay connection, as the test's commands reach it.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // On the stand-in's thread.
  virtual void command(RelayCommand c) = 0;
};

struct StandInCloud::Impl {
  explicit Impl(Options o);

  Options options;
  asio::thread_pool pool{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  std::vector<Frame> frames;
  std::map<std::string, Hook> hooks;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, int> counts;
  bool refuse = false;
  bool join_answer = true;
  std::deque<std::string> relay_replies;
  int relay_count = 0;
  int connection_count = 0;
  int relay_ended = 0;
  // Fixed at the start.
  std::string account_id;
  Uuid session_id;
  std::string join_code;
  std::string upload_sync_id;
  std::vector<std::string> synced_hashes;
  std::vector<std::uint32_t> synced_pages;
  // Only touched on the stand-in's thread.
  std::shared_ptr<RelayLink> current;

  void record_frame(Frame f);
  // The answer to a recorded request (the script's, or the default).
  Reply answer(const Request& r);
  // The web site's pages a browser opens.
  Reply signin_page(const Request& r) const;
  Reply account_page() const;
};

// Takes over a connection whose request asks for the relay's upgrade.
asio::awaitable<void> run_relay(StandInCloud::Impl& im, TlsStream stream, HttpRequest req);

}  // namespace kovira::stand_in
