// Stored songs and their media, song rows and lists, query results, scan
// records and scan requests, song edits: written forms and reading rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/records/library.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song_edit.hpp"
#include "kovira/records/song_stored.hpp"
#include "records_test_support.hpp"

using namespace kovira;
using namespace records_test;
using codec::debug;
using codec::to_json;
using K = json::ErrorKind;

namespace {

// Optional members not set here, such as the replay peak, karaoke brand and sidecar path, stay
// empty and appear as null in kMediaJson. The value and that text are compared as a pair, so a
// change to one has to be made in the other.
SongMedia media_file() {
  SongMedia m;
  m.id = 12;
  m.path = "C:\\Karaoke\\Abba - Waterloo.zip";
  m.filename = "Abba - Waterloo.zip";
  m.hash = "9f86d081884c7d65";
  m.replay_gain = "-6.2 dB";
  m.duration = 215;
  m.media_type = media::ZipMp3Cdg{};
  m.song_id = 7;
  // Ext carries a string and is written as {"ext":"wav"}, while ZipMp3Cdg carries nothing and is
  // written as the bare string "zipMp3Cdg". One record therefore covers both forms a media type
  // can take.
  m.sidecar_media_type = media::Ext{"wav"};
  return m;
}

// The doubled backslashes are JSON escapes, since a raw string leaves them alone, so the path
// equals the one in media_file(). Tests edit this text by exact fragments such as "duration":215,
// so its spacing and key order matter to them too.
const std::string kMediaJson =
    R"({"id":12,"path":"C:\\Karaoke\\Abba - Waterloo.zip","filename":"Abba - Waterloo.zip",)"
    R"("hash":"9f86d081884c7d65","replayGain":"-6.2 dB","replayPeak":null,"duration":215,)"
    R"("mediaType":"zipMp3Cdg","songId":7,"karaokeBrand":null,"karaokeId":null,)"
    R"("mediaLocationType":null,"mediaLocation":null,"sidecarPath":null,)"
    R"("sidecarFilename":null,"sidecarMediaType":{"ext":"wav"}})";

// The text members left unset are empty strings rather than absent values, which is why
// kStoredJson shows "" for them and not null.
SongStored stored() {
  SongStored s;
  s.id = 7;
  s.artist_name = "Abba";
  s.title = "Waterloo";
  s.title_norm = "waterloo";
  s.media = media_file();
  s.annotations = std::vector<std::string>{"missing duration"};
  return s;
}

// kMediaJson must stay defined above this line: strings at this level are initialised from top to
// bottom, and a later one would not yet be built when joined in here. Embedding it unchanged also
// lets a test find and replace the whole media object.
const std::string kStoredJson =
    R"({"id":7,"artistName":"Abba","title":"Waterloo","album":"","year":"","track":"",)"
    R"("genre":"","altTitle":"","altArtist":"","artistNorm":"","titleNorm":"waterloo",)"
    R"("media":)" +
    kMediaJson + R"(,"annotations":["missing duration"]})";

// A row holds its duration as text, "200", where SongMedia holds the number 215. Its unset text
// members are written as "" and not as null, so kRowJson contains no null at all.
DbSong row() {
  DbSong d;
  d.id = 3;
  d.artist = "Abba";
  d.title = "SOS";
  d.duration = "200";
  d.media_type = media::Mp3{};
  return d;
}

const std::string kRowJson =
    R"({"id":3,"artist":"Abba","title":"SOS","album":"","year":"","track":"","genre":"",)"
    R"("path":"","filename":"","hash":"","replayGain":"","replayPeak":"","duration":"200",)"
    R"("mediaType":"mp3","altTitle":"","altArtist":""})";

}  // namespace

