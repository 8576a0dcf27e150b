// The pages' control of the cloud side: the relay connection, the library sync and
// the session commands forwarded to the relay.
#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"
#include "manager_impl.hpp"
#include "manager_log.hpp"

namespace kovira::manager::detail {

namespace ra = pages::response_action;

// Asks for a new connection whatever the state, since cloud_connect lets a second one through with
// a warning. Success is reported as connected but still waiting, because the relay has yet to
// confirm the join; on_relay_frame clears the waiting flag when JoinedKvr arrives. The status goes
// to every admin page, the flash message only to the page that asked.
asio::awaitable<void> Manager::act(const Envelope& env, const rq::CloudConnect& a) {
  action_log()->debug("KaraokeManager handle: CloudConnect {}: {}", env.session_id.to_string(),
                      codec::debug(a.value));
  CloudResult<> r = co_await cloud_connect();
  if (r) {
    action_log()->debug("Cloud connect success");
    send_admin_msg(ra::CloudConnectionStatus{status(true, true, should_reconnect_cloud_)});
    send_response(env, ra::FlashMessage{{pages::FlashStatus::Info, "Connected to Cloud", true}});
  } else {
    action_log()->error("Cloud connect error: {}", r.error().debug());
    send_admin_msg(ra::CloudConnectionStatus{status(false, true, should_reconnect_cloud_)});
    send_response(env, ra::FlashMessage{{pages::FlashStatus::Error, "Cloud connect error", true}});
    // A failed cloud_connect leaves relay_ as it was, so an earlier connection may still be
    // recorded there. This lets it go, in line with the disconnected status just sent.
    disconnect_cloud();
  }
}

asio::awaitable<void> Manager::act(const Envelope& env, const rq::SetShouldConnectCloud& a) {
  const std::string sid = env.session_id.to_string();
  action_log()->debug("KaraokeManager handle: SetShouldConnectCloud {}: {}", sid, a.value);
  const bool v = a.value;
  // Setting the value it already has does nothing at all: no connect attempt and no status message
  // to the pages.
  if (v == should_reconnect_cloud_) co_return;
  should_reconnect_cloud_ = v;
  if (relay_) {
    send_admin_msg(ra::CloudConnectionStatus{status(true, false, v)});
  } else {
    CloudResult<> r = co_await cloud_connect();
    if (r) {
      action_log()->debug("Cloud connect success");
      send_admin_msg(ra::CloudConnectionStatus{status(true, false, v)});
    } else {
      action_log()->error("Cloud connect error: {}", r.error().debug());
      send_admin_msg(ra::CloudConnectionStatus{status(false, true, v)});
    }
  }
  action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
}

// The flag stays set after a successful start, until on_cloud receives SyncComplete or SyncError.
// A second request in between gets the notice instead of starting another sync.
asio::awaitable<void> Manager::act(const Envelope& env, const rq::Sync&) {
  action_log()->debug("KaraokeManager handle: Sync {}", env.session_id.to_string());
  if (sync_in_progress_) {
    send_response(
        env, ra::FlashMessage{{pages::FlashStatus::Info, "Cloud sync already in progress", true}});
    co_return;
  }
  // Set before the await, so the flag already stands while the cloud side is starting.
  sync_in_progress_ = true;
  CloudResult<> r = co_await cloud_->start_sync();
  if (r) {
    send_response(env, ra::SyncStarted{});
  } else {
    // A start that failed has to clear the flag here, or later requests would be told that a sync
    // is in progress.
    sync_in_progress_ = false;
    const bool no_user = r.error().kind() == CloudError::Kind::NoToken;
    send_response(env, ra::SyncFailed{no_user ? "No user" : "Unknown error"});
  }
}

void Manager::act(const Envelope& env, const rq::ClearCloudSongs&) {
  action_log()->debug("KaraokeManager handle: ClearCloudSongs {}", env.session_id.to_string());
  cloud_->clear_cloud_songs();
}

// Entries are compared as parsed ids, not as the text the page sent.
SongEnds::Entry SongEnds::entry_of(std::string_view text) { return parse_uuid(text); }

// Follows the relay's replies to learn which entry is current. Replies of other kinds, and a join
// without both ids, leave the state untouched.
void SongEnds::saw(const protocol::PlayerResponseActions& reply) {
  namespace pr = protocol::player_reply;
  std::optional<RequestedSong> current;
  if (const auto* j = std::get_if<pr::Joined>(&reply)) {
    // The pages take a join only with both of these.
    if (!j->value.session_id || !j->value.player_id) return;
    current = j->value.current_song;
  } else if (const auto* u = std::get_if<pr::UpdateState>(&reply)) {
    current = u->value.current_song;
  } else if (const auto* p = std::get_if<pr::UpdatePlaylistSongs>(&reply)) {
    current = p->value.current_song;
  } else {
    return;
  }
  // An empty entry means that the relay reported no current song. That differs from current_ being
  // unset, which means that no usable reply has been seen yet.
  const Entry now = current ? Entry(current->id) : std::nullopt;
  current_ = now;
  // The mark of the ended entry lasts while that entry is still reported as current. With A ended,
  // a reply naming A keeps the mark; one naming B, or no song, drops it, so that A can end again
  // if it comes back.
  if (ended_ && *ended_ != now) ended_.reset();
}

// Decides whether an end report is worth sending. With A current, an end of B is refused and the
// first end of A passes; after passed(A), a second end of A is refused until a reply shows
// something else as current. Before the first usable reply, just the ended mark counts.
bool SongEnds::wanted(std::string_view entry) const {
  const Entry e = entry_of(entry);
  if (current_ && *current_ != e) return false;
  return !(ended_ && *ended_ == e);
}

void SongEnds::passed(std::string_view entry) { ended_ = entry_of(entry); }

asio::awaitable<void> Manager::act(const Envelope& env, const rq::CloudAction& a) {
  action_log()->debug("KaraokeManager handle: CloudAction {} {}", env.session_id.to_string(),
                      codec::debug(a.value));
  // Points into the request, which handle keeps alive in its own frame across the awaits below. It
  // stays null for actions that are not song ends.
  const protocol::player::OnSongEnd* end = nullptr;
  if (const auto* player = std::get_if<protocol::actions::Player>(&a.value.msg))
    end = std::get_if<protocol::player::OnSongEnd>(&player->value);
  if (end && !song_ends_.wanted(end->value)) {
    action_log()->info("the end of {}, which has ended or is no longer current, is not sent again",
                       log::escaped(end->value));
    co_return;
  }
  CloudResult<> r = cloud_->send(a.value);
  if (r) {
    // Marked only after the send was accepted; a failed send leaves the entry unmarked, so the
    // page can report the end again.
    if (end) song_ends_.passed(end->value);
    co_return;
  }
  const CloudError e = r.error();
  action_log()->warn("CloudAction send failed: {}", e.debug());
  // A missing connection is the one failure that leads to a connect and a single second send.
  // Other errors are logged and the action is dropped without a reply to the page.
  if (e.kind() != CloudError::Kind::NotConnected) co_return;
  action_log()->debug("cloud not connected, trying to connect");
  CloudResult<> c = co_await cloud_connect();
  if (!c) {
    action_log()->error("Cloud connect error [RETRY {}]: {}", cloud_connect_count_,
                        c.error().fmt());
    co_return;
  }
  CloudResult<> again = cloud_->send(a.value);
  if (again) {
    if (end) song_ends_.passed(end->value);
    action_log()->info("CloudAction retry success");
  } else {
    action_log()->warn("CloudAction retry failed: {}", again.error().debug());
  }
}

}  // namespace kovira::manager::detail
