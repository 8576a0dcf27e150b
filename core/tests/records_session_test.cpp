// Songs, requests, guests, player options and player state: written forms, both
// reading roads, array forms and the reading rules that matter for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/records/player_options.hpp"
#include "kovira/records/player_state.hpp"
#include "kovira/records/song.hpp"
#include "records_test_support.hpp"

using namespace kovira;
using namespace records_test;
using codec::debug;
using codec::to_json;
using K = json::ErrorKind;

namespace {

// The four ids differ from one another, so a mix-up between song, request, guest and session would
// show in the comparisons.
const std::string kIndex = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kGuestUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSessionId = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";

// Dereferences the parse result unchecked, so the text has to be a valid UUID.
Uuid id(const std::string& text) {
  return *parse_uuid(text);
}

// The members are given by position. The id "42" is deliberately no UUID, unlike the index, and
// the quotes in the title exercise escaping in both the JSON and the diagnostic form.
Song song() {
  return Song{id(kIndex), "42", "Halo \"live\"", "halo live", "Beyonce", std::nullopt, 261};
}

// Uses kIndex, which must be defined earlier in this file to be initialised by now. The same holds
// for the longer texts below that are built from this one.
const std::string kSongJson = R"({"index":")" + kIndex +
                              R"(","id":"42","title":"Halo \"live\"","titleNorm":"halo live",)"
                              R"("artist":"Beyonce","album":null,"duration":261})";

// The last sing time of 0 is an ordinary number and is written as 0, not as null. The note is the
// optional member here that a test later clears.
RequestedSong request() {
  return RequestedSong{id(kRequest),
                       song(),
                       1700000000,
                       "Ann",
                       id(kGuestUuid),
                       "for Bob",
                       0,
                       1699999000,
                       RequestStatus::Accepted,
                       1700000100};
}

// Contains kSongJson unchanged, so a test can replace the whole song by searching for that string.
const std::string kRequestJson = R"({"id":")" + kRequest + R"(","song":)" + kSongJson +
                                 R"(,"requestedAtS":1700000000,"guestName":"Ann","guestId":")" +
                                 kGuestUuid +
                                 R"(","guestNote":"for Bob","guestLastSingTimeS":0,)"
                                 R"("guestLastRequestTimeS":1699999000,"status":"accepted",)"
                                 R"("updatedAtS":1700000100})";

// Switches not set here, show_marquee among them, stay false and are written out as false in
// kOptionsJson. The media mode and song end both carry content, so each is written as an object
// with one key.
PlayerOptions options() {
  PlayerOptions o;
  o.display_name = "Friday";
  o.session_mode = SessionMode::StdOpen;
  o.show_playlist = true;
  o.show_qrcode = true;
  o.show_join_code = true;
  o.show_volume = true;
  o.allow_messages = true;
  o.max_song_list_length = 5;
  o.slides = std::vector<std::string>{"a.png", "b.png"};
  o.media_mode = media_mode::Remote{"https://m.example/"};
  o.on_song_end = song_end::Countdown{30};
  return o;
}

// The reading tests cut keys out of this text together with one neighbouring comma, so its order
// and spacing must stay in step with those fragments.
const std::string kOptionsJson =
    R"({"displayName":"Friday","sessionMode":"stdOpen","showPlaylist":true,)"
    R"("showMarquee":false,"showQrcode":true,"showUrl":false,"showJoinCode":true,)"
    R"("showInfobar":false,"showVolume":true,"showControls":false,"showProgress":false,)"
    R"("showOverlay":false,"showSlideshow":false,"showAnnouncements":false,)"
    R"("allowMessages":true,"bgColor":null,"maxSongListLength":5,"screensaverImg":null,)"
    R"("overlayImg":null,"slides":["a.png","b.png"],"mediaMode":{"remote":"https://m.example/"},)"
    R"("guestAppUrl":null,"onSongEnd":{"countdown":30},"styles":null})";

}  // namespace

