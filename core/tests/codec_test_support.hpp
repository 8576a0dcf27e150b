#pragma once
// Helpers shared by the codec tests: reading on either road, tables of read
// cases and round trips, and small text edits of expected JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/song.hpp"
#include "kovira/uuid.hpp"

namespace codec_test {

using kovira::json::ErrorKind;

enum class Road { text, held, both };

inline const char* road_name(Road r) {
  return r == Road::text ? "text" : "held";
}

// Reads on the text road, or on the buffered road (the text parsed first).
template <class T>
kovira::json::Result<T> read_on(Road road, const std::string& text) {
  if (road == Road::text) return kovira::codec::read_json<T>(text);
  auto held = kovira::json::parse(text);
  if (!held) return std::move(held).error();
  return kovira::codec::read_held<T>(*held);
}

// Reads a record from a held value, as enclosing readers hand their members on.
template <class T>
kovira::json::Result<T> held(const std::string& text) {
  return read_on<T>(Road::held, text);
}

// A text and how its read ends: no error kind means it reads. Written either as
// {text, road, kind, message} or as {text, kind, message, road}.
struct ReadCase {
  ReadCase(std::string t, Road r = Road::both, std::optional<ErrorKind> e = std::nullopt,
           std::string m = {})
      : text(std::move(t)), road(r), error(e), message(std::move(m)) {}
  ReadCase(std::string t, ErrorKind e, std::string m = {}, Road r = Road::both)
      : text(std::move(t)), road(r), error(e), message(std::move(m)) {}
  ReadCase(std::string t, std::nullopt_t, std::string m = {}, Road r = Road::both)
      : text(std::move(t)), road(r), message(std::move(m)) {}
  std::string text;
  Road road = Road::both;
  std::optional<ErrorKind> error;
  std::string message;  // the error message holds this
};

template <class T>
void expect_reads(const std::vector<ReadCase>& cases, const char* label) {
  for (const auto& c : cases) {
    for (Road road : {Road::text, Road::held}) {
      if (c.road != Road::both && c.road != road) continue;
      auto r = read_on<T>(road, c.text);
      const std::string where = std::string(label) + " " + road_name(road) + ": " + c.text;
      if (!c.error) {
        EXPECT_TRUE(r) << where << " -> " << r.error().to_string();
        continue;
      }
      ASSERT_FALSE(r) << where << " read";
      EXPECT_EQ(r.error().kind, *c.error) << where << " -> " << r.error().to_string();
      EXPECT_NE(r.error().message.find(c.message), std::string::npos)
          << where << " -> " << r.error().message;
      EXPECT_GT(r.error().line, 0u) << where << ": every error tells where";
    }
  }
}

// The values of a record's object text in key order, as a JSON array: the
// record's array form. Nested values stay as they are.
inline std::string array_form(const std::string& object_text) {
  auto held = kovira::json::parse(object_text);
  EXPECT_TRUE(held) << object_text;
  if (!held || held->type() != kovira::json::Value::Type::Object) return "";
  auto arr = kovira::json::Value::make_array();
  for (auto& [key, v] : held->object()) arr.array().push_back(v);
  return kovira::json::to_text(arr);
}

// A value, its written text, and other texts that read as the same value.
template <class T>
struct Trip {
  Trip(T v, std::string w, std::vector<std::string> a = {})
      : value(std::move(v)), written(std::move(w)), also(std::move(a)) {}
  T value;
  std::string written;
  std::vector<std::string> also;
};

// Every value is written as its text; that text, its array form (for records)
// and the other texts read back as the value on both roads.
template <class T>
void expect_trips(const std::vector<Trip<T>>& trips, const char* label, bool record = false) {
  for (const auto& t : trips) {
    EXPECT_EQ(kovira::codec::to_json(t.value), t.written) << label;
    std::vector<std::string> texts = t.also;
    texts.insert(texts.begin(), t.written);
    if (record) texts.push_back(array_form(t.written));
    for (const auto& text : texts) {
      for (Road road : {Road::text, Road::held}) {
        auto r = read_on<T>(road, text);
        ASSERT_TRUE(r) << label << " " << road_name(road) << ": " << text << " -> "
                       << r.error().to_string();
        EXPECT_TRUE(*r == t.value) << label << " " << road_name(road) << ": " << text << " -> "
                                   << kovira::codec::debug(*r);
      }
    }
    // A list of the value is written and read as a JSON array.
    std::vector<T> list{t.value, t.value};
    const std::string list_text = "[" + t.written + "," + t.written + "]";
    EXPECT_EQ(kovira::codec::to_json(list), list_text) << label;
    auto back = kovira::codec::read_json<std::vector<T>>(list_text);
    ASSERT_TRUE(back) << label << ": " << list_text;
    EXPECT_TRUE(*back == list) << label;
  }
}

// Replaces the first `from` in `text` by `to`; fails the test when it is not there.
inline std::string with(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline const std::string kIdA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline const std::string kIdB = "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8";

inline kovira::Uuid uuid(const std::string& text) {
  return *kovira::parse_uuid(text);
}

// Player options and their text.
inline kovira::PlayerOptions player_options() {
  kovira::PlayerOptions o;
  o.display_name = "Friday";
  o.session_mode = kovira::SessionMode::Vq;
  o.show_qrcode = true;
  o.max_song_list_length = 5;
  o.on_song_end = kovira::song_end::Countdown{10};
  return o;
}

inline const std::string kPlayerOptions =
    R"({"displayName":"Friday","sessionMode":"vq","showPlaylist":false,"showMarquee":false,)"
    R"("showQrcode":true,"showUrl":false,"showJoinCode":false,"showInfobar":false,)"
    R"("showVolume":false,"showControls":false,"showProgress":false,"showOverlay":false,)"
    R"("showSlideshow":false,"showAnnouncements":false,"allowMessages":false,"bgColor":null,)"
    R"("maxSongListLength":5,"screensaverImg":null,"overlayImg":null,"slides":null,)"
    R"("mediaMode":"local","guestAppUrl":null,"onSongEnd":{"countdown":10},"styles":null})";

// A requested song and its text.
inline kovira::RequestedSong requested_song() {
  kovira::RequestedSong s;
  s.id = uuid(kIdA);
  s.song = {uuid(kIdB), "17", "Title", "title", "Artist", std::nullopt, 200};
  s.requested_at_s = 1700000000;
  s.guest_name = "ann";
  s.guest_id = uuid(kIdB);
  s.status = kovira::RequestStatus::Accepted;
  s.updated_at_s = 1700000005;
  return s;
}

inline const std::string kRequestedSong =
    R"({"id":")" + kIdA + R"(","song":{"index":")" + kIdB +
    R"(","id":"17","title":"Title","titleNorm":"title","artist":"Artist","album":null,)"
    R"("duration":200},"requestedAtS":1700000000,"guestName":"ann","guestId":")" +
    kIdB +
    R"(","guestNote":null,"guestLastSingTimeS":0,"guestLastRequestTimeS":0,)"
    R"("status":"accepted","updatedAtS":1700000005})";

}  // namespace codec_test
