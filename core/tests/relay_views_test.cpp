// The records that the relay's replies carry, read as the replies hold them:
// staff session views, playlists, guests, search results, the viewer's state and
// the player state.
#include <gtest/gtest.h>

#include "kovira/protocol/viewer.hpp"
#include "relay_test_support.hpp"

using namespace kovira::protocol;
using namespace relay_test;
using K = kovira::json::ErrorKind;

namespace {

// The extra text is pasted straight after the last member, so it has to start with a comma. A key
// that the view already has, such as "volume", then stands twice in one object, which is how the
// repeated key cases are built.
std::string view_with(const std::string& extra) {
  return "{" + kPlayerViewMembers + extra + "}";
}

// The member text must bring one of its commas along, as in `,"connectedPlayers":1`, or the rest
// would no longer be valid JSON and the read would fail for another reason than the missing key.
std::string session_without(const std::string& member) {
  return with(kSession, member, "");
}

}  // namespace

TEST(RelayViews, StaffPlayerView) {
  auto v = held<StaffPlayerView>(kPlayerView);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, player_view());

  // An explicit null for each of the five optional members must give the same value as leaving the
  // key out, hence the comparison with the same player_view().
  auto nulls = held<StaffPlayerView>(view_with(
      R"(,"sessionId":null,"currentSong":null,"nextSong":null,"upcomingSongs":null,"lastSong":null)"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, player_view());

  // An empty list is not the same as null: the optional holds a vector with no songs, so a reader
  // that folded the two together would fail here.
  auto empty = held<StaffPlayerView>(view_with(R"(,"upcomingSongs":[])"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->upcoming_songs.has_value());
  EXPECT_TRUE(empty->upcoming_songs->empty());

  // The id is kIdA in upper case and without hyphens. It must give the same UUID, since the
  // comparison is between parsed values and not texts.
  auto with_id =
      held<StaffPlayerView>(view_with(R"(,"sessionId":"67E5504410B1426F9247BB680E5FE0C8")"));
  ASSERT_TRUE(with_id) << with_id.error().to_string();
  EXPECT_EQ(with_id->session_id, uuid(kIdA));

  // The array form has no keys, so a member can't be left out: the seven required values and a
  // null for each of the five optional ones make twelve items. The null between "playing" and "p1"
  // shows that optional members don't all stand at the end.
  std::vector<std::string> arr = {kPlayerOptions, R"("ABCD")", R"("LOC")", "80",
                                  R"("playing")", "null",      R"("p1")",  "5",
                                  "null",         "null",      "null",     "null"};
  auto join = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  };
  auto from_array = held<StaffPlayerView>(join(arr));
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, player_view());
  // One item fewer and one more, 11 and 13 instead of 12. Both drop or add only a null, so nothing
  // but the length can be at fault.
  auto short_array = arr;
  short_array.pop_back();
  auto long_array = arr;
  long_array.push_back("null");

  auto member = [](const std::string& from, const std::string& to) {
    return with(kPlayerView, from, to);
  };
  // A row without an error kind must read. The volume stops at 255, and 7.0 is refused though its
  // value is whole, because the text makes it a floating number. "JoinCode" counts as an unknown
  // key and is skipped, so the error is the missing "joinCode". A null may stand for the whole of
  // "upcomingSongs" but not for a song within it, and `{}` for "currentSong" is taken as a song
  // that lacks its keys. A repeated key fails even where its first value was null.
  expect_held<StaffPlayerView>({
      {member(R"("volume":80)", R"("volume":255)")},
      {member(R"("volume":80)", R"("volume":256)"), K::OutOfRange},
      {member(R"("volume":80)", R"("volume":-1)"), K::OutOfRange},
      {member(R"("volume":80)", R"("volume":7.0)"), K::WrongType},
      {member(R"("volume":80)", R"("volume":"7")"), K::WrongType},
      {member(R"("lastActive":5)", R"("lastActive":0)")},
      {member(R"("lastActive":5)", R"("lastActive":18446744073709551615)")},
      // A number past 64 bits is read as a floating one.
      {member(R"("lastActive":5)", R"("lastActive":18446744073709551616)"), K::WrongType},
      {member(R"("lastActive":5)", R"("lastActive":-1)"), K::OutOfRange},
      {member(R"("lastActive":5)", R"("lastActive":1.5)"), K::WrongType},
      {member(R"("joinCode":"ABCD")", R"("joinCode":"")")},
      {member(R"("joinCode":"ABCD")", R"("joinCode":null)"), K::WrongType},
      {member(R"("joinCode":"ABCD")", R"("JoinCode":"ABCD")"), K::MissingKey},
      {member(R"("playState":"playing")", R"("playState":"Playing")"), K::UnknownTag},
      {view_with(R"(,"sessionId":"")"), K::BadUuid},
      {view_with(R"(,"sessionId":"abc")"), K::BadUuid},
      {view_with(R"(,"volume":80)"), K::RepeatedKey},
      {view_with(R"(,"sessionId":null,"sessionId":")" + kIdA + "\""), K::RepeatedKey},
      {view_with(R"(,"x":{"y":[null]},"z":null)")},
      {view_with(R"(,"currentSong":{})"), K::MissingKey},
      {view_with(R"(,"upcomingSongs":[null])"), K::WrongType},
      {join(short_array), K::WrongLength},
      {join(long_array), K::WrongLength},
      {R"("view")", K::WrongType},
      {"null", K::WrongType},
  });
}