TEST(RecordsSong, WrittenAndReadBack) {
  // An optional that is present is written as a plain string, and the apostrophe needs no escape
  // in JSON.
  Song with_album = song();
  with_album.album = "B'Day";
  Guest guest{id(kGuestUuid), "Ann", 1700000000, 1700000050, 0, 3, 0};
  expect_trips<Song>(
      {{song(), kSongJson}, {with_album, with(kSongJson, "\"album\":null", "\"album\":\"B'Day\"")}},
      "Song", true);
  RequestedSong no_note = request();
  no_note.guest_note.reset();
  // Each entry is a value, the exact text it is written as, and optional further texts that must
  // read to the same value.
  expect_trips<RequestedSong>(
      {// The song may come in its own array form.
       {request(), kRequestJson, {with(kRequestJson, kSongJson, array_form(kSongJson))}},
       // An absent note reads as none and is written back as null.
       {no_note,
        with(kRequestJson, R"("guestNote":"for Bob")", R"("guestNote":null)"),
        {with(kRequestJson, R"("guestNote":"for Bob",)", "")}}},
      "RequestedSong", true);
  expect_trips<Guest>({{guest, R"({"id":")" + kGuestUuid +
                                   R"(","name":"Ann","createdAtS":1700000000,)"
                                   R"("lastSongRequestS":1700000050,"lastSangAtS":0,)"
                                   R"("requestCount":3,"singCount":0})"}},
                      "Guest", true);
}

TEST(RecordsSong, RequestStatusTags) {
  const std::vector<std::pair<RequestStatus, std::string>> tags = {
      {RequestStatus::Pending, "pending"},   {RequestStatus::NonLibRequest, "nonLibRequest"},
      {RequestStatus::Accepted, "accepted"}, {RequestStatus::Rejected, "rejected"},
      {RequestStatus::Skipped, "skipped"},   {RequestStatus::Played, "played"}};
  std::vector<Trip<RequestStatus>> trips;
  // Each tag is wrapped in quotes here because the written form is a JSON string and not the bare
  // word.
  for (const auto& [s, tag] : tags) trips.push_back({s, "\"" + tag + "\""});
  // Index 2 is the accepted entry of the list above, so reordering that list breaks this line. A
  // variant without content may also be given as an object whose single key has a null value.
  trips[2].also = {R"({"accepted":null})"};
  expect_trips(trips, "RequestStatus");
  EXPECT_EQ(debug(RequestStatus::NonLibRequest), "NonLibRequest");
  // An empty object in place of null is accepted on the held road. Tags are case sensitive, and a
  // status cannot be given as the number 2 or as null.
  expect_reads<RequestStatus>(
      {{R"({"accepted":{}})", std::nullopt, "", Road::held},
       {"\"Accepted\"", K::UnknownTag,
        "unknown variant `Accepted`, expected one of `pending`, `nonLibRequest`, `accepted`, "
        "`rejected`, `skipped`, `played`"},
       {"2", K::WrongType},
       {"null", K::WrongType}},
      "RequestStatus");
}

TEST(RecordsSong, ReadingRules) {
  // Edits also reach into the song, since its text is embedded in that of the request.
  auto req = [](const std::string& from, const std::string& to) {
    return with(kRequestJson, from, to);
  };
  // Times are unsigned: -1 is out of range, while 1.5 and null are wrong types. The text "42"
  // fails as the song's index, which must be a UUID, though the song's id holds that very text.
  // Errors inside the nested song, such as the missing titleNorm, make the whole request fail.
  expect_reads<RequestedSong>(
      {
          {req("\"requestedAtS\":1700000000", "\"requestedAtS\":-1"), K::OutOfRange, "u64"},
          {req("\"requestedAtS\":1700000000", "\"requestedAtS\":1.5"), K::WrongType},
          {req("\"requestedAtS\":1700000000", "\"requestedAtS\":null"), K::WrongType},
          {req("\"status\":\"accepted\"", "\"status\":null"), K::WrongType},
          {req("\"status\":\"accepted\"", "\"status\":\"Accepted\""), K::UnknownTag, "`played`"},
          {req("\"index\":\"" + kIndex + "\"", "\"index\":\"42\""), K::BadUuid},
          {req("\"titleNorm\":\"halo live\",", ""), K::MissingKey, "missing field `titleNorm`"},
          {req("\"guestId\":\"" + kGuestUuid + "\",", ""), K::MissingKey, "`guestId`"},
          {req("\"updatedAtS\":1700000100", "\"updatedAtS\":1,\"updatedAtS\":1"), K::RepeatedKey,
           "duplicate field `updatedAtS`"},
          // Unknown keys, in the request and in its song, are skipped.
          {req("\"artist\":", "\"x\":{\"y\":[1]},\"artist\":") + "", std::nullopt},
          {req("\"guestName\":", "\"extra\":null,\"guestName\":"), std::nullopt},
          {"[]", K::WrongLength, "invalid length 0, expected struct RequestedSong with 10"},
      },
      "RequestedSong");
  // The song's id is free text, kept as it is.
  auto r = codec::read_json<RequestedSong>(kRequestJson);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->song.id, "42");
  // Dropping duration leaves six of seven elements, and the missing last one is not filled in.
  expect_reads<Song>({{array_form(with(kSongJson, ",\"duration\":261", "")), K::WrongLength,
                       "expected struct Song with 7 elements"}},
                     "Song");
  // The count 4294967296 is 2^32, one past the largest u32.
  expect_reads<Guest>({{R"({"id":")" + kGuestUuid +
                            R"(","name":"A","createdAtS":1,"lastSongRequestS":1,"lastSangAtS":1,)"
                            R"("requestCount":4294967296,"singCount":0})",
                        K::OutOfRange, "u32"}},
                      "Guest");
}

