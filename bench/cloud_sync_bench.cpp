// A library upload of 100,000 songs to the stand-in cloud over TLS on loopback,
// beside its floor, alternated over several rounds.
//
// Ours: from `start_cloud_sync` to the manager's `SyncComplete`, as a host meets it.
// The floor does the same work with sqlite3 and libcurl alone: the same song query
// and sync-count updates through sqlite3's own interface, then the same check GET,
// StartSync and pages with the same headers, posted one after another on one curl
// easy handle (so on one TLS connection). Prints the medians and their ratio.
#include <curl/curl.h>
#include <sqlite3.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kovira/cloud/cloud_manager.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/records/media_type.hpp"
#include "kovira/relay/sync.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"
#include "kovira/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira;
using Clock = std::chrono::steady_clock;

// Songs get the ids 1 to kSongs, with one media row each.
constexpr int kSongs = 100'000;
constexpr std::uint32_t kPage = 1000;
constexpr const char* kToken = "bench-token";

// A libcurl write callback. A body may arrive in several pieces, so each is appended; returning
// anything but the size taken in would make curl fail the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Lets OK, DONE and ROW pass so that one helper serves prepare, exec and step alike. Any other
// code ends the program, so the callers carry no error path.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// A NULL column gives an empty string, so the caller cannot tell NULL from ''. The length is asked
// for after the text, since it then counts the bytes of that same UTF-8 form.
std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The floor's own connection to the same database file, open before the rounds as
// the server's pool is.
class Floor {
 public:
  Floor(const std::string& file, std::string url, Uuid user) : url_(std::move(url)), user_(user) {
    check(sqlite3_open(file.c_str(), &db_), db_);
    // The manager's pool works on the same file. A lock it holds is waited for up to 5 s here,
    // instead of failing at once with SQLITE_BUSY, on which check would abort.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Floor() { sqlite3_close(db_); }

  // Returns the seconds for one whole sync, including setting up and freeing the curl handle and
  // both database updates. `connects` is overwritten, not added to, so the caller sees the latest
  // run's figure.
  double run(long& connects) {
    const auto t0 = Clock::now();
    std::vector<SyncSong> songs = list_songs();
    const std::uint64_t cid = increment_sync_count();

    CURL* c = curl_easy_init();
    const std::string auth = std::string("Token ") + kToken;
    curl_slist* headers = nullptr;
    // A name with nothing after its colon tells libcurl to leave out the header it would add
    // itself: here the form content type of a POST, and the Expect that makes a large POST wait
    // for a go-ahead.
    for (const std::string& h : {"authorization: " + auth, "x-zur-group-id: " + auth,
                                 std::string("Content-Type:"), std::string("Expect:")})
      headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    // libcurl keeps only the pointer to this list, so it may be freed only after the last
    // transfer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
    std::string reply;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    long new_connections = 0;
    auto perform = [&] {
      // `keep` only appends, so without this the answers would run together and the next one could
      // not be parsed.
      reply.clear();
      if (curl_easy_perform(c) != CURLE_OK) std::abort();
      long n = 0;
      // curl reports the connections opened by the latest transfer alone, hence the sum. When one
      // connection is reused throughout, the first transfer adds 1 and the rest add 0.
      curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &n);
      new_connections += n;
    };
    auto post = [&](const std::string& body) {
      // curl does not copy the body, so it must live until perform returns; a temporary passed to
      // post does. Setting it also turns the handle from GET to POST.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      perform();
    };
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    perform();
    // The song count announced here is the one the reply's page figures are expected to cover.
    relay::sync_in::StartSync start{cid, user_.to_string(), user_, user_, 0, "", songs.size(), true};
    post(codec::to_json(relay::SyncInMessages(start)));
    auto accept = std::get<relay::sync_out::AcceptSync>(*relay::read_sync_out_message(reply));
    // From here on the ids, page size and page count are the reply's own, so the pages follow what
    // the server accepted.
    for (std::uint32_t i = 0; i < accept.total_pages; ++i) {
      // The index is widened before multiplying so the product is not cut to 32 bits. With 2,500
      // items in pages of 1,000, page 2 runs from 2,000 to 2,500, the end being held to the total.
      // That total must not exceed songs.size(), or the copy below would read past the list.
      const std::size_t b = std::size_t{i} * accept.items_per_page;
      const std::size_t e = std::min<std::size_t>(b + accept.items_per_page, accept.total_items);
      relay::sync_in::SyncPage page{accept.sync_id,
                                    accept.cid,
                                    i,
                                    accept.items_per_page,
                                    accept.total_pages,
                                    accept.total_items,
                                    std::vector<SyncSong>(songs.begin() + b, songs.begin() + e),
                                    true,
                                    accept.index_id};
      post(codec::to_json(relay::SyncInMessages(std::move(page))));
      // Parsing each answer is part of the floor's work; which message it holds is not looked at.
      if (!relay::read_sync_out_message(reply)) std::abort();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    update_sync_info(accept.sync_id.to_string());
    connects = new_connections;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  // The inner join gives a row per media: a song with two medias would be listed twice and one
  // without any left out. This library has one each, so kSongs rows come back.
  std::vector<SyncSong> list_songs() {
    std::vector<SyncSong> songs;
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_,
                             "SELECT s.id, s.artist_name, s.title, m.hash, m.duration, m.media_type, "
                             "m.sidecar_media_type FROM _songs as s INNER JOIN _song_medias AS m ON "
                             "m.song_id = s.id",
                             -1, &s, nullptr),
          db_);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      SyncSong song;
      song.id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
      song.artist = column_text(s, 1);
      song.title = column_text(s, 2);
      song.hash = column_text(s, 3);
      song.duration = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
      song.media_type = media_pair_kind(media_type_from_opt_text(column_text(s, 5)),
                                        media_type_from_opt_text(column_text(s, 6)));
      songs.push_back(std::move(song));
    }
    // The loop stops on DONE and on an error alike; this tells them apart, so a cut-short listing
    // is not taken for a whole one.
    check(rc, db_);
    sqlite3_finalize(s);
    return songs;
  }

  // The UPDATE has no WHERE, so it raises the count in each row of _version; the value returned is
  // that of the first row handed back.
  std::uint64_t increment_sync_count() {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "UPDATE _version SET sync_count = sync_count + 1 RETURNING sync_count",
                             -1, &s, nullptr),
          db_);
    check(sqlite3_step(s), db_);
    const auto count = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    // The count is read before stepping on, as the next step discards the row. Stepping to the end
    // completes the statement, and with it its implicit transaction.
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
    return count;
  }

  void update_sync_info(const std::string& sync_id) {
    // Takes the write lock at the start, so waiting for another writer happens here, under the
    // busy timeout, and not halfway through.
    check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_);
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_,
                             "UPDATE _version SET last_sync_id = ?, last_sync_time = ? WHERE version = "
                             "(SELECT version from _version ORDER BY version DESC limit 1)",
                             -1, &s, nullptr),
          db_);
    sqlite3_bind_text(s, 1, sync_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(timestamp()));
    check(sqlite3_step(s), db_);
    sqlite3_finalize(s);
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_);
  }

  sqlite3* db_ = nullptr;
  std::string url_;
  Uuid user_;
};