TEST(RecordsSongStored, WrittenAndReadBack) {
  // The numbers are left at their defaults and come out as 0, while the unset optional members
  // come out as null.
  SongMedia bare;
  bare.path = "/m/a.mp4";
  bare.filename = "a.mp4";
  bare.hash = "h";
  bare.media_type = media::Mp4{};
  const std::string bare_json =
      R"({"id":0,"path":"/m/a.mp4","filename":"a.mp4","hash":"h","replayGain":null,)"
      R"("replayPeak":null,"duration":0,"mediaType":"mp4","songId":0,"karaokeBrand":null,)"
      R"("karaokeId":null,"mediaLocationType":null,"mediaLocation":null,"sidecarPath":null,)"
      R"("sidecarFilename":null,"sidecarMediaType":null})";
  // The extra text for bare drops the last key along with the comma before it, so it is still
  // valid JSON. It must read to the same value, which shows that a missing sidecarMediaType equals
  // null.
  expect_trips<SongMedia>({{media_file(), kMediaJson},
                           {bare, bare_json, {with(bare_json, ",\"sidecarMediaType\":null", "")}}},
                          "SongMedia", true);

  // An absent list and an empty one are different values: reset() is written as null, the empty
  // vector of no_notes as [], and each has to come back as it was.
  SongStored no_media = stored();
  no_media.media.reset();
  no_media.annotations.reset();
  SongStored no_notes = stored();
  no_notes.annotations = std::vector<std::string>{};
  // For no_media the inner edit replaces the whole embedded media object by null, and the outer
  // edit then replaces the annotations list in the result.
  expect_trips<SongStored>(
      {{stored(), kStoredJson},
       {no_media, with(with(kStoredJson, kMediaJson, "null"), R"(["missing duration"])", "null")},
       {no_notes, with(kStoredJson, R"(["missing duration"])", "[]")}},
      "SongStored", true);
}