TEST(RecordsSong, DiagnosticForm) {
  // The UUID prints without quotes while strings print with them. The quotes in the title are
  // escaped once in the output and once more in this C++ literal, hence the three backslashes.
  EXPECT_EQ(debug(song()), "Song { index: " + kIndex +
                               ", id: \"42\", title: \"Halo \\\"live\\\"\", title_norm: \"halo "
                               "live\", artist: \"Beyonce\", album: None, duration: 261 }");
}

TEST(RecordsPlayerOptions, WrittenAndReadBack) {
  // The session mode and media mode are not set, so "std" and "local" in plain_json come from the
  // defaults of the type. The empty slides list is set on purpose, to be written as [] and not
  // null.
  PlayerOptions plain;
  plain.display_name = "x";
  plain.on_song_end = song_end::Autoplay{};
  plain.slides = std::vector<std::string>{};
  const std::string plain_json =
      R"({"displayName":"x","sessionMode":"std","showPlaylist":false,"showMarquee":false,)"
      R"("showQrcode":false,"showUrl":false,"showJoinCode":false,"showInfobar":false,)"
      R"("showVolume":false,"showControls":false,"showProgress":false,"showOverlay":false,)"
      R"("showSlideshow":false,"showAnnouncements":false,"allowMessages":false,"bgColor":null,)"
      R"("maxSongListLength":0,"screensaverImg":null,"overlayImg":null,"slides":[],)"
      R"("mediaMode":"local","guestAppUrl":null,"onSongEnd":"autoplay","styles":null})";
  // Fills the optional members that options() leaves empty, so that each is also written with a
  // value. The length 255 is the largest that fits in u8.
  PlayerOptions full = options();
  full.show_marquee = true;
  full.bg_color = "#000";
  full.screensaver_img = "s.png";
  full.overlay_img = "o.png";
  full.guest_app_url = "https://g.example";
  full.styles = "dark";
  full.max_song_list_length = 255;
  // Slides that are absent, not empty: they are written as null, and a text without the key reads
  // the same.
  PlayerOptions no_slides = options();
  no_slides.slides.reset();
  expect_trips<PlayerOptions>(
      {
          // Without "showMarquee" the switch reads as false.
          {options(), kOptionsJson, {with(kOptionsJson, "\"showMarquee\":false,", "")}},
          {plain, plain_json},
          {no_slides,
           with(kOptionsJson, R"("slides":["a.png","b.png"])", R"("slides":null)"),
           {with(kOptionsJson, R"("slides":["a.png","b.png"],)", "")}},
          {full,
           R"({"displayName":"Friday","sessionMode":"stdOpen","showPlaylist":true,)"
           R"("showMarquee":true,"showQrcode":true,"showUrl":false,"showJoinCode":true,)"
           R"("showInfobar":false,"showVolume":true,"showControls":false,"showProgress":false,)"
           R"("showOverlay":false,"showSlideshow":false,"showAnnouncements":false,)"
           R"("allowMessages":true,"bgColor":"#000","maxSongListLength":255,)"
           R"("screensaverImg":"s.png","overlayImg":"o.png","slides":["a.png","b.png"],)"
           R"("mediaMode":{"remote":"https://m.example/"},"guestAppUrl":"https://g.example",)"
           R"("onSongEnd":{"countdown":30},"styles":"dark"})"},
      },
      "PlayerOptions", true);
}

