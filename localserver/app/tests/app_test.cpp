// The start on a temporary working folder: what a first and a second start leave
// and find, and the starts that fail.
#include <gtest/gtest.h>

#include "kovira/app/app.hpp"
#include "kovira/app/startup_info.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/http/app_state.hpp"
#include "server_support.hpp"

namespace kovira::app {
namespace {

using test::InFolder;

// Nothing listens on port 9: the cloud side's requests fail at once.
AppOptions offline_options() {
  AppOptions o;
  o.addresses = {"https://127.0.0.1:9/", "https://127.0.0.1:9/kvr/c4e1a7b3/",
                 "wss://127.0.0.1:9/9d0f3b6c2e8a4f1d7b35/"};
  return o;
}

// Port 0 is never bound by the tests here: create_app() alone opens no listener, so
// server_address() still ends in ":0/". With no db_path set, the start uses "zdevdb" in the
// working folder.
Config quiet_config() {
  Config c;
  c.port = 0;
  return c;
}

// A failed start is recorded as a test failure and comes back as null, so a caller has to
// ASSERT_TRUE the result before using it. Tests that expect a failure call create_app() directly
// instead.
std::unique_ptr<App> start(Config c = quiet_config()) {
  auto app = create_app(std::move(c), offline_options());
  EXPECT_TRUE(app) << (app ? "" : app.error());
  return app ? std::move(*app) : nullptr;
}

const std::string kNil = "00000000-0000-0000-0000-000000000000";

// A database of an earlier run, initialised, for entries stored before the start.
db::DbPool earlier_database() {
  // The name is relative, so an InFolder has to be alive before this runs; the start then finds
  // the same file.
  auto pool = db::open_db_pool("zdevdb");
  EXPECT_TRUE(pool) << (pool ? "" : pool.error());
  db::run_db_request(*pool, db::DbRequest::Init{std::string("zdevdb")});
  return *pool;
}

TEST(CreateApp, FirstStartLeavesMarkerAndDatabaseWithDefaultInformation) {
  // Declared before the app, so it is destroyed after it and the folder outlasts the database and
  // marker in use.
  InFolder here;
  auto app = start();
  ASSERT_TRUE(app);
  const std::string marker = test::read_file("r743f8");
  // A UUID in text form has 32 hex digits and 4 hyphens, so 36 also rules out a trailing line
  // break.
  EXPECT_EQ(marker.size(), 36u);
  EXPECT_TRUE(parse_uuid(marker).has_value()) << marker;
  EXPECT_TRUE(std::filesystem::exists(db::db_file_name("zdevdb")));

  const AppInitConfig info = app->state()->init_config->get();
  EXPECT_EQ(info.user_id, kNil);
  EXPECT_EQ(info.location_id, kNil);
  EXPECT_EQ(info.app_publish_version, "v0");
  EXPECT_EQ(info.local_access_code, default_app_init_config().local_access_code);
  EXPECT_EQ(info.user_prefs, UserPrefs{});
  EXPECT_FALSE(info.db_version.empty());
  EXPECT_FALSE(info.db_id.is_nil());
  EXPECT_FALSE(info.last_checkin.has_value());
  EXPECT_EQ(app->server_address(), "http://127.0.0.1:0/");
  app->shutdown();
}

TEST(CreateApp, SecondStartKeepsMarkerAndStoredInformationButTakesTheSwitchesEntry) {
  InFolder here;
  test::write_text("r743f8", "");  // empty text is valid text and stays
  AppInitConfig stored = default_app_init_config();
  stored.local_access_code = "secretx";
  stored.location_id = "11111111-2222-4333-8444-555555555555";
  stored.db_version = "999";
  stored.app_publish_version = "old";
  // These switches sit inside the stored information and compete with the separate entry below;
  // the last comparison wants the entry's switches whole, not a mix of the two.
  stored.user_prefs.serve_player_app = true;
  UserPrefs entry;
  entry.require_local_login = false;
  {
    // The block drops the test's pool before the server opens the same database.
    auto pool = std::optional<db::DbPool>(earlier_database());
    ASSERT_TRUE(db::set_kv(*pool, kAppInitKey, app_init_config_json(stored)));
    ASSERT_TRUE(db::set_kv(*pool, kUserPrefsKey, codec::to_json(entry)));
  }
  Config c = quiet_config();
  c.version = "v9";
  c.localnet = true;
  c.address = "0.0.0.0";
  c.db_path = "zdevdb";
  auto app = start(c);
  ASSERT_TRUE(app);
  EXPECT_EQ(test::read_file("r743f8"), "");
  const AppInitConfig info = app->state()->init_config->get();
  EXPECT_EQ(info.local_access_code, "secretx");
  EXPECT_EQ(info.location_id, stored.location_id);
  EXPECT_EQ(info.app_publish_version, "v9");
  // The stored "999" must not survive: the database version is determined anew at each start, as
  // the published version is taken from the configuration.
  EXPECT_NE(info.db_version, "999");
  EXPECT_EQ(info.user_prefs, entry);
  EXPECT_EQ(app->server_address(), "http://127.0.0.1:0/");
  app->shutdown();
}

TEST(CreateApp, DamagedStoredInformationAndMarkerFallBackToFreshOnes) {
  InFolder here;
  // The byte FF occurs nowhere in UTF-8, so this marker is not text and is replaced, unlike the
  // empty one, which stays.
  test::write_text("r743f8", "\xff\xfe not text");
  {
    auto pool = std::optional<db::DbPool>(earlier_database());
    ASSERT_TRUE(db::set_kv(*pool, kAppInitKey, "{\"isFirstRun\": fal"));
    // Unlike the cut-off JSON above, this parses, but it names a single switch; the test still
    // expects the default switches.
    ASSERT_TRUE(db::set_kv(*pool, kUserPrefsKey, "{\"serveMediaLocal\": true}"));
  }
  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_TRUE(parse_uuid(test::read_file("r743f8")).has_value());
  const AppInitConfig info = app->state()->init_config->get();
  EXPECT_EQ(info.location_id, kNil);
  EXPECT_EQ(info.local_access_code, default_app_init_config().local_access_code);
  EXPECT_EQ(info.user_prefs, UserPrefs{});
  app->shutdown();
}

TEST(CreateApp, StoredUserTokenGivesTheUserAndAnUnusableOneStartsSignedOut) {
  struct Case {
    std::string stored;
    std::string user_id;
  };
  // In these raw literals \n stays a backslash and a letter, so the stored JSON is valid and the
  // control byte appears only once the token is parsed. The user id of that case is kept even so.
  const std::vector<Case> cases = {
      {R"({"id":"0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e","token":"tok"})",
       "0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e"},
      {R"({"id":"not a uuid","token":"tok"})", kNil},
      // A control byte cannot be a header value: the start goes on, signed out.
      {R"({"id":"0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e","token":"a\nb"})",
       "0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so the marker and database of one case cannot affect the next.
    InFolder here;
    {
      auto pool = std::optional<db::DbPool>(earlier_database());
      ASSERT_TRUE(db::set_kv(*pool, kUserTokenKey, c.stored));
    }
    auto app = start();
    ASSERT_TRUE(app) << c.stored;
    EXPECT_EQ(app->state()->init_config->get().user_id, c.user_id) << c.stored;
    app->shutdown();
  }
}

TEST(CreateApp, DatabaseThatCannotBeOpenedEndsTheStart) {
  InFolder here;
  Config c = quiet_config();
  c.db_path = "no/such/folder/zdevdb";
  auto app = create_app(c, offline_options());
  ASSERT_FALSE(app);
  // rfind() with position 0 matches only at the beginning, so this is a test for the prefix; the
  // rest of the message is left open.
  EXPECT_EQ(app.error().rfind("failed to open db pool: ", 0), 0u) << app.error();
}

TEST(CreateApp, FileThatIsNotADatabaseEndsTheStart) {
  InFolder here;
  test::write_text(db::db_file_name("zdevdb"), std::string(4096, 'x'));
  auto app = create_app(quiet_config(), offline_options());
  ASSERT_FALSE(app) << "a file that is not a database was taken for one";
  EXPECT_EQ(app.error().rfind("failed to open db pool: ", 0), 0u) << app.error();
  // The refused file has to stay as it was, byte for byte: a start must not overwrite what it
  // cannot read.
  EXPECT_EQ(test::read_file(db::db_file_name("zdevdb")), std::string(4096, 'x'));
}

TEST(StartupInfo, AppDataRecordJoinsVersionsAndEmptiesAbsentCheckin) {
  AppInitConfig c = default_app_init_config();
  c.app_publish_version = "v0";
  relay::CheckinData d = app_data_record(c);
  EXPECT_EQ(d.app_version, c.app_version + "-v0");
  EXPECT_EQ(d.last_checkin, "");
  EXPECT_EQ(d.location_id, kNil);
  // The diagnostic form must not show the local access code, since that is the passcode of the
  // local login.
  EXPECT_EQ(app_init_config_debug(c).find(*c.local_access_code), std::string::npos);
}

}  // namespace
}  // namespace kovira::app