TEST(RelayViews, StaffPlayerSessionUpdate) {
  auto s = held<StaffPlayerSessionUpdate>(kSession);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, session());

  // The error kind alone can't tell which key was missing, so the message is compared. An ASSERT
  // that fails inside the lambda leaves only the lambda, and the calls after it still run.
  auto named = [](const std::string& text, const std::string& key) {
    auto r = held<StaffPlayerSessionUpdate>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "missing field `" + key + "`");
  };
  named(session_without(R"(,"connectedPlayers":1)"), "connectedPlayers");
  named(session_without(R"(,"guests":[)" + kGuest + "]"), "guests");
  // Without both "playlist" and "guests", "playlist" is named: it stands first.
  named(with(session_without(R"(,"guests":[)" + kGuest + "]"), R"(,"playlist":)" + kPlaylist, ""),
        "playlist");

  // The same values as in kSession, in the order of its members, with the records inside still
  // written as objects. The two forms can thus be mixed at different depths.
  const std::string seven = "[" + kPlayerView + "," + kPlaylist + "," + kPlaylist +
                            R"(,"random","std",[)" + kGuest + "],1]";
  auto from_array = held<StaffPlayerSessionUpdate>(seven);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, session());

  // A mode without data may also be written as an object whose single key is its name and whose
  // value is null. It must read as the plain string does.
  auto mode = held<StaffPlayerSessionUpdate>(
      with(kSession, R"("sessionMode":"std")", R"("sessionMode":{"std":null})"));
  ASSERT_TRUE(mode) << mode.error().to_string();
  EXPECT_EQ(mode->session_mode, kovira::SessionMode::Std);

  auto member = [](const std::string& from, const std::string& to) {
    return with(kSession, from, to);
  };
  // Unlike the optional lists of the player view, "guests" must be a list: empty is fine, null is
  // not. "connectedPlayers" takes 255 and refuses 256. A mode object with two keys is a wrong type
  // even when both names are known. Taking "playerId" out of the inner player view shows that an
  // error in a nested record comes out as the error of the whole session. The last two rows cut
  // the seven items to six and stretch them to eight.
  expect_held<StaffPlayerSessionUpdate>({
      {member(R"("guests":[)" + kGuest + "]", R"("guests":[])")},
      {member(R"("guests":[)" + kGuest + "]", R"("guests":null)"), K::WrongType},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":[])"), K::WrongType},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":255)")},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":256)"), K::OutOfRange},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":-1)"), K::OutOfRange},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":7.0)"), K::WrongType},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":"1")"), K::WrongType},
      {member(R"("sessionMode":"std")", R"("sessionMode":"vq")")},
      {member(R"("sessionMode":"std")", R"("sessionMode":"other")")},
      {member(R"("sessionMode":"std")", R"("sessionMode":"VQ")"), K::UnknownTag},
      {member(R"("sessionMode":"std")", R"("sessionMode":{"std":null,"vq":null})"), K::WrongType},
      {member(R"("playlistMode":"random")", R"("playlistMode":"sinceLastSang")")},
      {member(R"("playlistMode":"random")", R"("playlistMode":"shuffle")"), K::UnknownTag},
      {member(R"("playlistMode":"random")", R"("playlistMode":null)"), K::WrongType},
      {member(R"("playerId":"p1",)", ""), K::MissingKey},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":1,"extra":[{}],"more":null)")},
      {member(R"("connectedPlayers":1)", R"("connectedPlayers":1,"guests":[])"), K::RepeatedKey},
      {with(seven, ",1]", "]"), K::WrongLength},
      {with(seven, ",1]", ",1,1]"), K::WrongLength},
  });
}

