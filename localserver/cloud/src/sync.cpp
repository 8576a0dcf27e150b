// The library upload: the song list, StartSync, then the pages in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovira/codec/codec.hpp"
#include "kovira/db/async.hpp"
#include "kovira/relay/sync.hpp"
#include "kovira/time.hpp"
#include "tasks.hpp"

namespace kovira::cloud {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Why an upload failed: the text the manager is given.
struct SyncFailure {
  std::string text;
};
using SyncResult = Expected<std::string, SyncFailure>;

// Posts one request body, already written, and reads the reply.
asio::awaitable<Expected<relay::SyncOutMessages, std::string>> send_sync_body(
    const HttpClient& client, const std::string& url, std::string body) {
  // Three failures share the one error string: a post that did not go through, a status other than
  // 200, and a reply that does not parse.
  auto reply = co_await client.post(url, std::move(body));
  if (!reply) co_return reply.error().message;
  if (reply->status != 200) {
    // Logged before the body is moved into the result, since the move may leave it empty.
    log_cloud().error("error sending message: {}", reply->body);
    co_return std::move(reply->body);
  }
  auto parsed = relay::read_sync_out_message(reply->body);
  if (!parsed) co_return parsed.error().to_string();
  co_return std::move(parsed).value();
}

// Not a coroutine itself: the message is turned to JSON during the call and need not outlive it.
// The client and the URL are passed on by reference, so they must last until the returned
// awaitable has finished.
asio::awaitable<Expected<relay::SyncOutMessages, std::string>> send_sync_message(
    const HttpClient& client, const std::string& url, const relay::SyncInMessages& message) {
  return send_sync_body(client, url, codec::to_json(message));
}

// The request body of page `i`, its songs moved out of the list, or why the page
// cannot be formed: the web API's counts must fit the list it was told about.
Expected<std::string, SyncFailure> page_body(const relay::sync_out::AcceptSync& accept,
                                             std::vector<SyncSong>& songs, std::uint32_t i) {
  // The product is taken in 64 bits, so a large page number cannot wrap round. With 250 items at
  // 100 a page, page 2 covers 200 to 250, the end being cut to the total.
  const std::uint64_t begin = std::uint64_t{i} * accept.items_per_page;
  const std::uint64_t end = std::min(begin + accept.items_per_page, accept.total_items);
  // Must come before the iterators are formed, as they would otherwise point past the list. With
  // 250 items at 100 a page, page 3 gives begin 300 and end 250 and is refused. Equal bounds pass
  // and make an empty page.
  if (begin > end || end > songs.size())
    return SyncFailure{"page " + std::to_string(i) + " (" + std::to_string(begin) + " - " +
                       std::to_string(end) + ") lies outside the " + std::to_string(songs.size()) +
                       " songs of this sync"};
  // Moving the songs out leaves their emptied slots in the vector, so its size and the offsets of
  // later pages stay valid. A page can therefore be formed only once. The ids and totals are those
  // of the AcceptSync, echoed back.
  relay::sync_in::SyncPage page{accept.sync_id,
                                accept.cid,
                                i,
                                accept.items_per_page,
                                accept.total_pages,
                                accept.total_items,
                                std::vector<SyncSong>(std::make_move_iterator(songs.begin() + begin),
                                                      std::make_move_iterator(songs.begin() + end)),
                                true,
                                accept.index_id};
  return codec::to_json(relay::SyncInMessages(std::move(page)));
}

// Wraps page_body in an awaitable so that it can be joined with a send. Nothing runs until it is
// awaited, and its references must stay valid until then.
asio::awaitable<Expected<std::string, SyncFailure>> write_page(const relay::sync_out::AcceptSync& accept,
                                                               std::vector<SyncSong>& songs,
                                                               std::uint32_t i) {
  co_return page_body(accept, songs, i);
}

// The songs are moved into the pages as these are sent.
asio::awaitable<SyncResult> sync_songs(const HttpClient& client, const std::string& url,
                                       std::vector<SyncSong>& songs,
                                       relay::sync_in::StartSync start) {
  using namespace relay::sync_out;
  log_cloud().debug("sync songs: {} {}", songs.size(), url);
  // A check that the web API can be reached before the sync is announced. Only a failed get stops
  // the upload; the body is just logged.
  auto check = co_await client.get(url);
  if (!check) co_return SyncFailure{"Failed to checkin: " + check.error().message};
  log_cloud().debug("sync checkin {} was ok: {}", codec::debug(check->body), check->body == "ok");

  // Requests are named before the co_await: GCC 12 mishandles temporaries inside one.
  const relay::SyncInMessages start_message(std::move(start));
  auto accepted = co_await send_sync_message(client, url, start_message);
  if (!accepted) co_return SyncFailure{"error sending sync request: " + accepted.error()};
  AcceptSync accept;
  // Only an AcceptSync goes on to the pages. A rejection hands its reason to the manager, and any
  // other reply ends the upload too.
  if (const auto* a = std::get_if<AcceptSync>(&*accepted)) {
    accept = *a;
  } else if (const auto* r = std::get_if<RejectSync>(&*accepted)) {
    std::string text = "Sync " + std::to_string(r->cid) + " REJECTED: " + r->reason;
    log_cloud().error("{}", text);
    co_return SyncFailure{text};
  } else {
    log_cloud().error("ERROR: unexpected response from ZUQ sync {}", codec::debug(*accepted));
    co_return SyncFailure{std::string("ERROR: unexpected response from ZUQ sync")};
  }
  log_cloud().debug("AcceptSync {}: {} {} Removed: {}", accept.sync_id.to_string(),
                    accept.items_per_page, accept.total_pages,
                    codec::debug(accept.removed_items_count));
  // Without this the loop below would not run, and the upload would count as complete with no page
  // sent.
  if (accept.total_pages == 0) co_return SyncFailure{std::string("total_pages < 1")};
  log_cloud().info("syncing {} songs in {} pages of {} songs each", accept.total_items,
                   accept.total_pages, accept.items_per_page);

  // Each page is written while the one before it is on its way; still only one
  // request is in flight, and the pages leave in order.
  Expected<std::string, SyncFailure> body = page_body(accept, songs, 0);
  // On entry to each turn, body holds page i or the reason it could not be formed. The number of
  // turns comes from total_pages alone.
  for (std::uint32_t i = 0; i < accept.total_pages; ++i) {
    // The same bounds as page_body computes, worked out again for the log line.
    const std::uint64_t begin = std::uint64_t{i} * accept.items_per_page;
    const std::uint64_t end = std::min(begin + accept.items_per_page, accept.total_items);
    log_cloud().info("sending page {} of {} {} - {} {} {}", i + 1, accept.total_pages, begin, end,
                     accept.total_items, true);
    // A page that failed to form while its predecessor was being sent is reported here, after that
    // predecessor's reply was handled. A rejection of the earlier page thus takes precedence.
    if (!body) {
      log_cloud().error("{}", body.error().text);
      co_return std::move(body).error();
    }
    std::optional<Expected<relay::SyncOutMessages, std::string>> sent;
    // With three pages, the first two turns send and prepare the next page together; the last has
    // nothing left to prepare and only sends.
    if (i + 1 < accept.total_pages) {
      // The text moves into the send's own parameter during this call, which frees body to take
      // the next page below.
      auto sending = send_sync_body(client, url, std::move(*body));
      auto writing = write_page(accept, songs, i + 1);
      auto joined = std::move(sending) && std::move(writing);
      // Waits for both halves. A failed send comes back as a value and not as an exception, so it
      // does not cancel the writing; it is examined below.
      auto both = co_await std::move(joined);
      sent.emplace(std::move(std::get<0>(both)));
      body = std::move(std::get<1>(both));
    } else {
      auto sending = send_sync_body(client, url, std::move(*body));
      sent.emplace(co_await std::move(sending));
    }
    auto& reply = *sent;
    // The first failed page ends the upload: no retry is made and later pages are not sent.
    if (!reply) {
      log_cloud().error("error sending sync page: {}", reply.error());
      co_return SyncFailure{std::move(reply).error()};
    }
    if (const auto* p = std::get_if<SyncPageResp>(&*reply)) {
      log_cloud().debug("SyncPageResp {} {} {} {} {} {} {}", p->sync_id.to_string(), p->cid,
                        p->page_no, p->total_pages, p->total_items, p->accepted,
                        codec::debug(p->rejected_reason));
      // A page response with a reason counts as a refusal; without one the loop goes on to the
      // next page.
      if (p->rejected_reason) {
        std::string text =
            "ERROR: rejected sync page " + std::to_string(p->page_no) + " " + *p->rejected_reason;
        log_cloud().error("{}", text);
        co_return SyncFailure{text};
      }
    } else if (const auto* c = std::get_if<SyncComplete>(&*reply)) {
      log_cloud().debug("SyncComplete {} {} {} {} {} {} {}", c->sync_id.to_string(), c->cid,
                        c->page_no, c->total_pages, c->total_items, c->accepted,
                        codec::debug(c->rejected_reason));
      log_cloud().info("inserted countL {}", c->inserted_ids ? c->inserted_ids->size() : 0);
    } else {
      log_cloud().error("unexpected response from ZUQ sync {}", codec::debug(*reply));
      co_return SyncFailure{std::string("unexpected response from ZUQ sync")};
    }
  }
  log_cloud().info("sync songs complete");
  // The sync id is the success value; the caller stores it and passes it to the manager.
  co_return SyncResult(accept.sync_id.to_string());
}

// Runs one sync from the database list to the final message. Failures that are returned as values
// become a SyncError here, while exceptions are left to run_cloud_sync.
asio::awaitable<CloudUpdateMessage> sync_outcome(const SyncJob& job) {
  db::DbRequest list = db::DbRequest::GetAllSyncSongs{};
  auto listed = co_await db::run_db_request_async(job.pool, job.blocking, std::move(list));
  std::vector<SyncSong> songs;
  // Doubles as the flag: empty means the songs were obtained. The detail goes to the log, and the
  // manager gets a fixed text.
  std::string list_error;
  if (!listed) {
    list_error = listed.error().fmt();
  } else if (auto* s = listed->get_if<db::DbResponse::SyncSongs>()) {
    songs = std::move(s->songs);
  } else {
    list_error = db::DbErrors::Other("get all sync songs failed").fmt();
  }
  if (!list_error.empty()) {
    log_cloud().warn("error getting songs for sync: {}", list_error);
    co_return cloud_update::SyncError{"error getting songs for sync"};
  }
  const std::size_t before = songs.size();
  songs = dedupe_sync_songs(std::move(songs));
  log_cloud().info("deduped {} songs to {}", before, songs.size());
  // Taken after deduplication, so StartSync and the closing SyncComplete give the same number.
  const std::uint64_t count = songs.size();

  // Stays 0 when the counter request fails or answers with something else; the upload goes ahead
  // all the same.
  std::uint64_t cid = 0;
  db::DbRequest increment = db::DbRequest::GetIncrementSyncCount{};
  auto counted = co_await db::run_db_request_async(job.pool, job.blocking, std::move(increment));
  if (counted) {
    if (auto* c = counted->get_if<db::DbResponse::Count>()) cid = c->value;
  }
  log_cloud().debug("got songs for sync: {}", count);
  log_cloud().warn("clearing cloud songs for sync...");
  relay::sync_in::StartSync start{cid,
                                  job.user_id,
                                  job.version.id,
                                  parse_uuid(job.user_id),
                                  job.version.last_sync_time,
                                  job.version.last_sync_id,
                                  count,
                                  true};
  auto result = co_await sync_songs(job.client, job.sync_url, songs, std::move(start));
  if (!result) {
    log_cloud().info("cloud sync done --------- {}", count);
    co_return cloud_update::SyncError{std::move(result).error().text};
  }
  // Done only after every page went through, so a failed upload leaves the stored sync details as
  // they were. The id is copied here because it is moved into the message at the end.
  db::DbRequest update = db::DbRequest::UpdateSyncInfo{*result, static_cast<std::int64_t>(timestamp()), std::nullopt};
  auto updated = co_await db::run_db_request_async(job.pool, job.blocking, std::move(update));
  // A failed update is only logged: the songs have been uploaded by now, so the manager still gets
  // SyncComplete.
  log_cloud().info("sync db updated: {}", updated && updated->is<db::DbResponse::Success>());
  log_cloud().info("cloud sync done --------- {}", count);
  co_return cloud_update::SyncComplete{std::move(result).value(), count};
}

// Holds the job by value, which keeps the client and the URL alive for the coroutines that take
// them by reference. The message is sent after the try block because co_await is not allowed
// inside a catch handler.
asio::awaitable<void> run_cloud_sync(SyncJob job) {
  CloudUpdateMessage message = cloud_update::SyncError{"sync ended unexpectedly"};
  try {
    message = co_await sync_outcome(job);
  } catch (const std::exception& e) {
    // Whatever ends the upload, the manager hears of it once.
    log_cloud().error("cloud sync failed: {}", e.what());
    message = cloud_update::SyncError{std::string("sync failed: ") + e.what()};
  }
  (void)co_await job.manager->send(std::move(message));
}

}  // namespace

// Returns without waiting for the upload; its outcome reaches the caller's side only through the
// manager's channel. The handler gets a null pointer on a normal end, and otherwise an exception
// that run_cloud_sync did not catch, such as one thrown by the final send.
void spawn_cloud_sync(asio::any_io_executor ex, SyncJob job) {
  asio::co_spawn(ex, run_cloud_sync(std::move(job)), [](std::exception_ptr e) {
    if (e) log_cloud().error("cloud sync task ended by a failure");
  });
}

}  // namespace kovira::cloud
