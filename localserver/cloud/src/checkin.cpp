// The periodic check-in: this installation's record posted to the web API at
// start and then every period, on a fixed schedule.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovira/codec/codec.hpp"
#include "kovira/json/writer.hpp"
#include "tasks.hpp"

namespace kovira::cloud {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kNilText = "00000000-0000-0000-0000-000000000000";
}

// Everything runs on one strand, so the loop and the cancel posted by stop() never touch the timer
// at the same time. timer_ is built from executor_ and therefore has to be declared after it.
CheckinTask::CheckinTask(asio::any_io_executor ex, CheckinSource source, HttpClient client,
                         std::string url, std::chrono::milliseconds period)
    : executor_(asio::make_strand(ex)), source_(std::move(source)), client_(std::move(client)),
      url_(std::move(url)), period_(period), timer_(executor_) {}

void CheckinTask::start() {
  // The coroutine holds a shared pointer to the task, so the task outlives its owner's handle
  // until the loop ends.
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->run(); },
                 [](std::exception_ptr e) {
                   if (e) log_cloud().error("check-in task ended by a failure");
                 });
}

// The flag is set before the cancel is posted, so a woken loop finds it and leaves. A request
// already running is not interrupted; the loop ends once its reply is in.
void CheckinTask::stop() {
  stopped_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> CheckinTask::run() {
  auto next = std::chrono::steady_clock::now();
  std::uint32_t count = 0;
  while (!stopped_) {
    // Ticks missed during a slow attempt fire at once, one after another.
    timer_.expires_at(next);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    // Counted from the planned time, not from now. With a 600 s period and a first attempt of 1500
    // s, the ticks of 600 and 1200 follow at once and the next waits for 1800.
    next += period_;
    relay::CheckinData data = source_ ? source_() : relay::CheckinData{};
    // The next tick is already set, so skipping here waits out a period instead of spinning.
    if (data.location_id == kNilText) {
      log_cloud().warn("location_id is nil");
      continue;
    }
    std::string body;
    json::Writer w(body);
    relay::write_checkin_data_json(w, data);
    log_cloud().debug("checkin body: {}", body);
    auto reply = co_await client_.post(url_, body);
    std::string result;
    if (!reply) {
      result = "Err(" + reply.error().message + ")";
    } else if (reply->status >= 200 && reply->status <= 299) {
      result = "Ok(" + codec::debug(reply->body) + ")";
    } else {
      result = "Err(checkin failed: " + reply->status_text() + " " + reply->body + ")";
    }
    ++count;
    log_cloud().debug("checkin count: {} resp: {}", count, result);
  }
}

}  // namespace kovira::cloud
