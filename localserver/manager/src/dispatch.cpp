// The permission gate and the dispatch of each request to its operation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"
#include "kovira/scanner/walk.hpp"
#include "manager_impl.hpp"

namespace kovira::manager::detail {

namespace ra = pages::response_action;
namespace rq = request_action;
using pages::RequestActionTag;

namespace {
const std::shared_ptr<spdlog::logger>& action_log() {
  static const auto l = log::target("kovira::manager::response_action_message");
  return l;
}

template <class T, class V>
constexpr bool is = std::is_same_v<T, V>;
}  // namespace

RequestClass request_class(RequestActionTag tag) {
  switch (tag) {
    case RequestActionTag::Join:
    case RequestActionTag::Disconnect:
    case RequestActionTag::Ack:
    case RequestActionTag::GetSongById:
    case RequestActionTag::GetSongByHash:
    case RequestActionTag::GetSongsByName:
    case RequestActionTag::GetAllSongsByArtistName:
    case RequestActionTag::GetAllSongsByArtistId:
    case RequestActionTag::GetAllSongs:
    case RequestActionTag::GetAllSongsOrderByArtist:
    case RequestActionTag::GetAllSongsOrderByTitle:
    case RequestActionTag::GetAllSongsDirect:
    case RequestActionTag::GetSonglists:
    case RequestActionTag::GetSonglistById:
      return RequestClass::open;
    case RequestActionTag::CloudConnect:
    case RequestActionTag::SetShouldConnectCloud:
    case RequestActionTag::Sync:
    case RequestActionTag::ClearCloudSongs:
    case RequestActionTag::ParseCsv:
    case RequestActionTag::CloudAction:
      return RequestClass::cloud;
    default:
      // Everything else, the sign-in address (it hands out the sign-in state) included.
      return RequestClass::admin;
  }
}

std::optional<std::string_view> check_permission(RequestClass cls, std::optional<UserType> role) {
  if (cls == RequestClass::open || role == UserType::Admin) return std::nullopt;
  if (cls == RequestClass::admin) return "Please login as admin";
  return "This feature is not active";
}

asio::awaitable<void> Manager::handle(WsRxMessage msg) {
  Envelope env{std::move(msg.page), msg.session_id, std::move(msg.cmi),
               msg.cst,             msg.received_us, msg.seq};
  if (action_log()->should_log(spdlog::level::debug))
    action_log()->debug("KaraokeManager handle cmi: {}", log::escaped(env.cmi.value_or("-")));
  std::optional<UserType> role;
  if (auto it = sessions_.find(env.session_id); it != sessions_.end()) role = it->second.role;
  static const auto messages_log = log::target("kovira::messages");
  // The start-up information is copied only for lines that are written.
  if (messages_log->should_log(spdlog::level::debug)) {
    const AppInitConfig cfg = setup_.app_init->get();
    if (cfg.is_first_run) messages_log->debug("first run, allow setup");
    if (cfg.needs_onboarding) messages_log->debug("needs onboarding, allow setup");
  }
  if (auto denial = check_permission(request_class(request_tag(msg.action)), role)) {
    action_log()->warn("No permission for action: {}", request_debug_text(msg.action));
    send_response(env, ra::FeatureNotEnabled{std::string(*denial)});
    co_return;
  }
  co_await std::visit([&](auto& a) { return act(env, a); }, msg.action);
}

template <class A>
asio::awaitable<void> Manager::act(Envelope& env, A& a) {
  const std::string sid = env.session_id.to_string();
  if constexpr (is<A, rq::Join>) {
    action_log()->debug("KaraokeManager handle: Join {}: {}", sid, codec::debug(a.value));
    action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
  } else if constexpr (is<A, rq::Disconnect>) {
    action_log()->debug("KaraokeManager handle: Disconnect {}: {}", sid, codec::debug(a.value));
    action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
  } else if constexpr (is<A, rq::Ack>) {
    action_log()->debug("KaraokeManager handle: Ack MID {} {}", a.value, sid);
  } else if constexpr (is<A, rq::CloudConnect>) {
    action_log()->debug("KaraokeManager handle: CloudConnect {}: {}", sid, codec::debug(a.value));
    CloudResult<> r = co_await cloud_connect();
    if (r.index() == 0) {
      action_log()->debug("Cloud connect success");
      send_admin_msg(ra::CloudConnectionStatus{status(true, true, should_reconnect_cloud_)});
      send_response(env, ra::FlashMessage{{pages::FlashStatus::Info, "Connected to Cloud", true}});
    } else {
      action_log()->error("Cloud connect error: {}", cloud_error_debug(std::get<1>(r)));
      send_admin_msg(ra::CloudConnectionStatus{status(false, true, should_reconnect_cloud_)});
      send_response(env,
                    ra::FlashMessage{{pages::FlashStatus::Error, "Cloud connect error", true}});
      disconnect_cloud();
    }
  } else if constexpr (is<A, rq::SetShouldConnectCloud>) {
    action_log()->debug("KaraokeManager handle: SetShouldConnectCloud {}: {}", sid, a.value);
    const bool v = a.value;
    if (v == should_reconnect_cloud_) co_return;
    should_reconnect_cloud_ = v;
    if (relay_) {
      send_admin_msg(ra::CloudConnectionStatus{status(true, false, v)});
    } else {
      CloudResult<> r = co_await cloud_connect();
      if (r.index() == 0) {
        action_log()->debug("Cloud connect success");
        send_admin_msg(ra::CloudConnectionStatus{status(true, false, v)});
      } else {
        action_log()->error("Cloud connect error: {}", cloud_error_debug(std::get<1>(r)));
        send_admin_msg(ra::CloudConnectionStatus{status(false, true, v)});
      }
    }
    action_log()->debug("KaraokeManager handle: Umimp by  {}", sid);
  } else if constexpr (is<A, rq::Sync>) {
    action_log()->debug("KaraokeManager handle: Sync {}", sid);
    if (sync_in_progress_) {
      send_response(env, ra::FlashMessage{{pages::FlashStatus::Info,
                                           "Cloud sync already in progress", true}});
      co_return;
    }
    sync_in_progress_ = true;
    CloudResult<> r = co_await cloud_->start_sync();
    if (r.index() == 0) {
      send_response(env, ra::SyncStarted{});
    } else {
      sync_in_progress_ = false;
      const bool no_user = std::holds_alternative<cloud_error::NoToken>(std::get<1>(r));
      send_response(env, ra::SyncFailed{no_user ? "No user" : "Unknown error"});
    }
  } else if constexpr (is<A, rq::GetStartDump>) {
    action_log()->debug("KaraokeManager handle: GetStartDump {}", sid);
    send_response(env, ra::StartUpDump{start_up_dump()});
  } else if constexpr (is<A, rq::UpdateUserPrefs>) {
    action_log()->warn("UpdateUserPrefs  {}", codec::debug(a.value));
    co_await update_user_prefs(env, a.value);
  } else if constexpr (is<A, rq::UpdateLocalPasscode>) {
    action_log()->debug("KaraokeManager handle: UpdateLocalPasscode {}", sid);
    co_await update_local_passcode(a.value);
  } else if constexpr (is<A, rq::GetLoginCbUrl>) {
    action_log()->debug("KaraokeManager handle: GetLoginCbUrl {}", sid);
    send_response(env, ra::LoginCbUrl{login_cb_url({}, std::nullopt)});
  } else if constexpr (is<A, rq::ClearAppToken>) {
    action_log()->debug("KaraokeManager handle: ClearAppToken {}", sid);
    action_log()->warn("Clearing app token");
    co_await clear_app_token();
  } else if constexpr (is<A, rq::ClearCloudSongs>) {
    action_log()->debug("KaraokeManager handle: ClearCloudSongs {}", sid);
    cloud_->clear_cloud_songs();
  } else if constexpr (is<A, rq::ClearLibrary>) {
    action_log()->debug("KaraokeManager handle: ClearLibrary {}", sid);
    action_log()->warn("Clearing library");
    co_await clear_library(env);
  } else if constexpr (is<A, rq::GetLocalAddress>) {
    send_response(env, ra::LocalNetAddress{setup_.local_net_address});
  } else if constexpr (is<A, rq::GetHomeDir>) {
    action_log()->debug("KaraokeManager handle: GetHomeDir {}", sid);
    send_response(env, ra::HomeDir{setup_.host_info.home_dir});
  } else if constexpr (is<A, rq::GetDirInfo>) {
    action_log()->debug("KaraokeManager handle: GetDirInfo {}", sid);
    // The platform's own name: the console splits paths by it.
    send_response(env, ra::DirInfo{{setup_.host_info.os, setup_.host_info.file_separator,
                                    setup_.host_info.home_dir}});
  } else if constexpr (is<A, rq::ListDir>) {
    auto out = session_sender(env);
    if (!out) {
      action_log()->warn("No ws session for {} {}", sid, env.seq);
      co_return;
    }
    list_dir(std::move(a.value), env, std::move(out));
  } else if constexpr (is<A, rq::GetLetterDrives>) {
    action_log()->debug("KaraokeManager handle: GetLetterDrives {}", sid);
    auto drives = co_await blocking([] { return scanner::list_letter_drives(); });
    send_response(env, ra::DirList{{std::move(drives), "__DRIVES__", std::nullopt}});
  } else if constexpr (is<A, rq::ScanDir>) {
    action_log()->debug("KaraokeManager handle Scan: {} wsid: {}", codec::debug(a.value.path), sid);
    forward_scan_command(scanner::command::ScanDir{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GetScansUpdate>) {
    action_log()->debug("KaraokeManager handle GetScansUpdate wsid: {}", sid);
    forward_scan_command(scanner::command::GetScansUpdate{}, env);
  } else if constexpr (is<A, rq::CancelScanDir>) {
    action_log()->debug("KaraokeManager handle CancelScan: {} wsid: {}", codec::debug(a.value), sid);
    forward_scan_command(scanner::command::CancelScanDir{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::ClearScanDir>) {
    action_log()->debug("KaraokeManager handle ClearScan: {} wsid: {}", codec::debug(a.value), sid);
    forward_scan_command(scanner::command::ClearScanDir{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GetSongById>) {
    query_and_send(db::DbRequest::GetSongById{a.value}, env);
  } else if constexpr (is<A, rq::GetSongByHash>) {
    query_and_send(db::DbRequest::GetSongByHash{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GetSongsByName>) {
    query_and_send(db::DbRequest::GetSongsByName{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GetAllSongsByArtistName>) {
    query_and_send(db::DbRequest::GetAllSongsByArtistName{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GetAllSongsByArtistId>) {
    query_and_send(db::DbRequest::GetAllSongsByArtistId{a.value}, env);
  } else if constexpr (is<A, rq::GetAllSongs>) {
    query_and_send(db::DbRequest::GetAllSongs{}, env);
  } else if constexpr (is<A, rq::GetAllSongsOrderByArtist>) {
    query_and_send(db::DbRequest::GetAllSongsOrderByArtist{}, env);
  } else if constexpr (is<A, rq::GetAllSongsOrderByTitle>) {
    query_and_send(db::DbRequest::GetAllSongsOrderByTitle{}, env);
  } else if constexpr (is<A, rq::GetAllSongsDirect>) {
    action_log()->debug("KaraokeManager handle: GetAllSongsDirect {} UNIMP {}", sid,
                 codec::debug(a.value));
  } else if constexpr (is<A, rq::GetSonglists>) {
    action_log()->debug("KaraokeManager handle: GetSonglists {}", sid);
    query_and_send(db::DbRequest::GetAllSonglists{}, env);
  } else if constexpr (is<A, rq::GetSonglistById>) {
    action_log()->debug("KaraokeManager handle: GetSonglistById {} by {}", a.value, sid);
    query_and_send(db::DbRequest::GetSonglistById{a.value}, env);
  } else if constexpr (is<A, rq::InsertSonglist>) {
    action_log()->debug("KaraokeManager handle: InsertSonglist {} by {}", codec::debug(a.value), sid);
    query_and_send(db::DbRequest::InsertSonglist{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::UpdateSonglist>) {
    action_log()->debug("KaraokeManager handle: UpdateSonglist {} by {}", codec::debug(a.value), sid);
    if (!a.value.id) action_log()->error("KaraokeManager handle: UpdateSonglist no id");
    query_and_send(db::DbRequest::UpdateSonglist{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::GenerateBackupFile>) {
    action_log()->debug("KaraokeManager handle: GenerateBackupFile {} UNIMP", sid);
  } else if constexpr (is<A, rq::ParseBackFile>) {
    action_log()->debug("KaraokeManager handle: ParseBackFile {} UNIMP {}", sid, codec::debug(a.value));
  } else if constexpr (is<A, rq::ParseCsv>) {
    action_log()->debug("KaraokeManager handle ParseCsv: {} wsid: {}", codec::debug(a.value), sid);
    action_log()->warn("UNIMP! ParseCsv: {} wsid: {}", codec::debug(a.value), sid);
  } else if constexpr (is<A, rq::UpdateSong>) {
    action_log()->debug("KaraokeManager handle: UpdateSong {} by  {}", codec::debug(a.value), sid);
    query_and_send(db::DbRequest::UpdateSong{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::UpdateSongs>) {
    action_log()->debug("KaraokeManager handle: UpdateSongs {} by  {}", a.value.size(), sid);
    query_and_send(db::DbRequest::UpdateSongs{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::UpdateStoredSong>) {
    action_log()->debug("KaraokeManager handle: UpdateSong {} by  {}", codec::debug(a.value), sid);
    query_and_send(db::DbRequest::UpdateStoredSong{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::UpdateStoredSongs>) {
    action_log()->debug("KaraokeManager handle: UpdateSongs {} by  {}", a.value.size(), sid);
    query_and_send(db::DbRequest::UpdateStoredSongs{std::move(a.value)}, env);
  } else if constexpr (is<A, rq::CloudAction>) {
    action_log()->debug("KaraokeManager handle: CloudAction {} {}", sid, codec::debug(a.value));
    CloudResult<> r = cloud_->send(a.value);
    if (r.index() == 0) co_return;
    const CloudError e = std::get<1>(r);
    action_log()->warn("CloudAction send failed: {}", cloud_error_debug(e));
    if (!std::holds_alternative<cloud_error::NotConnected>(e)) co_return;
    action_log()->debug("cloud not connected, trying to connect");
    CloudResult<> c = co_await cloud_connect();
    if (c.index() != 0) {
      action_log()->error("Cloud connect error [RETRY {}]: {}", cloud_connect_count_,
                   cloud_error_text(std::get<1>(c)));
      co_return;
    }
    CloudResult<> again = cloud_->send(a.value);
    if (again.index() == 0) {
      action_log()->info("CloudAction retry success");
    } else {
      action_log()->warn("CloudAction retry failed: {}", cloud_error_debug(std::get<1>(again)));
    }
  } else {
    static_assert(sizeof(A) == 0, "every request has its row");
  }
  co_return;
}

}  // namespace kovira::manager::detail