TEST(RelayViews, Guests) {
  auto g = held<kovira::Guest>(kGuest);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(*g, relay_test::guest());
  // The items follow the order of the keys in kGuest. The five numbers all differ, so two members
  // read in swapped order would break the comparison.
  auto from_array = held<kovira::Guest>(R"([")" + kIdB + R"(","ann",1,2,3,4,5])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, relay_test::guest());

  auto member = [](const std::string& from, const std::string& to) {
    return with(kGuest, from, to);
  };
  // The time takes the full unsigned 64-bit range, up to 18446744073709551615, while the two
  // counts end at 4294967295, the largest 32-bit value. A null id is a wrong type, but a string
  // that can't be parsed is a bad UUID. `[]` is read as the array form with no items, hence the
  // wrong length.
  expect_held<kovira::Guest>({
      {member(R"("createdAtS":1)", R"("createdAtS":18446744073709551615)")},
      {member(R"("createdAtS":1)", R"("createdAtS":-1)"), K::OutOfRange},
      {member(R"("createdAtS":1)", R"("createdAtS":1.5)"), K::WrongType},
      {member(R"("requestCount":4)", R"("requestCount":4294967295)")},
      {member(R"("requestCount":4)", R"("requestCount":4294967296)"), K::OutOfRange},
      {member(R"("singCount":5)", R"("singCount":4294967296)"), K::OutOfRange},
      {member(R"("id":")" + kIdB + R"(",)", ""), K::MissingKey},
      {member(R"("id":")" + kIdB + "\"", R"("id":null)"), K::WrongType},
      {member(R"("id":")" + kIdB + "\"", R"("id":"not-an-id")"), K::BadUuid},
      {"[]", K::WrongLength},
  });
  // The same guest may appear twice, as the list doesn't look for duplicates. One bad item fails
  // the whole list, even after a good one.
  expect_held<std::vector<kovira::Guest>>({
      {"[]"},
      {"[" + kGuest + "," + kGuest + "]"},
      {"null", K::WrongType},
      {"[" + kGuest + ",5]", K::WrongType},
  });
}

