// The library upload against the stand-in: a whole library in the server's
// pages, and every way an upload can fail.
#include "cloud_fixture.hpp"

#include <numeric>

#include "kovira/relay/sync.hpp"
#include "song_seed.hpp"

namespace kovira::cloud::test {
namespace {

class SyncTest : public CloudTest {
 protected:
  // `n` songs with one MP3+CD+G each, hashes "h0".."h<n-1>".
  void add_songs(int n) { db::seed::insert_numbered_songs(*pool_, n); }
  db::DbVersion version() { return db::get_db_info(*pool_)->version.value(); }

  // Three kinds of result share one string: "refused ..." when the upload never started, "nothing"
  // when no message came, and otherwise the message's debug text. Only one message is taken, so a
  // further report stays queued for the caller to look for.
  std::string run_sync() {
    auto started = manager_->start_cloud_sync();
    if (!started) return "refused " + started.error().debug();
    auto m = next();
    if (!m) return "nothing";
    return debug_text(*m);
  }
};

TEST_F(SyncTest, WholeLibraryInTheServersPages) {
  add_songs(1000);
  // A second media file of the same song counts once.
  {
    auto conn = db::get_db_connection(*pool_);
    (*conn)->execute("INSERT INTO _song_medias (hash, duration, media_type, song_id, sidecar_media_type) "
                     "VALUES ('dup', 1, 'mp3', 1, 'cdg')");
  }
  make_manager();
  auto m = run_sync();
  ASSERT_TRUE(m.starts_with("SyncComplete(")) << m;
  EXPECT_TRUE(m.ends_with(", 1000)")) << m;
  auto hashes = cloud_->synced_song_hashes();
  EXPECT_EQ(hashes.size(), 1000u);
  // adjacent_find only sees equal neighbours, so the sort is what makes it prove that no song was
  // sent twice.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
  // 1000 songs at 100 a page make pages 0 to 9. The page list is compared unsorted, so the order
  // of arrival counts too.
  std::vector<std::uint32_t> pages(10);
  std::iota(pages.begin(), pages.end(), 0);
  EXPECT_EQ(cloud_->synced_page_numbers(), pages);
  // The check request, StartSync and ten pages, in that order.
  auto requests = cloud_->requests("cloudsync");
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/kvr/" + kUser.to_string() + "/cloudsync");
  EXPECT_TRUE(requests[1].body.starts_with(R"({"StartSync":{"cid":1,"user_id":")" + kUser.to_string()));
  EXPECT_NE(requests[1].body.find(R"("total_items":1000,"clear_items":true}})"), std::string::npos);
  // The loop includes the last page, which also says has_more true.
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].body.find(R"("has_more":true)"), std::string::npos);
    EXPECT_EQ(requests[i].header("content-type"), std::nullopt);
    EXPECT_EQ(requests[i].header("authorization"), "Token " + kAccessToken);
  }
  // The version row keeps the sync.
  const auto v = version();
  // The id in the report must be the one stored in the version row, so the text is rebuilt from
  // that row.
  EXPECT_EQ("SyncComplete(\"" + v.last_sync_id + "\", 1000)", m);
  EXPECT_GT(v.last_sync_time, 0u);
  EXPECT_EQ(v.sync_count, 1u);
}

