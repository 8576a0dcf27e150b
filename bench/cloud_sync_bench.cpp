// A library upload of 100,000 songs to the stand-in cloud over TLS on loopback,
// beside its floor: the same pages written as JSON and posted one after another
// with libcurl's own easy interface on one handle. Prints both times and the ratio.
#include <curl/curl.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kovira/cloud/cloud_manager.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/relay/sync.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 100'000;
constexpr std::uint32_t kPage = 1000;

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The floor: StartSync, then every page, on one reused curl handle.
double curl_floor(const std::string& url, const std::vector<SyncSong>& songs, const Uuid& user) {
  const auto t0 = Clock::now();
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
  std::string reply;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  auto post = [&](const std::string& body) {
    reply.clear();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(c) != CURLE_OK) std::abort();
  };
  relay::sync_in::StartSync start{1, user.to_string(), user, user, 0, "", songs.size(), true};
  post(codec::to_json(relay::SyncInMessages(start)));
  auto accept = std::get<relay::sync_out::AcceptSync>(*relay::read_sync_out_message(reply));
  for (std::uint32_t i = 0; i < accept.total_pages; ++i) {
    const std::size_t b = std::size_t{i} * kPage;
    const std::size_t e = std::min(b + kPage, songs.size());
    relay::sync_in::SyncPage page{accept.sync_id, 1, i, kPage, accept.total_pages, songs.size(),
                                  std::vector<SyncSong>(songs.begin() + b, songs.begin() + e),
                                  true, accept.index_id};
    post(codec::to_json(relay::SyncInMessages(std::move(page))));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kovira-cloud-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "pki");
  auto pki = stand_in::make_test_pki((dir / "pki").string());
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  stand_in::StandInCloud cloud(stand_in::Options{pki.cert_file, pki.key_file, 0, kPage});

  auto pool = std::move(db::open_db_pool((dir / "songs").string())).value();
  db::run_db_request(pool, db::DbRequest::Init{});
  {
    auto conn = std::move(db::get_db_connection(pool)).value();
    db::sqlite::Transaction tx(*conn);
    for (int i = 0; i < kSongs; ++i) {
      conn->execute("INSERT INTO _songs (id, artist_name, title) VALUES (?, ?, ?)", i + 1,
                    "Artist " + std::to_string(i / 12), "Title of song " + std::to_string(i));
      conn->execute(
          "INSERT INTO _song_medias (hash, duration, media_type, song_id, sidecar_media_type) "
          "VALUES (?, 187000, 'mp3', ?, 'cdg')",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b78" + std::to_string(100000 + i),
          i + 1);
    }
    tx.commit();
  }
  const Uuid user = Uuid::random_v4();
  boost::asio::thread_pool runtime(2);
  auto [tx, rx] = runtime::make_channel<cloud::CloudUpdateMessage>(100);
  auto cm = std::move(cloud::new_cloud_manager(runtime.get_executor(), "", pool, cloud.api_base(),
                                               cloud::relay_url_for(cloud.relay_base(), user), user,
                                               "bench-token", cloud.site_base(),
                                               cloud::make_channel_sink(tx), user.to_string(), {}))
                .value();

  const auto t0 = Clock::now();
  if (!cm.start_cloud_sync()) return 1;
  auto done = rx.receive_blocking();
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done || !std::holds_alternative<cloud::cloud_update::SyncComplete>(*done)) {
    std::fprintf(stderr, "sync failed: %s\n", done ? cloud::debug_text(*done).c_str() : "nothing");
    return 1;
  }

  auto listed = db::run_db_request(pool, db::DbRequest::GetAllSyncSongs{});
  auto songs = dedupe_sync_songs(std::move(listed.get_if<db::DbResponse::SyncSongs>()->songs));
  const double floor = curl_floor(cloud.api_base() + "kvr/" + user.to_string() + "/cloudsync", songs, user);

  std::printf("sync of %d songs in pages of %u: %.3f s\n", kSongs, kPage, ours);
  std::printf("floor (pages as JSON, posted with curl in one loop): %.3f s\n", floor);
  std::printf("ratio to the floor: %.2f (target 1.5 or less)\n", ours / floor);
  { auto drop = std::move(cm); }
  tx = {};
  runtime.join();
  fs::remove_all(dir);
  return 0;
}