TEST(RelayViews, PlaylistSongs) {
  // None of the four members is required, so an empty object is a complete value, equal to a
  // default one.
  auto all_none = held<PlaylistSongs>("{}");
  ASSERT_TRUE(all_none);
  EXPECT_EQ(*all_none, PlaylistSongs{});
  auto null_slot = held<PlaylistSongs>(R"({"currentSong":null})");
  ASSERT_TRUE(null_slot);
  EXPECT_EQ(*null_slot, PlaylistSongs{});
  auto empty_list = held<PlaylistSongs>(R"({"upcomingSongs":[]})");
  ASSERT_TRUE(empty_list);
  // An empty list of upcoming songs must stay apart from an absent one, so this value differs from
  // the default, whereas the null slot above does not.
  EXPECT_NE(*empty_list, PlaylistSongs{});
  EXPECT_EQ(empty_list->upcoming_songs, std::vector<kovira::RequestedSong>{});
  // The third of the four slots holds the upcoming songs. The list there has a single song, so its
  // brackets are those of the list and not of a song in array form.
  auto from_array = held<PlaylistSongs>("[null,null,[" + kRequestedSong + "],null]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->upcoming_songs, std::vector<kovira::RequestedSong>{requested_song()});

  // "NextSong" is an unknown key, and its value 5 is skipped without a look at its type. An empty
  // array for "currentSong" is taken as a song in array form and so has the wrong length. The
  // record itself can't be null, though each of its members can.
  expect_held<PlaylistSongs>({
      {"[null,null,null,null]"},
      {R"({"nextSong":null,"nextSong":null})", K::RepeatedKey},
      {R"({"NextSong":5})"},
      {"[null,null,null]", K::WrongLength},
      {"[null,null,null,null,null]", K::WrongLength},
      {R"({"upcomingSongs":[null]})", K::WrongType},
      {R"({"currentSong":[]})", K::WrongLength},
      {"null", K::WrongType},
  });
}

TEST(RelayViews, PlaylistView) {
  auto v = held<PlaylistView>(kPlaylist);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, playlist());

  auto member = [](const std::string& from, const std::string& to) {
    return with(kPlaylist, from, to);
  };
  // The fragment leaves out the comma after it, so a replacement only has to be a full `"id":...`
  // member.
  const std::string id = R"("id":")" + kIdA + "\"";
  auto bare_digits = held<PlaylistView>(member(id, R"("id":"67E5504410B1426F9247BB680E5FE0C8")"));
  ASSERT_TRUE(bare_digits);
  EXPECT_EQ(bare_digits->id, uuid(kIdA));
  // The id is accepted with braces and with the `urn:uuid:` prefix too. In the last row the old
  // list moves under the unknown key "x", so the text stays valid JSON and only the null for
  // "songs" can fail.
  expect_held<PlaylistView>({
      {member(R"("idx":0)", R"("idx":18446744073709551615)")},
      {member(R"("idx":0)", R"("idx":-1)"), K::OutOfRange},
      {member(R"("idx":0)", R"("idx":1.5)"), K::WrongType},
      {member(R"("lastUpdated":9)", R"("lastUpdated":"5")"), K::WrongType},
      {member(id, R"("id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}")")},
      {member(id, R"("id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")")},
      {member(id, R"("id":"abc")"), K::BadUuid},
      {member(R"("name":)", R"("Name":)"), K::MissingKey},
      {member(R"("songs":[)", R"("songs":null,"x":[)"), K::WrongType},
  });
}

TEST(RelayViews, SearchResults) {
  // Songs are read in both forms, and the id goes up to 4294967295 but not one further. "score" is
  // an unknown key and is skipped. "index" has to be a string despite its name, and "query" may be
  // empty but not absent.
  expect_held<ClientSearchResponse>({
      {R"({"songs":[],"query":""})"},
      {R"({"songs":[["i",4294967295,"T","A"]],"query":"q"})"},
      {R"({"songs":[{"index":"i","id":3,"title":"T","artist":"A","score":0.5}],"query":"q"})"},
      {R"({"songs":[{"index":"i","id":4294967296,"title":"T","artist":"A"}],"query":"q"})",
       K::OutOfRange},
      {R"({"songs":[{"index":3,"id":3,"title":"T","artist":"A"}],"query":"q"})", K::WrongType},
      {R"({"songs":null,"query":"q"})", K::WrongType},
      {R"({"songs":[]})", K::MissingKey},
  });
}

TEST(RelayViews, ViewerState) {
  const std::string id = R"("sessionId":")" + kIdA + "\"";
  // Only the session id is required; the other two members stay empty when their keys are absent.
  auto alone = held<viewer::State>("{" + id + "}");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (viewer::State{uuid(kIdA), std::nullopt, std::nullopt}));
  // `{}` gives a present record whose four members are empty, which is not the same as a null
  // "playlistSongs".
  auto empty = held<viewer::State>("{" + id + R"(,"playlistSongs":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->playlist_songs, PlaylistSongs{});
  // In the array form a trailing null can't be dropped: two items instead of three are a wrong
  // length, although in the object form the same member could be left out.
  expect_held<viewer::State>({
      {"{" + id + R"(,"qrUrl":null,"playlistSongs":null})"},
      {"[\"" + kIdA + "\",null,null]"},
      {"[\"" + kIdA + "\",null]", K::WrongLength},
      {R"({"qrUrl":"x"})", K::MissingKey},
      {"{" + id + R"(,"qrUrl":5})", K::WrongType},
  });
}

