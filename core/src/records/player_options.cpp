/*
 * Describes the player's options to the codec, together with the session, playlist, song-end and
 * media modes they draw on. The plain enums are unit enums, while OnSongEnd and MediaMode use
 * external tags.
 */
#include "kovira/records/player_options.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_UNIT_ENUM(SessionMode, unit(TagCase::camel), ByoPlayer, YTPlayer, KFPlayer, Std, StdOpen, Vq,
                 RequestOnly, SlideShow, Disabled, Other)

KOVIRA_UNIT_ENUM(PlaylistMode, unit(TagCase::camel), Std, SinceLastSang, Random, Surprise)

// Neither enum takes a variant's position in place of its tag.
namespace song_end {
// Positions are refused here, so only the tag selects a variant.
KOVIRA_ENUM(OnSongEnd, external(TagCase::camel).int_tags(IntTags::never), Pause, Autoplay,
            Countdown)
}  // namespace song_end

namespace media_mode {
KOVIRA_ENUM(MediaMode, external(TagCase::camel).int_tags(IntTags::never), Local, Cloud, CloudA,
            CloudG, Remote)
}  // namespace media_mode

// show_marquee is the one member given the defaulted option. A new option must be added to this
// list to be described to the codec.
KOVIRA_RECORD(PlayerOptions, camel_case().defaulted(&PlayerOptions::show_marquee), display_name,
              session_mode, show_playlist, show_marquee, show_qrcode, show_url, show_join_code,
              show_infobar, show_volume, show_controls, show_progress, show_overlay, show_slideshow,
              show_announcements, allow_messages, bg_color, max_song_list_length, screensaver_img,
              overlay_img, slides, media_mode, guest_app_url, on_song_end, styles)

}  // namespace kovira