TEST(RecordsSongStored, MediaReadingRules) {
  // Starts from text that reads well and changes one fragment, so an expected error can be traced
  // to that fragment.
  auto m = [](const std::string& from, const std::string& to) {
    return with(kMediaJson, from, to);
  };
  // The id 4294967296 is 2^32, one past u32, and is refused; the songId 18446744073709551615 is
  // 2^64 - 1 and is still accepted. A fraction is a wrong type and is not rounded. A repeated key
  // fails even when both values are equal. The array without its last element has 15 of 16 and
  // fails, although the object form may leave that same member out.
  expect_reads<SongMedia>(
      {
          // Keys with underscores are unknown: the first required key then missing is mediaType.
          {R"({"id":1,"path":"p","filename":"f","hash":"h","duration":2,"media_type":"mp3",)"
           R"("song_id":1,"replay_gain":"x"})",
           K::MissingKey, "missing field `mediaType`"},
          {m("\"duration\":215", "\"duration\":215.5"), K::WrongType},
          {m("\"id\":12", "\"id\":4294967296"), K::OutOfRange, "u32"},
          {m("\"songId\":7", "\"songId\":18446744073709551615"), std::nullopt},
          {m("\"mediaType\":\"zipMp3Cdg\"", "\"mediaType\":null"), K::WrongType},
          {m("\"hash\":\"9f86d081884c7d65\"", "\"hash\":\"a\",\"hash\":\"a\""), K::RepeatedKey,
           "duplicate field `hash`"},
          {m("\"id\":12", "\"id\":12,\"createdAt\":1700000000"), std::nullopt},
          {"\"media\"", K::WrongType},
          {array_form(with(kMediaJson, ",\"sidecarMediaType\":{\"ext\":\"wav\"}", "")),
           K::WrongLength, "expected struct SongMedia with 16 elements"},
      },
      "SongMedia");
  // The first case above with its two required keys now in camel case. It reads, and the value "x"
  // under replay_gain does not reach the member of that name.
  auto r = codec::read_json<SongMedia>(
      R"({"id":1,"path":"p","filename":"f","hash":"h","duration":2,"mediaType":"mp3",)"
      R"("songId":1,"replay_gain":"x"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->replay_gain);
}

TEST(RecordsSongStored, DiagnosticForm) {
  SongMedia m = media_file();
  // rfind with start position 0 can match nowhere but at the beginning, so comparing its result
  // with 0 is a prefix test. Four backslashes in the literal are two in the output, because the
  // diagnostic form escapes the single one in the path.
  EXPECT_EQ(
      debug(m).rfind("SongMedia { id: 12, path: \"C:\\\\Karaoke\\\\Abba - Waterloo.zip\", ", 0), 0u)
      << debug(m);
  // The diagnostic form uses the C++ names of members and variants, not the JSON keys and tags.
  EXPECT_NE(debug(m).find("media_type: ZipMp3Cdg, song_id: 7,"), std::string::npos);
  // A present optional is wrapped in Some(...). The closing brace in the searched text also pins
  // this member as the last one printed.
  EXPECT_NE(debug(m).find("sidecar_media_type: Some(Ext(\"wav\")) }"), std::string::npos);
  EXPECT_EQ(debug(stored()).rfind("SongStored { id: 7, artist_name: \"Abba\", ", 0), 0u);
}

TEST(RecordsLibrary, RowsAndLists) {
  expect_trips<DbSong>({{row(), kRowJson}}, "DbSong", true);
  Songlist list{4, "Party", {"rock", "pop"}, 1700000000, 1700000500, std::nullopt};
  Songlist with_songs = list;
  with_songs.songs = std::vector<SongStored>{stored()};
  const std::string list_json =
      R"({"id":4,"name":"Party","tags":["rock","pop"],"createdAt":1700000000,)"
      R"("updatedAt":1700000500,"songs":null})";
  // The word null occurs once in list_json, as the value of songs, so it is enough to find the
  // place to edit. Another null member in that text would make the edit ambiguous.
  expect_trips<Songlist>(
      {{list, list_json}, {with_songs, with(list_json, "null", "[" + kStoredJson + "]")}},
      "Songlist", true);
}

TEST(RecordsLibrary, QueryResultForms) {
  using namespace query_result;
  // The namespace query_result has a Songlist and a Song of its own, so both the record here and
  // those two variants below need qualified names.
  kovira::Songlist list{4, "Party", {}, 1, 2, std::nullopt};
  const std::string list_json =
      R"({"id":4,"name":"Party","tags":[],"createdAt":1,"updatedAt":2,"songs":null})";
  // The order matters: the diagnostic checks at the end of this test index the list as 0 for
  // inserted, 1 for exists and 2 for error.
  std::vector<SongInsertResult> outcomes{insert_result::Inserted{9, "/a.mp4"},
                                         insert_result::Exists{"/b.mp4"},
                                         insert_result::Error{"Error inserting song"}};
  // Success writes a null payload and also reads without one, while Noop writes no payload key.
  // Inserted without ids gives null, but an empty StoredSongs gives []. The insert outcomes inside
  // a payload follow another scheme: the variant name is the single key of an object, as in
  // {"error":"..."}, with no type key.
  expect_trips<QueryResult>(
      {
          {Success{}, R"({"type":"SUCCESS","payload":null})", {R"({"type":"SUCCESS"})"}},
          {Failure{"Exists: 5"}, R"({"type":"FAILURE","payload":"Exists: 5"})"},
          {Count{42}, R"({"type":"COUNT","payload":42})"},
          {Inserted{std::vector<std::uint64_t>{8}}, R"({"type":"INSERTED","payload":[8]})"},
          {Inserted{}, R"({"type":"INSERTED","payload":null})"},
          {InsertedSongs{outcomes},
           R"({"type":"INSERTED_SONGS","payload":[{"inserted":{"id":9,"path":"/a.mp4"}},)"
           R"({"exists":{"path":"/b.mp4"}},{"error":"Error inserting song"}]})"},
          {query_result::Song{row()}, R"({"type":"SONG","payload":)" + kRowJson + "}"},
          {Songs{{row()}}, R"({"type":"SONGS","payload":[)" + kRowJson + "]}"},
          {StoredSongs{}, R"({"type":"STORED_SONGS","payload":[]})"},
          {StoredSongs{{stored()}}, R"({"type":"STORED_SONGS","payload":[)" + kStoredJson + "]}"},
          {query_result::Songlist{list}, R"({"type":"SONGLIST","payload":)" + list_json + "}"},
          {Songlists{{list}}, R"({"type":"SONGLISTS","payload":[)" + list_json + "]}"},
          {SonglistInserted{4}, R"({"type":"SONGLIST_INSERTED","payload":4})"},
          {SongUpdated{row()}, R"({"type":"SONG_UPDATED","payload":)" + kRowJson + "}"},
          {SongsUpdated{{row()}}, R"({"type":"SONGS_UPDATED","payload":[)" + kRowJson + "]}"},
          {Noop{}, R"({"type":"NOOP"})"},
      },
      "QueryResult");
  // A variant prints under its own name, without the name QueryResult around it.
  EXPECT_EQ(debug(QueryResult(Count{3})), "Count(3)");
  EXPECT_EQ(debug(outcomes[0]), "Inserted { id: 9, path: \"/a.mp4\" }");
  EXPECT_EQ(debug(outcomes[1]), "Exists { path: \"/b.mp4\" }");
  EXPECT_EQ(debug(outcomes[2]), "Error(\"Error inserting song\")");
}

TEST(RecordsScan, StatusAndRecords) {
  using namespace scan_status;
  // Error is the one status with content, so it becomes an object while the others are bare
  // strings. Its message contains quotes to check that they are escaped when written and restored
  // when read.
  expect_trips<ScanStatus>({{Pending{}, "\"pending\""},
                            {Active{}, "\"active\""},
                            {Processing{}, "\"processing\""},
                            {Complete{}, "\"complete\""},
                            {Error{"disk \"D\" gone"}, R"({"error":"disk \"D\" gone"})"},
                            {Canceled{}, "\"canceled\""}},
                           "ScanStatus");
  // Here id, total and processed are absent and written as null. The failed scan below has total
  // and processed 0 instead, and the two cases must stay distinct.
  ScanInfo waiting{std::nullopt, "D:\\Songs", Pending{}, std::nullopt, std::nullopt, 1700000000, 0};
  ScanInfo done{3, "/music", Complete{}, 300, 300, 1700000000, 12};
  ScanInfo failed{4, "/x", Error{"no such folder"}, 0, 0, 1, 0};
  expect_trips<ScanInfo>(
      {{waiting,
        R"({"id":null,"path":"D:\\Songs","status":"pending","total":null,"processed":null,)"
        R"("requestedAt":1700000000,"scanDuration":0})"},
       {done, R"({"id":3,"path":"/music","status":"complete","total":300,"processed":300,)"
              R"("requestedAt":1700000000,"scanDuration":12})"},
       {failed,
        R"({"id":4,"path":"/x","status":{"error":"no such folder"},"total":0,"processed":0,)"
        R"("requestedAt":1,"scanDuration":0})"}},
      "ScanInfo", true);
  ScanUpdate running{7, "/music", Active{}, 300, 254, 1700000000, 12};
  expect_trips<ScanUpdate>(
      {{running, R"({"id":7,"path":"/music","status":"active","total":300,"processed":254,)"
                 R"("requestedAt":1700000000,"scanDuration":12})"}},
      "ScanUpdate", true);
  // The total 4294967296 is one more than u32 can hold; it has to fail rather than wrap round to
  // 0.
  expect_reads<ScanUpdate>(
      {{R"({"id":7,"path":"/m","status":"active","total":4294967296,"processed":0,)"
        R"("requestedAt":0,"scanDuration":0})",
        K::OutOfRange, "u32"}},
      "ScanUpdate");
}