TEST(RelayViews, PlayerState) {
  // The player state is read from a parsed value, not from the text, so every text here has to be
  // valid JSON: the value is dereferenced right after the check. The check is an EXPECT because
  // ASSERT returns without a value, which doesn't compile in a lambda that returns one.
  auto read = [](const std::string& text) {
    auto v = kovira::json::parse(text);
    EXPECT_TRUE(v) << text;
    return kovira::relay::read_player_state(*v);
  };
  auto s = read(kShortPlayerState);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, short_player_state());
  // The `}}` closes the media server and then the state. The replacement closes the media server,
  // adds the seven optional members as nulls and closes the state again.
  auto nulls = read(with(kShortPlayerState, "}}",
                         R"(},"playerId":null,"loginToken":null,"sessionId":null,)"
                         R"("currentSong":null,"nextSong":null,"upcomingSongs":null,)"
                         R"("lastSong":null})"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, short_player_state());

  // The 17 members in declaration order.
  const std::string seventeen = R"([5,)" + kPlayerOptions +
                                R"(,"ABCD",80,"ready",null,null,null,null,null,false,true,null,)"
                                R"("loc","LC",null,["local","http://h"]])";
  auto from_array = read(seventeen);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, short_player_state());

  auto member = [](const std::string& from, const std::string& to) {
    return with(kShortPlayerState, from, to);
  };
  // The extra text follows the media server, the last member, so it starts with a comma.
  auto plus = [](const std::string& extra) { return "{" + kShortPlayerStateMembers + extra + "}"; };
  struct Row {
    std::string text;
    std::optional<K> error = std::nullopt;
  };
  // "isLoading" is required although the fixture's value for it is false, and 0 is no substitute
  // for a boolean. "locationId" is free text, while "sessionId" must be a UUID. A play state may
  // be an object with one known key, whose value may be null or `{}` but not 1; no key or two keys
  // are a wrong type, and so is a bare number. The rows made from the array cut it to 16 items and
  // stretch it to 18.
  const std::vector<Row> rows = {
      {member(R"("isLoading":false,)", ""), K::MissingKey},
      {member(R"("isLoading":false)", R"("isLoading":null)"), K::WrongType},
      {member(R"("isLoading":false)", R"("isLoading":0)"), K::WrongType},
      {member(R"("lastActiveS":5)", R"("lastActiveS":0)")},
      {member(R"("lastActiveS":5)", R"("lastActiveS":-1)"), K::OutOfRange},
      {member(R"("lastActiveS":5)", R"("lastActiveS":1.5)"), K::WrongType},
      {member(R"("volume":80)", R"("volume":255)")},
      {member(R"("volume":80)", R"("volume":256)"), K::OutOfRange},
      {member(R"("volume":80)", R"("volume":300)"), K::OutOfRange},
      {member(R"("volume":80)", R"("volume":-1)"), K::OutOfRange},
      {plus(R"(,"joinCode":"ABCD")"), K::RepeatedKey},
      {plus(R"(,"sessionId":null,"sessionId":null)"), K::RepeatedKey},
      {plus(R"(,"unknown":{"a":[1,2]})")},
      {member(R"("locationId":"loc")", R"("locationId":"not an id at all")")},
      {plus(R"(,"sessionId":"nope")"), K::BadUuid},
      {plus(R"(,"loginToken":7)"), K::WrongType},
      {member(R"("playState":"ready")", R"("playState":"PAUSED")"), K::UnknownTag},
      {member(R"("playState":"ready")", R"("playState":{"paused":null})")},
      {member(R"("playState":"ready")", R"("playState":{"paused":{}})")},
      {member(R"("playState":"ready")", R"("playState":{"paused":1})"), K::WrongType},
      {member(R"("playState":"ready")", R"("playState":{})"), K::WrongType},
      {member(R"("playState":"ready")", R"("playState":{"paused":null,"idle":null})"),
       K::WrongType},
      {member(R"("playState":"ready")", R"("playState":2)"), K::WrongType},
      {member(R"(,"mediaServer":{"type":"local","url":"http://h"})", ""), K::MissingKey},
      {with(seventeen, R"(,["local","http://h"]])", "]"), K::WrongLength},
      {with(seventeen, R"(]])", R"(],null])"), K::WrongLength},
      {"null", K::WrongType},
  };
  // A row that reads when it should fail ends the test, because there is then no error whose kind
  // could be compared.
  for (const auto& r : rows) {
    auto got = read(r.text);
    if (!r.error) {
      EXPECT_TRUE(got) << r.text << " -> " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error().kind, *r.error) << r.text << " -> " << got.error().to_string();
    }
  }
  auto missing = read(member(R"(,"mediaServer":{"type":"local","url":"http://h"})", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `mediaServer`");
}

TEST(RelayViews, PlayStateAndMediaServer) {
  // Only whether the read fails is checked here, not the kind of error.
  struct Row {
    std::string text;
    std::optional<kovira::MediaServerInfo> value;  // none: the read fails
  };
  using namespace kovira::media_server;
  // "type" may stand after "url", so the url has to be kept until the type is known. Origin takes
  // no url: absent or null is fine, a string is not; its array form still needs the null. Local
  // needs a url. In the array form a number picks the type by position: 2 is Cloud, and 3 lies
  // past the end. Type names are matched by case, and a repeated "url" or "type" fails wherever it
  // stands.
  const std::vector<Row> rows = {
      {R"({"type":"origin"})", Origin{}},
      {R"({"type":"origin","url":null})", Origin{}},
      {R"({"url":null,"type":"origin"})", Origin{}},
      {R"({"type":"origin","url":"http://x"})", std::nullopt},
      {R"({"url":"http://c","type":"cloud"})", Cloud{"http://c"}},
      {R"({"type":"local","x":[],"url":"http://l"})", Local{"http://l"}},
      {R"({"type":{"local":null},"url":"http://l"})", Local{"http://l"}},
      {R"({"type":"local"})", std::nullopt},
      {R"({"type":"local","url":null})", std::nullopt},
      {R"({"type":"remote","url":"x"})", std::nullopt},
      {R"({"type":"Cloud","url":"x"})", std::nullopt},
      {R"({"type":"local","url":"x","url":"y"})", std::nullopt},
      {R"({"url":"x","url":"y","type":"local"})", std::nullopt},
      {R"({"type":"origin","type":"origin"})", std::nullopt},
      {R"({"url":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["local","http://l"])", Local{"http://l"}},
      {R"([2,"http://c"])", Cloud{"http://c"}},
      {R"(["origin",null])", Origin{}},
      {R"(["origin"])", std::nullopt},
      {R"([3,"x"])", std::nullopt},
      {R"("origin")", std::nullopt},
      {"null", std::nullopt},
  };
  // Parsing is asserted apart from reading, so a mistyped row can't pass as one of the expected
  // failures.
  for (const auto& r : rows) {
    auto v = kovira::json::parse(r.text);
    ASSERT_TRUE(v) << r.text;
    auto got = kovira::relay::read_media_server_info(*v);
    if (r.value) {
      ASSERT_TRUE(got) << r.text << " -> " << got.error().to_string();
      EXPECT_EQ(*got, *r.value) << r.text;
    } else {
      EXPECT_FALSE(got) << r.text;
    }
  }

  const std::pair<const char*, kovira::PlayState> states[] = {
      {R"("playing")", kovira::PlayState::Playing}, {R"("paused")", kovira::PlayState::Paused},
      {R"("idle")", kovira::PlayState::Idle},       {R"("ready")", kovira::PlayState::Ready},
      {R"("loading")", kovira::PlayState::Loading}, {R"("error")", kovira::PlayState::Error},
  };
  for (const auto& [text, state] : states) {
    auto got = kovira::relay::read_play_state(*kovira::json::parse(text));
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, state);
  }
  // Names are matched by case, so "Playing" is unknown. The message lists all the names in order,
  // so adding, renaming or moving a state changes this text as well.
  auto unknown = kovira::relay::read_play_state(*kovira::json::parse(R"("Playing")"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Playing`, expected one of `playing`, `paused`, `idle`, `ready`, "
            "`loading`, `error`");
}

// The media server takes a position for its "type" only in the array form.
TEST(RelayViews, MediaServerPositionOnlyInArrayForm) {
  for (const char* text : {R"({"type":2,"url":"http://c"})", R"({"type":0})"}) {
    auto got = kovira::relay::read_media_server_info(*kovira::json::parse(text));
    EXPECT_FALSE(got) << text;
  }
  // The opposite also holds: a type written as an object, such as `{"local":null}`, is accepted
  // under the "type" key but not as the first item of an array.
  auto tag_object =
      kovira::relay::read_media_server_info(*kovira::json::parse(R"([{"cloud":null},"x"])"));
  EXPECT_FALSE(tag_object);
}