// Takes a copy, so the caller's list keeps its round order. An even count averages the middle two:
// 1, 2, 4 and 10 give 3. The list must not be empty, which main ensures by running at least one
// round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The bytes of every sync POST after the first `skip` of them.
std::size_t posted_bytes(const stand_in::StandInCloud& cloud, std::size_t skip, std::size_t count) {
  auto requests = cloud.requests("cloudsync");
  std::size_t bytes = 0;
  std::size_t seen = 0;
  for (const auto& r : requests) {
    if (r.method != "POST") continue;
    // `seen` counts POSTs only, so the check GETs do not shift the window. With a skip of 101 and
    // a count of 101, the POSTs numbered 101 to 201 from zero are summed.
    if (seen >= skip && seen < skip + count) bytes += r.body.size();
    ++seen;
  }
  return bytes;
}

// The log keeps growing over the rounds, so main takes the count before and after a turn and uses
// the difference.
std::size_t post_count(const stand_in::StandInCloud& cloud) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests("cloudsync")) n += r.method == "POST";
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds: the first argument, 7 by default.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("kovira-cloud-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "pki");
  auto pki = stand_in::make_test_pki((dir / "pki").string());
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  stand_in::StandInCloud cloud(stand_in::Options{pki.cert_file, pki.key_file, 0, kPage});
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string base = (dir / "songs").string();
  auto pool = std::move(db::open_db_pool(base)).value();
  db::run_db_request(pool, db::DbRequest::Init{});
  {
    auto conn = std::move(db::get_db_connection(pool)).value();
    // One transaction holds all the inserts; otherwise each would be committed by itself.
    db::sqlite::Transaction tx(*conn);
    // Twelve songs in a row share an artist: i from 0 to 11 gives "Artist 0".
    for (int i = 0; i < kSongs; ++i) {
      conn->execute("INSERT INTO _songs (id, artist_name, title) VALUES (?, ?, ?)", i + 1,
                    "Artist " + std::to_string(i / 12), "Title of song " + std::to_string(i));
      // The number added to the hash has six digits for any i below 100,000, so the hashes are all
      // different but equally long.
      conn->execute(
          "INSERT INTO _song_medias (hash, duration, media_type, song_id, sidecar_media_type) "
          "VALUES (?, 187000, 'mp3', ?, 'cdg')",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b78" + std::to_string(100000 + i),
          i + 1);
    }
    // Other connections, the floor's among them, see the rows only once they are committed.
    tx.commit();
  }
  const Uuid user = Uuid::random_v4();
  runtime::BlockingPool blocking(8);
  boost::asio::thread_pool runtime(2);
  auto [tx, rx] = runtime::make_channel<cloud::CloudUpdateMessage>(100);
  auto cm = std::move(cloud::new_cloud_manager(runtime.get_executor(), blocking.handle(), "", pool, cloud.api_base(),
                                               cloud::relay_url_for(cloud.relay_base(), user), user,
                                               kToken, cloud.site_base(),
                                               cloud::make_channel_sink(tx), user.to_string(), {}))
                .value();
  // Opens the pool's own database file and posts for the same user, so both sides sync the same
  // songs.
  Floor floor(db::db_file_name(base), cloud.api_base() + "kvr/" + user.to_string() + "/cloudsync", user);

  // Expects SyncComplete to be the first message on the channel after the start. Any other
  // message, or a closed channel, aborts the bench. The clock is read before that test, so the
  // test is not timed.
  auto run_ours = [&]() -> double {
    const auto t0 = Clock::now();
    if (!cm.start_cloud_sync()) std::abort();
    auto done = rx.receive_blocking();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done || !std::holds_alternative<cloud::cloud_update::SyncComplete>(*done)) {
      std::fprintf(stderr, "sync failed: %s\n", done ? cloud::debug_text(*done).c_str() : "nothing");
      std::abort();
    }
    return s;
  };

  // The upload phase as the stand-in sees it: from the check GET to the answer to
  // the last page.
  std::mutex phase_mutex;
  Clock::time_point upload_start;
  Clock::time_point upload_end;
  cloud.on("GET cloudsync", [&](const stand_in::Request&, int) -> std::optional<stand_in::Reply> {
    std::lock_guard lock(phase_mutex);
    upload_start = Clock::now();
    return std::nullopt;
  });
  cloud.on("POST cloudsync", [&](const stand_in::Request&, int) -> std::optional<stand_in::Reply> {
    std::lock_guard lock(phase_mutex);
    // Each POST overwrites the time, so after a turn it belongs to the last page.
    upload_end = Clock::now();
    return std::nullopt;
  });
  // Must be read before the next turn, whose check GET sets a new start.
  auto upload_phase = [&] {
    std::lock_guard lock(phase_mutex);
    return std::chrono::duration<double>(upload_end - upload_start).count();
  };

  std::vector<double> ours_s;
  std::vector<double> floor_s;
  std::vector<double> ours_upload_s;
  std::vector<double> floor_upload_s;
  long floor_connects = 0;
  int ours_connections = 0;
  // The post and byte figures are overwritten each round, so the comparison after the loop is of
  // the last round.
  std::size_t ours_posts = 0;
  std::size_t ours_bytes = 0;
  std::size_t floor_posts = 0;
  std::size_t floor_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternated, and which goes first alternates too.
    for (int turn = 0; turn < 2; ++turn) {
      const std::size_t before = post_count(cloud);
      const int connections = cloud.connections();
      // Round 0 runs ours and then the floor; round 1 the floor and then ours.
      if ((round + turn) % 2 == 0) {
        ours_s.push_back(run_ours());
        ours_upload_s.push_back(upload_phase());
        ours_posts = post_count(cloud) - before;
        ours_bytes = posted_bytes(cloud, before, ours_posts);
        // Keeps the largest number of new connections in a round, so a round that opened none does
        // not hide one that did.
        ours_connections = std::max(ours_connections, cloud.connections() - connections);
      } else {
        floor_s.push_back(floor.run(floor_connects));
        floor_upload_s.push_back(upload_phase());
        floor_posts = post_count(cloud) - before;
        floor_bytes = posted_bytes(cloud, before, floor_posts);
      }
    }
    std::printf("round %d: ours %.3f s (upload %.3f s), floor %.3f s (upload %.3f s)\n", round + 1,
                ours_s.back(), ours_upload_s.back(), floor_s.back(), floor_upload_s.back());
  }
  // Both uploads send the same pages: the same count, and the same bytes but for the
  // sync's own numbers.
  if (ours_posts != floor_posts || std::max(ours_bytes, floor_bytes) - std::min(ours_bytes, floor_bytes) >
                                       ours_posts * 8) {
    // Up to 8 bytes of difference per post are let through, 808 for 101 posts, because a counter
    // such as the cid may gain a digit between two runs.
    std::fprintf(stderr, "the uploads differ: %zu posts of %zu bytes against %zu of %zu\n", ours_posts,
                 ours_bytes, floor_posts, floor_bytes);
    return 1;
  }
  const double ours = median(ours_s);
  const double fl = median(floor_s);
  std::printf("sync of %d songs in pages of %u, median of %d alternated rounds: %.3f s (%d connection(s))\n",
              kSongs, kPage, rounds, ours, ours_connections);
  std::printf("floor (sqlite3 query, curl GET, StartSync and pages: %ld connection(s)): %.3f s\n",
              floor_connects, fl);
  std::printf("upload phase (check GET to last page): ours %.3f s, floor %.3f s, ratio %.2f\n",
              median(ours_upload_s), median(floor_upload_s), median(ours_upload_s) / median(floor_upload_s));
  std::printf("ratio to the floor: %.2f (target 1.5 or less)\n", ours / fl);
  { auto drop = std::move(cm); }
  // join waits until the pool has no work left, so the manager that was given its executor is
  // dropped first, and this sender with it.
  tx = {};
  runtime.join();
  fs::remove_all(dir);
  return 0;
}