TEST(RecordsPlayerOptions, ReadingRules) {
  auto opt = [](const std::string& from, const std::string& to) {
    return with(kOptionsJson, from, to);
  };
  // The array form drops the keys and relies on position, in the order in which kOptionsJson lists
  // its members.
  const std::string arr = array_form(kOptionsJson);
  auto held = json::parse(arr);
  ASSERT_TRUE(held);
  // Gives the text of the first n elements. It trims a copy, so later calls start from the full
  // list again; n must not exceed 24, or resize would add elements instead of removing them.
  auto first = [&](std::size_t n) {
    auto v = *held;
    v.array().resize(n);
    return json::to_text(v);
  };
  // The limit of u8 lies between 255, which the test above writes and reads, and 256, which fails
  // here; 0 is allowed. The showMarquee switch may be absent but not null, and 0 is not taken for
  // false. With 23 elements styles is missing and the array fails, though the object form writes
  // that member as null. With three, showMarquee in fourth place takes its default, so the length
  // reported is 4.
  expect_reads<PlayerOptions>(
      {
          {opt("\"maxSongListLength\":5", "\"maxSongListLength\":0"), std::nullopt},
          {opt("\"maxSongListLength\":5", "\"maxSongListLength\":256"), K::OutOfRange, "u8"},
          {opt("\"maxSongListLength\":5", "\"maxSongListLength\":-1"), K::OutOfRange},
          {opt("\"maxSongListLength\":5", "\"maxSongListLength\":5.0"), K::WrongType},
          {opt("\"showMarquee\":false", "\"showMarquee\":null"), K::WrongType},
          {opt("\"showUrl\":false", "\"showUrl\":0"), K::WrongType},
          {opt("\"slides\":[\"a.png\",\"b.png\"]", "\"slides\":[1]"), K::WrongType},
          {opt("\"displayName\":\"Friday\",", ""), K::MissingKey, "missing field `displayName`"},
          {opt("\"onSongEnd\":{\"countdown\":30},", ""), K::MissingKey, "`onSongEnd`"},
          {opt("\"sessionMode\":\"stdOpen\"", "\"sessionMode\":\"Std\""), K::UnknownTag,
           "unknown variant `Std`, expected one of `byoPlayer`, `yTPlayer`, `kFPlayer`, `std`, "
           "`stdOpen`, `vq`, `requestOnly`, `slideShow`, `disabled`, `other`"},
          {opt("\"styles\":null", "\"styles\":null,\"styles\":null"), K::RepeatedKey},
          {opt("\"displayName\":", "\"unknown\":[{}],\"displayName\":"), std::nullopt},
          {first(23), K::WrongLength, "invalid length 23, expected struct PlayerOptions with 24"},
          // Ending right after "showPlaylist": the switch takes its default, the next fails.
          {first(3), K::WrongLength, "invalid length 4,"},
      },
      "PlayerOptions");
}