TEST_F(SyncTest, FailuresEndTheUploadWithOneError) {
  using namespace std::string_literals;
  // 250 items at 100 a page give 3 pages, so an upload that runs through makes 4 POSTs: StartSync
  // and pages 0, 1 and 2.
  const std::string accept = R"({"AcceptSync":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,)"
                             R"("items_per_page":100,"total_pages":3,"total_items":250,"index_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})";
  // Refuses page 1, which is POST 2. The extra text goes inside the object, so it must start with
  // a comma; a rejected_reason there ends the upload, while accepted false alone does not.
  auto page_resp = [](const std::string& extra) {
    return R"({"SyncPageResp":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"page_no":1,)"
           R"("total_pages":3,"total_items":250,"accepted":false)" + extra + "}}";
  };
  struct Row {
    const char* name;
    // Replies to the POSTs by index: 0 is StartSync, 1.. the pages.
    std::map<int, Reply> replies;
    std::optional<Reply> check;
    // Compared as a prefix, so rows can leave out the sync id or the wording of a network error.
    std::string outcome;
    // Shows where the upload stopped. With 300 items claimed for 250 songs, StartSync and pages 0
    // and 1 make 3 POSTs, and page 2 fails before it is sent.
    int posts;
  };
  const std::vector<Row> rows = {
      {"accepted, 3 pages", {{0, {200, accept}}}, {}, "SyncComplete", 4},
      {"check answers 500", {{0, {200, accept}}}, Reply{500, "down"}, "SyncComplete", 4},
      {"check dropped", {}, Reply::drop(), "SyncError(\"Failed to checkin: ", 0},
      {"start 201", {{0, {201, "made"}}}, {}, "SyncError(\"error sending sync request: made\")", 1},
      {"start not a reply", {{0, {200, "{}"}}}, {}, "SyncError(\"error sending sync request: ", 1},
      {"rejected", {{0, {200, R"({"RejectSync":{"cid":1,"reason":"full"}})"}}}, {}, "SyncError(\"Sync 1 REJECTED: full\")", 1},
      {"sync error to start", {{0, {200, R"({"SyncError":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"reason":"x"}})"}}}, {},
       "SyncError(\"ERROR: unexpected response from ZUQ sync\")", 1},
      {"no pages", {{0, {200, R"({"AcceptSync":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"items_per_page":100,"total_pages":0,"total_items":250,"index_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"}}}, {},
       "SyncError(\"total_pages < 1\")", 1},
      {"accepted false without reason goes on", {{0, {200, accept}}, {2, {200, page_resp("")}}}, {}, "SyncComplete", 4},
      {"page rejected", {{0, {200, accept}}, {2, {200, page_resp(R"(,"rejected_reason":"bad")")}}}, {},
       "SyncError(\"ERROR: rejected sync page 1 bad\")", 3},
      {"page 500", {{0, {200, accept}}, {2, {500, "oops"}}}, {}, "SyncError(\"oops\")", 3},
      {"page hang", {{0, {200, accept}}, {2, Reply::hang()}}, {}, "SyncError(\"", 3},
      {"sync error to a page", {{0, {200, accept}}, {1, {200, R"({"SyncError":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"reason":"x"}})"}}}, {},
       "SyncError(\"unexpected response from ZUQ sync\")", 2},
      {"more items than the library",
       {{0, {200, R"({"AcceptSync":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"items_per_page":100,"total_pages":3,"total_items":300,"index_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"}}}, {},
       "SyncError(\"page 2 (200 - 300) lies outside the 250 songs of this sync\")", 3},
      {"page starting past the items",
       {{0, {200, R"({"AcceptSync":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"items_per_page":100,"total_pages":4,"total_items":250,"index_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"}}}, {},
       "SyncError(\"page 3 (300 - 250) lies outside the 250 songs of this sync\")", 4},
  };
  add_songs(250);
  make_manager();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_ = std::make_unique<StandInCloud>(stand_in::Options{pki_.cert_file, pki_.key_file, 0, 100});
    manager_->api_base = cloud_->api_base();
    auto replies = row.replies;
    cloud_->on("POST cloudsync", [replies](const stand_in::Request&, int i) -> std::optional<Reply> {
      auto it = replies.find(i);
      if (it == replies.end()) {
        if (i == 0) return std::nullopt;
        // Plain acceptance of the scripted upload's pages.
        return Reply{200, R"({"SyncPageResp":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"page_no":)" +
                              std::to_string(i - 1) + R"(,"total_pages":3,"total_items":250,"accepted":true}})"};
      }
      return it->second;
    });
    if (row.check) cloud_->script("GET cloudsync", *row.check);
    // Taken anew for each row, since earlier rows that completed have already changed the stored
    // sync. A failed upload must leave that last good id and time in place.
    const auto before = version();
    const std::string outcome = run_sync();
    EXPECT_TRUE(outcome.starts_with(row.outcome)) << outcome;
    int posts = 0;
    for (const auto& r : cloud_->requests("cloudsync")) posts += r.method == "POST";
    EXPECT_EQ(posts, row.posts);
    if (!outcome.starts_with("SyncComplete")) {
      EXPECT_EQ(version().last_sync_id, before.last_sync_id);
      EXPECT_EQ(version().last_sync_time, before.last_sync_time);
    }
    // The upload's single message was consumed by run_sync, so anything arriving within 50 ms is
    // one too many.
    EXPECT_FALSE(next(50ms)) << "a second report";
  }
}

TEST_F(SyncTest, RefusedWithoutUserOrDatabase) {
  make_manager(Uuid{});
  // The refusal is the call's own return value, not a later message, and it comes before even the
  // check request is sent.
  EXPECT_EQ(manager_->start_cloud_sync().error(), CloudError(CloudError::Kind::NoToken));
  EXPECT_TRUE(cloud_->requests("cloudsync").empty());
}

TEST_F(SyncTest, EmptyLibraryIsAnUploadOfNothing) {
  make_manager();
  // The hook ignores the index and accepts with zero pages. With no songs added, the upload
  // therefore ends in the same error as the "no pages" row, not in a SyncComplete of 0.
  cloud_->on("POST cloudsync", [](const stand_in::Request&, int) -> std::optional<Reply> {
    return Reply{200, R"({"AcceptSync":{"sync_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cid":1,"items_per_page":100,"total_pages":0,"total_items":0,"index_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"};
  });
  EXPECT_EQ(run_sync(), "SyncError(\"total_pages < 1\")");
}

}  // namespace
}  // namespace kovira::cloud::test
