#pragma once
// A session's display options for its player, and the enums they and the session
// messages carry: the session's kind, the singers' order, what happens when a
// song ends and where the player's media come from.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"

namespace kovira {

// The kind of session.
enum class SessionMode : std::uint8_t {
  ByoPlayer,
  YTPlayer,
  KFPlayer,
  Std,
  StdOpen,
  Vq,
  RequestOnly,
  SlideShow,
  Disabled,
  Other,
};
KOVIRA_CODEC(SessionMode)

// The order in which the singers' songs are lined up.
enum class PlaylistMode : std::uint8_t {
  Std,
  SinceLastSang,
  Random,
  Surprise,
};
KOVIRA_CODEC(PlaylistMode)

// What the player does when a song ends: "pause", "autoplay" or {"countdown":n}.
namespace song_end {
KOVIRA_UNIT_VARIANT(Pause);
KOVIRA_UNIT_VARIANT(Autoplay);
KOVIRA_NEWTYPE_VARIANT(Countdown, std::uint32_t);
}  // namespace song_end

using OnSongEnd = std::variant<song_end::Pause, song_end::Autoplay, song_end::Countdown>;

namespace song_end {
KOVIRA_CODEC(OnSongEnd)
}  // namespace song_end

// Where the player's media come from: "local", "cloud", "cloudA", "cloudG" or
// {"remote":text}.
namespace media_mode {
KOVIRA_UNIT_VARIANT(Local);
KOVIRA_UNIT_VARIANT(Cloud);
KOVIRA_UNIT_VARIANT(CloudA);
KOVIRA_UNIT_VARIANT(CloudG);
KOVIRA_NEWTYPE_VARIANT(Remote, std::string);
}  // namespace media_mode

using MediaMode = std::variant<media_mode::Local, media_mode::Cloud, media_mode::CloudA,
                               media_mode::CloudG, media_mode::Remote>;

namespace media_mode {
KOVIRA_CODEC(MediaMode)
}  // namespace media_mode

// The player's display options of a session. The server carries them between
// the host console, the relay and the player unchanged.
struct PlayerOptions {
  std::string display_name;
  SessionMode session_mode = SessionMode::Std;
  bool show_playlist = false;
  // False when absent.
  bool show_marquee = false;
  bool show_qrcode = false;
  bool show_url = false;
  bool show_join_code = false;
  bool show_infobar = false;
  bool show_volume = false;
  bool show_controls = false;
  bool show_progress = false;
  bool show_overlay = false;
  bool show_slideshow = false;
  bool show_announcements = false;
  bool allow_messages = false;
  std::optional<std::string> bg_color;
  std::uint8_t max_song_list_length = 0;
  std::optional<std::string> screensaver_img;
  std::optional<std::string> overlay_img;
  std::optional<std::vector<std::string>> slides;
  MediaMode media_mode = media_mode::Local{};
  std::optional<std::string> guest_app_url;
  OnSongEnd on_song_end = song_end::Pause{};
  std::optional<std::string> styles;
  bool operator==(const PlayerOptions&) const = default;
};
KOVIRA_CODEC(PlayerOptions)

}  // namespace kovira