TEST(RecordsPlayerOptions, Enums) {
  // Both lists must follow the order of the enum, because the loop turns each index into a mode:
  // index 3 has to be Std, written as "std" and printed as "Std".
  const char* modes[] = {"byoPlayer", "yTPlayer",    "kFPlayer",  "std",      "stdOpen",
                         "vq",        "requestOnly", "slideShow", "disabled", "other"};
  const char* mode_names[] = {"ByoPlayer", "YTPlayer",    "KFPlayer",  "Std",      "StdOpen",
                              "Vq",        "RequestOnly", "SlideShow", "Disabled", "Other"};
  std::vector<Trip<SessionMode>> mode_trips;
  // The bound is the length of both lists. A mode added to them is not tested until the bound
  // grows too.
  for (int i = 0; i < 10; ++i) {
    auto m = static_cast<SessionMode>(i);
    mode_trips.push_back({m, std::string("\"") + modes[i] + "\""});
    EXPECT_EQ(debug(m), mode_names[i]);
  }
  // Index 3 is std. The object form with a null value is one more spelling that must read as that
  // mode.
  mode_trips[3].also = {R"({"std":null})"};
  expect_trips(mode_trips, "SessionMode");
  expect_reads<SessionMode>({{R"({"std":{}})", std::nullopt, "", Road::held},
                             {"\"unknown\"", K::UnknownTag, "`slideShow`, `disabled`, `other`"}},
                            "SessionMode");

  // The tag std belongs to PlaylistMode as well as to SessionMode, so the type being read decides
  // its meaning.
  expect_trips<PlaylistMode>({{PlaylistMode::Std, "\"std\""},
                              {PlaylistMode::SinceLastSang, "\"sinceLastSang\""},
                              {PlaylistMode::Random, "\"random\""},
                              {PlaylistMode::Surprise, "\"surprise\""}},
                             "PlaylistMode");
  expect_reads<PlaylistMode>(
      {{"\"last\"", K::UnknownTag, "expected one of `std`, `sinceLastSang`, `random`, `surprise`"}},
      "PlaylistMode");
  EXPECT_EQ(debug(PlaylistMode::SinceLastSang), "SinceLastSang");

  // Pause and Autoplay have no content and are bare strings, while Countdown is an object holding
  // its number. The value 4294967295 is the largest u32 and must survive the round trip.
  expect_trips<OnSongEnd>({{song_end::Pause{}, "\"pause\"", {R"({"pause":null})"}},
                           {song_end::Autoplay{}, "\"autoplay\""},
                           {song_end::Countdown{30}, R"({"countdown":30})"},
                           {song_end::Countdown{4294967295u}, R"({"countdown":4294967295})"}},
                          "OnSongEnd");
  // The bare tag "countdown" is known but lacks its number, so it is a wrong type and not an
  // unknown tag. An object must have exactly one key: none and two both fail. For pause the value
  // must be null, except that a held empty object is accepted as well.
  expect_reads<OnSongEnd>(
      {
          {"\"countdown\"", K::WrongType},
          {R"({"countdown":-1})", K::OutOfRange},
          {R"({"countdown":4294967296})", K::OutOfRange},
          {R"({"pause":null,"autoplay":null})", K::WrongType},
          {R"({"pause":1})", K::WrongType},
          {R"({"pause":{}})", std::nullopt, "", Road::held},
          {R"({})", K::WrongType},
          {"0", K::WrongType},
          {"null", K::WrongType},
          {"\"stop\"", K::UnknownTag, "expected one of `pause`, `autoplay`, `countdown`"},
      },
      "OnSongEnd");
  // The conversion to OnSongEnd makes this print through the variant type, which shows just the
  // alternative's name and its content.
  EXPECT_EQ(debug(OnSongEnd(song_end::Countdown{30})), "Countdown(30)");
  EXPECT_EQ(debug(OnSongEnd(song_end::Autoplay{})), "Autoplay");

  // Remote carries a string, here with a quote in it to check escaping. The other four modes are
  // bare tags, and cloudA and cloudG differ in their last letter alone.
  expect_trips<MediaMode>({{media_mode::Local{}, "\"local\""},
                           {media_mode::Cloud{}, "\"cloud\""},
                           {media_mode::CloudA{}, "\"cloudA\""},
                           {media_mode::CloudG{}, "\"cloudG\""},
                           {media_mode::Remote{"a\"b"}, R"({"remote":"a\"b"})"}},
                          "MediaMode");
  // Remote needs its text: the bare tag and a number in its place are both wrong types, while a
  // tag outside the list is reported as unknown along with the permitted ones.
  expect_reads<MediaMode>({{"\"remote\"", K::WrongType},
                           {R"({"remote":5})", K::WrongType},
                           {"1", K::WrongType},
                           {"\"youtube\"", K::UnknownTag,
                            "expected one of `local`, `cloud`, `cloudA`, `cloudG`, `remote`"}},
                          "MediaMode");
  EXPECT_EQ(debug(MediaMode(media_mode::Remote{"x"})), "Remote(\"x\")");
  EXPECT_EQ(debug(MediaMode(media_mode::CloudA{})), "CloudA");
}