TEST(RecordsScan, ZipFileStrategy) {
  using namespace zip_strategy;
  // Variants without content write no payload key but accept a null one. Keys may come in either
  // order, and an unknown key before the action is skipped along with its nested value. The array
  // form has two elements, action and payload, so the null is needed there even for an action
  // without content. An empty directory name is accepted.
  expect_trips<ZipFileStrategy>(
      {
          {Ignore{},
           R"({"action":"IGNORE"})",
           {R"({"action":"IGNORE","payload":null})", R"({"x":[1,{}],"action":"IGNORE"})"}},
          {ParseFilenameOnly{}, R"({"action":"PARSE_FILENAME_ONLY"})"},
          {UnzipToTempDir{},
           R"({"action":"UNZIP_TO_TEMP_DIR"})",
           {R"(["UNZIP_TO_TEMP_DIR",null])"}},
          {UnzipSameDirLeaveZip{}, R"({"action":"UNZIP_SAME_DIR_LEAVE_ZIP"})"},
          {UnzipSameDirDeleteZip{}, R"({"action":"UNZIP_SAME_DIR_DELETE_ZIP"})"},
          {UnzipToNewDir{"D:\\out"},
           R"({"action":"UNZIP_TO_NEW_DIR","payload":"D:\\out"})",
           {R"({"payload":"D:\\out","action":"UNZIP_TO_NEW_DIR"})"}},
          {UnzipToNewDirDeleteZip{""}, R"({"action":"UNZIP_TO_NEW_DIR_DELETE_ZIP","payload":""})"},
      },
      "ZipFileStrategy");
  // Road::text reads straight from the text, Road::held from a value parsed beforehand. With three
  // array elements the text road stops at the surplus one with a syntax error, while the held road
  // sees a complete array and reports its length. A held action may be a number counted from zero:
  // 5 selects UNZIP_TO_NEW_DIR, and 7 is out of range because the last of the seven actions is 6.
  expect_reads<ZipFileStrategy>(
      {
          {R"({"action":"IGNORE","payload":"x"})", K::WrongType},
          {"\"PARSE_FILENAME_ONLY\"", K::WrongType},
          {"3", K::WrongType},
          {R"({"type":"IGNORE"})", K::MissingKey, "missing field `action`"},
          {R"({"action":"UNZIP_TO_NEW_DIR"})", K::MissingKey, "missing field `payload`"},
          {R"({"action":"UNZIP_TO_NEW_DIR","payload":5})", K::WrongType},
          {R"(["UNZIP_TO_TEMP_DIR"])", K::WrongLength, "invalid length 1"},
          {R"([])", K::WrongLength, "invalid length 0"},
          {R"(["IGNORE",null,null])", K::Syntax, "", Road::text},
          {R"(["IGNORE",null,null])", K::WrongLength, "", Road::held},
          {R"({"action":"IGNORE","action":"IGNORE"})", K::RepeatedKey, "duplicate field `action`"},
          {R"({"action":"UNZIP_TO_NEW_DIR","payload":"a","payload":"b"})", K::RepeatedKey,
           "duplicate field `payload`"},
          {R"({"action":"ignore"})", K::UnknownTag,
           "unknown variant `ignore`, expected one of `IGNORE`, `PARSE_FILENAME_ONLY`, "
           "`UNZIP_TO_TEMP_DIR`, `UNZIP_SAME_DIR_LEAVE_ZIP`, `UNZIP_SAME_DIR_DELETE_ZIP`, "
           "`UNZIP_TO_NEW_DIR`, `UNZIP_TO_NEW_DIR_DELETE_ZIP`"},
          // Only a held value may give the action by its position.
          {R"({"action":5,"payload":"x"})", K::WrongType, "", Road::text},
          {R"({"action":5,"payload":"x"})", std::nullopt, "", Road::held},
          {R"({"action":7,"payload":"x"})", K::OutOfRange, "", Road::held},
      },
      "ZipFileStrategy");
  // The table above checks that action 5 reads on the held road but not what it becomes, so the
  // resulting variant is compared here.
  auto held = json::parse(R"({"action":5,"payload":"x"})");
  EXPECT_EQ(*codec::read_held<ZipFileStrategy>(*held), ZipFileStrategy(UnzipToNewDir{"x"}));
  EXPECT_EQ(debug(ZipFileStrategy(UnzipToNewDir{"x"})), "UnzipToNewDir(\"x\")");
  EXPECT_EQ(debug(ZipFileStrategy(Ignore{})), "Ignore");
}