namespace {

// The next song, last song and loading flag stay at their defaults, so kStateJson shows null, null
// and false for them. The same request serves as both current and upcoming song, which is why its
// text occurs twice there.
PlayerState state() {
  PlayerState s;
  s.last_active_s = 1700000200;
  s.options = options();
  s.join_code = "ABCD";
  s.volume = 100;
  s.play_state = PlayState::Ready;
  s.current_song = request();
  s.upcoming_songs = std::vector<RequestedSong>{request()};
  s.session_id = id(kSessionId);
  s.is_logged_in = true;
  s.login_token = "tok-123";
  s.location_id = "abc";
  s.location_code = "L1";
  s.player_id = "p1";
  s.media_server = media_server::Cloud{"https://media.example/x/"};
  return s;
}

// Joined from the options and request texts, so a change to either of those values and its text
// carries over to the player state.
const std::string kStateJson =
    R"({"lastActiveS":1700000200,"options":)" + kOptionsJson +
    R"(,"joinCode":"ABCD","volume":100,"playState":"ready",)"
    R"("currentSong":)" +
    kRequestJson + R"(,"nextSong":null,"upcomingSongs":[)" + kRequestJson +
    R"(],"lastSong":null,"sessionId":")" + kSessionId +
    R"(","isLoading":false,"isLoggedIn":true,"loginToken":"tok-123",)"
    R"("locationId":"abc","locationCode":"L1","playerId":"p1",)"
    R"("mediaServer":{"type":"cloud","url":"https://media.example/x/"}})";

// Written form of a default state that has nothing but its options filled in. The location members
// are plain strings and appear as "", while the player id is optional and appears as null.
const std::string kBareStateJson =
    R"({"lastActiveS":0,"options":)" + kOptionsJson +
    R"(,"joinCode":"","volume":0,"playState":"idle","currentSong":null,"nextSong":null,)"
    R"("upcomingSongs":null,"lastSong":null,"sessionId":null,"isLoading":false,)"
    R"("isLoggedIn":false,"loginToken":null,"locationId":"","locationCode":"",)"
    R"("playerId":null,"mediaServer":{"type":"origin"}})";

}  // namespace

TEST(RecordsPlayerState, WrittenAndReadBack) {
  PlayerState bare;
  // The options are set so that kOptionsJson can be reused in the expected text; the other members
  // keep their defaults, including play state idle and media server origin.
  bare.options = options();
  // An empty queue is kept apart from an absent one: [] against null.
  PlayerState empty_upcoming = bare;
  empty_upcoming.upcoming_songs = std::vector<RequestedSong>{};
  PlayerState local = bare;
  local.media_server = media_server::Local{"http://10.0.0.2:22280/"};
  // For bare, one extra text omits the optional keys, and the other adds a null url to the origin
  // server; both must read to the same state. The local case swaps the server object as a whole,
  // since its url sits beside the type.
  expect_trips<PlayerState>(
      {
          {state(), kStateJson},
          // The seven optional members absent read as none and are written as null.
          {bare,
           kBareStateJson,
           {R"({"lastActiveS":0,"options":)" + kOptionsJson +
                R"(,"joinCode":"","volume":0,"playState":"idle","isLoading":false,)"
                R"("isLoggedIn":false,"locationId":"","locationCode":"","mediaServer":{"type":"origin"}})",
            with(kBareStateJson, R"({"type":"origin"})", R"({"type":"origin","url":null})")}},
          {empty_upcoming, with(kBareStateJson, "\"upcomingSongs\":null", "\"upcomingSongs\":[]")},
          {local, with(kBareStateJson, R"({"type":"origin"})",
                       R"({"type":"local","url":"http://10.0.0.2:22280/"})")},
      },
      "PlayerState", true);
}

TEST(RecordsPlayerState, ReadingRules) {
  // Works on the bare text, where fragments such as "currentSong":null can be replaced by a bad
  // value.
  auto st = [](const std::string& from, const std::string& to) {
    return with(kBareStateJson, from, to);
  };
  // The volume limit is that of u8: 255 reads, 256 does not, and no lower maximum such as 100
  // applies when reading. An empty object is not the same as null for the current song: it is read
  // as a request and fails on its missing id. A key missing from the nested options fails the
  // whole state.
  expect_reads<PlayerState>(
      {
          {st("\"volume\":0", "\"volume\":255"), std::nullopt},
          {st("\"volume\":0", "\"volume\":256"), K::OutOfRange, "u8"},
          {st("\"lastActiveS\":0", "\"lastActiveS\":-5"), K::OutOfRange},
          {st("\"playState\":\"idle\"", "\"playState\":\"Playing\""), K::UnknownTag,
           "expected one of `playing`, `paused`, `idle`, `ready`, `loading`, `error`"},
          {st(",\"mediaServer\":{\"type\":\"origin\"}", ""), K::MissingKey,
           "missing field `mediaServer`"},
          {st("\"displayName\":\"Friday\",", ""), K::MissingKey, "`displayName`"},
          {st("\"sessionId\":null", "\"sessionId\":\"nope\""), K::BadUuid},
          {st("\"currentSong\":null", "\"currentSong\":{}"), K::MissingKey, "`id`"},
          {st("\"joinCode\":\"\"", "\"joinCode\":\"\",\"joinCode\":\"\""), K::RepeatedKey},
      },
      "PlayerState");
}

TEST(RecordsPlayerState, PlayStateAndMediaServer) {
  // The order must match the enum, as the loop converts each index: 2 has to be Idle, written as
  // "idle" and printed as "Idle".
  const char* tags[] = {"playing", "paused", "idle", "ready", "loading", "error"};
  const char* names[] = {"Playing", "Paused", "Idle", "Ready", "Loading", "Error"};
  std::vector<Trip<PlayState>> trips;
  for (int i = 0; i < 6; ++i) {
    trips.push_back({static_cast<PlayState>(i), std::string("\"") + tags[i] + "\""});
    EXPECT_EQ(debug(static_cast<PlayState>(i)), names[i]);
  }
  expect_trips(trips, "PlayState");

  // The url lies next to the type in one object, with no payload key between them. Either key may
  // come first and unknown keys are skipped. Origin has no url, but a null one is tolerated when
  // reading.
  expect_trips<MediaServerInfo>(
      {{media_server::Origin{}, R"({"type":"origin"})", {R"({"type":"origin","url":null})"}},
       {media_server::Local{"http://h/"},
        R"({"type":"local","url":"http://h/"})",
        {R"({"url":"http://h/","type":"local","other":1})"}},
       {media_server::Cloud{"https://c/"},
        R"({"type":"cloud","url":"https://c/"})",
        {R"({"url":"https://c/","type":"cloud"})"}}},
      "MediaServerInfo");
  // Origin refuses a url other than null, also when the url comes before the type, so its value
  // has to be kept until the type is known. The message then names the variant that was found. The
  // tag remote exists for MediaMode but not here.
  expect_reads<MediaServerInfo>(
      {
          {R"({"type":"local"})", K::MissingKey, "missing field `url`"},
          {R"({"url":"x"})", K::MissingKey, "missing field `type`"},
          {R"({"type":"local","url":5})", K::WrongType},
          {R"({"type":"origin","url":"x"})", K::WrongType,
           "invalid type: string \"x\", expected unit variant MediaServerInfo::Origin"},
          {R"({"url":{},"type":"origin"})", K::WrongType,
           "invalid type: map, expected unit variant MediaServerInfo::Origin"},
          {R"({"type":"remote","url":"x"})", K::UnknownTag,
           "unknown variant `remote`, expected one of `origin`, `local`, `cloud`"},
      },
      "MediaServerInfo");
  EXPECT_EQ(debug(MediaServerInfo(media_server::Local{"http://h/"})), "Local(\"http://h/\")");
  EXPECT_EQ(debug(MediaServerInfo(media_server::Origin{})), "Origin");
}

TEST(RecordsPlayerState, DiagnosticFormHidesTheLoginToken) {
  // The fixture has the login token "tok-123" set, without which the next check would pass
  // trivially.
  const std::string d = debug(state());
  // Searches the complete output, so the token must not appear under any other member either.
  EXPECT_EQ(d.find("tok-123"), std::string::npos) << d;
  // The mask keeps the Some(...) wrapper: a reader can tell that a token is set but not what it
  // is.
  EXPECT_NE(d.find("login_token: Some(***)"), std::string::npos) << d;
  // A start position of 0 makes this a prefix test. It also shows that nested options print under
  // their own type name.
  EXPECT_EQ(d.rfind("PlayerState { last_active_s: 1700000200, options: PlayerOptions { ", 0), 0u);
  EXPECT_NE(d.find("media_server: Cloud(\"https://media.example/x/\") }"), std::string::npos);
}