TEST(RecordsScan, ScanRequest) {
  // Tags are case sensitive, an object standing for a format must have exactly one key, and a
  // strategy cannot be given as a bare string since it needs its action key. The last case fails
  // on the text road alone; its success on the held road is among the rows below.
  const std::vector<ReadCase> fails = {
      {R"({"dir":"/m"})", K::MissingKey, "missing field `path`"},
      {R"({"path":"/m","parseFormat":"dive_bar"})", K::UnknownTag, "`DIVE_BAR`"},
      {R"({"path":"/m","parseFormat":{"ARTIST_TITLE":null,"TITLE_ARTIST":null}})", K::WrongType},
      {R"({"path":"/m","zipfileStrategy":"IGNORE"})", K::WrongType},
      {R"({"path":"/m","parseFormat":{"DIVE_BAR":{}}})", K::WrongType, "", Road::text},
  };
  expect_reads<ScanRequest>(fails, "ScanRequest");
  struct Row {
    std::string text;
    ScanRequest want;
    Road road = Road::both;
  };
  // In the expected values {} is an empty optional. An absent key and an explicit null both lead
  // to it.
  const std::vector<Row> rows = {
      {R"({"path":"D:\\Songs","parseFormat":"ARTIST_TITLE","zipfileStrategy":{"action":"IGNORE"}})",
       {"D:\\Songs", MediaNameFormat::ArtistTitle, zip_strategy::Ignore{}}},
      {R"({"path":"/m","parseFormat":null,"zipfileStrategy":null})", {"/m", {}, {}}},
      {R"({"path":"/m"})", {"/m", {}, {}}},
      {R"({"path":"/m","parseFormat":{"DIVE_BAR":null}})", {"/m", MediaNameFormat::DiveBar, {}}},
      {R"({"path":"/m","parseFormat":{"DIVE_BAR":{}}})",
       {"/m", MediaNameFormat::DiveBar, {}},
       Road::held},
      {R"(["/m","TITLE_ARTIST",{"action":"PARSE_FILENAME_ONLY"}])",
       {"/m", MediaNameFormat::TitleArtist, zip_strategy::ParseFilenameOnly{}}},
  };
  for (const auto& r : rows) {
    for (Road road : {Road::text, Road::held}) {
      // A row bound to one road is skipped on the other; the rest run on both.
      if (r.road != Road::both && r.road != road) continue;
      auto got = read_on<ScanRequest>(road, r.text);
      // Leaves the test when reading failed, because the next line dereferences the result.
      ASSERT_TRUE(got) << r.text << " " << got.error().to_string();
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
  EXPECT_EQ(debug(ScanRequest{"C:\\m", {}, {}}),
            "ScanRequest { path: \"C:\\\\m\", parse_format: None, zipfile_strategy: None }");
}

TEST(RecordsSongEdit, StoredSongUpdate) {
  SongStoredUpdate title_only;
  title_only.id = 7;
  title_only.title = "New";
  SongStoredUpdate nothing;
  nothing.id = 7;
  SongStoredUpdate with_media = nothing;
  with_media.media = media_file();
  struct Row {
    std::string text;
    SongStoredUpdate want;
  };
  // Absent and null members both mean no change, so null cannot be used to clear a member. An
  // empty string is a value of its own and does count as a change.
  const std::vector<Row> rows = {
      {R"({"id":7,"title":"New"})", title_only},
      // Keys with underscores are unknown: a change of nothing.
      {R"({"id":7,"artist_name":"X","title_norm":"x"})", nothing},
      {R"({"id":7,"title":null})", nothing},
      {R"({"id":7,"media":)" + kMediaJson + "}", with_media},
      {R"({"id":7,"media":null})", nothing},
      // A stored song sent back whole: its annotations are skipped.
      {with(kStoredJson, "\"title\":\"Waterloo\"", "\"title\":\"New\""),
       [] {
         // The edited text changes title but still carries "titleNorm":"waterloo", and the
         // expected value keeps it: reading does not derive the normalised title from the new one.
         SongStoredUpdate u;
         u.id = 7;
         u.title = "New";
         u.title_norm = "waterloo";
         // The empty strings of the stored song arrive as present values. Leaving these members
         // unset here would make the comparison fail.
         u.album = u.year = u.track = u.genre = u.alt_title = u.alt_artist = u.artist_norm = "";
         u.artist_name = "Abba";
         u.media = media_file();
         return u;
       }()},
      {R"([7,"New",null,null,null,null,null,null,null,null,null,null])", title_only},
  };
  for (const auto& r : rows) {
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<SongStoredUpdate>(road, r.text);
      ASSERT_TRUE(got) << r.text << " " << got.error().to_string();
      EXPECT_EQ(*got, r.want) << r.text << " -> " << debug(*got);
    }
  }
  // A media object inside an update must be complete: with id alone it fails on path instead of
  // being merged. The array form cannot be cut short, so two elements out of 12 fail although id
  // is the one required key of the object form.
  expect_reads<SongStoredUpdate>(
      {
          {R"({"title":"x"})", K::MissingKey, "missing field `id`"},
          {R"({"id":-1})", K::OutOfRange},
          {R"({"id":4294967296})", K::OutOfRange},
          {R"({"id":7,"media":[)" + kMediaJson + "]}", K::WrongType},
          {R"({"id":7,"media":{"id":1}})", K::MissingKey, "`path`"},
          {R"({"id":7,"genre":"a","genre":"a"})", K::RepeatedKey, "duplicate field `genre`"},
          {R"([7,"New"])", K::WrongLength, "expected struct SongStoredUpdate with 12 elements"},
          {"7", K::WrongType},
      },
      "SongStoredUpdate");
  EXPECT_EQ(debug(title_only),
            "SongStoredUpdate { id: 7, title: Some(\"New\"), title_norm: None, album: None, year: "
            "None, track: None, genre: None, alt_title: None, alt_artist: None, artist_name: "
            "None, artist_norm: None, media: None }");
}

TEST(RecordsSongEdit, RowUpdateAndSonglist) {
  const std::string full = R"({"id":3,"artist":"A","title":"T","album":"","year":"1999",)"
                           R"("track":"1","genre":"Pop"})";
  // A row has more keys than this update, among them path, hash and duration. They are skipped, so
  // a complete row can be sent back as an edit.
  auto r = codec::read_json<DbSongUpdate>(kRowJson);
  ASSERT_TRUE(r) << r.error().to_string();
  // The extra parentheses are required: the preprocessor does not treat braces as grouping and
  // would split the macro argument at the commas.
  EXPECT_EQ(*r, (DbSongUpdate{3, "Abba", "SOS", "", "", "", ""}));
  // Here the members are plain, so null or a missing key is an error where SongStoredUpdate would
  // see no change. With both artist and genre missing, the error names artist, the earlier of the
  // two. The year is text, and the number 1999 is refused.
  expect_reads<DbSongUpdate>(
      {
          {full, std::nullopt},
          {with(full, ",\"genre\":\"Pop\"", ""), K::MissingKey, "missing field `genre`"},
          {with(with(full, ",\"genre\":\"Pop\"", ""), "\"artist\":\"A\",", ""), K::MissingKey,
           "missing field `artist`"},
          {with(full, "\"year\":\"1999\"", "\"year\":1999"), K::WrongType},
          {with(full, "\"album\":\"\"", "\"album\":null"), K::WrongType},
          {R"([3,"A","T","","1999","1","Pop"])", std::nullopt},
          {R"([3,"A","T","","1999","1"])", K::WrongLength, "with 7 elements"},
      },
      "DbSongUpdate");
  EXPECT_EQ(debug(DbSongUpdate{3, "A", "T", "", "1999", "1", "Pop"}),
            "DbSongUpdate { id: 3, artist: \"A\", title: \"T\", album: \"\", year: \"1999\", "
            "track: \"1\", genre: \"Pop\" }");

  struct Row {
    std::string text;
    UpdateSonglist want;
  };
  // An empty tag list has to be spelled as a vector, because {} in that place is an absent list.
  // The id 18446744073709551615 is the largest 64-bit value and needs the ull suffix in C++.
  const std::vector<Row> rows = {
      {R"({"name":"Party"})", {std::nullopt, "Party", std::nullopt, std::nullopt}},
      {R"({"name":"Party","tags":null,"createdAt":5})", {std::nullopt, "Party", {}, {}}},
      {R"({"id":18446744073709551615,"name":"P","tags":[],"songs":[1,2]})",
       {18446744073709551615ull, "P", std::vector<std::string>{},
        std::vector<std::uint64_t>{1, 2}}},
      {R"([null,"P",["a"],null])", {std::nullopt, "P", std::vector<std::string>{"a"}, {}}},
  };
  for (const auto& row : rows) {
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<UpdateSonglist>(road, row.text);
      ASSERT_TRUE(got) << row.text << " " << got.error().to_string();
      EXPECT_EQ(*got, row.want) << row.text;
    }
  }
  // Song ids must be JSON integers: neither the string "7" nor 1.0, although a whole number, is
  // converted.
  expect_reads<UpdateSonglist>(
      {
          {R"({"id":1})", K::MissingKey, "missing field `name`"},
          {R"({"name":"P","songs":["7"]})", K::WrongType},
          {R"({"name":"P","songs":[1.0]})", K::WrongType},
          {R"({"name":"P","tags":[null]})", K::WrongType},
          {R"([null,"P"])", K::WrongLength, "with 4 elements"},
      },
      "UpdateSonglist");
}
