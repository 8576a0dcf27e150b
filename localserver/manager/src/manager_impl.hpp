#pragma once
// The manager's state and its operations. Everything here runs on the manager's
// own task, one inbox message at a time; nothing else touches this state. The task
// may go on on the thread of the connection whose request woke it (the inbox's
// hand_over) for that request, never on two threads at once (Debug builds check it,
// `guard_`): its completions still come to its executor, and what waits in the inbox
// after that request is taken there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovira/db/executor.hpp"
#include "kovira/db/request.hpp"
#include "kovira/manager/manager.hpp"
#include "kovira/pages/response_action.hpp"
#include "kovira/runtime/task_guard.hpp"
#include "notice_board.hpp"
#include "outbox.hpp"
#include "replies.hpp"

namespace kovira::manager::detail {

namespace asio = boost::asio;

// One connected session.
struct WsSession {
  std::string name;
  std::shared_ptr<Outbox> outbox;
  Uuid session_id;
  Uuid user_id;
  std::uint64_t connected_at_ms = 0;
  UserType role = UserType::Admin;
};

namespace rq = pages::request_action;

// One end per song goes to the relay. A player page whose link dropped cannot tell
// whether its song's end reached the server, so it sends the end again once it is
// back; the relay may take every end as the word to move on. What the page plays is
// what the relay's player replies make current, and they pass through here: an end is
// passed on when it names the entry the relay last made current (or when none has been
// named yet) and that entry's end has not gone already.
class SongEnds {
 public:
  // A player reply of the relay, as the pages take it.
  void saw(const protocol::PlayerResponseActions& reply);
  // Whether the end of `entry` (the page's text: an entry's id, or "0" for none) is
  // to go to the relay.
  bool wanted(std::string_view entry) const;
  // The end of `entry` has gone to the relay.
  void passed(std::string_view entry);

 private:
  // An entry as an end names it: its id, none for "0" or any text that is no id.
  using Entry = std::optional<Uuid>;
  static Entry entry_of(std::string_view text);
  // What the relay last made current; unknown before its first reply that says.
  std::optional<Entry> current_;
  // The entry whose end has gone, while it may still be current.
  std::optional<Entry> ended_;
};

// The requests that are one database request carrying the request's payload unchanged:
// DbQuery<A>::type is that database request.
template <class A>
struct DbQuery {};
template <> struct DbQuery<rq::GetSongById> { using type = db::DbRequest::GetSongById; };
template <> struct DbQuery<rq::GetSongByHash> { using type = db::DbRequest::GetSongByHash; };
template <> struct DbQuery<rq::GetSongsByName> { using type = db::DbRequest::GetSongsByName; };
template <> struct DbQuery<rq::GetAllSongsByArtistName> {
  using type = db::DbRequest::GetAllSongsByArtistName;
};
template <> struct DbQuery<rq::GetAllSongsByArtistId> {
  using type = db::DbRequest::GetAllSongsByArtistId;
};
template <> struct DbQuery<rq::GetAllSongs> { using type = db::DbRequest::GetAllSongs; };
template <> struct DbQuery<rq::GetAllSongsOrderByArtist> {
  using type = db::DbRequest::GetAllSongsOrderByArtist;
};
template <> struct DbQuery<rq::GetAllSongsOrderByTitle> {
  using type = db::DbRequest::GetAllSongsOrderByTitle;
};
template <> struct DbQuery<rq::GetSonglists> { using type = db::DbRequest::GetAllSonglists; };
template <> struct DbQuery<rq::GetSonglistById> { using type = db::DbRequest::GetSonglistById; };
template <> struct DbQuery<rq::InsertSonglist> { using type = db::DbRequest::InsertSonglist; };
template <> struct DbQuery<rq::UpdateSonglist> { using type = db::DbRequest::UpdateSonglist; };
template <> struct DbQuery<rq::UpdateSong> { using type = db::DbRequest::UpdateSong; };
template <> struct DbQuery<rq::UpdateSongs> { using type = db::DbRequest::UpdateSongs; };
template <> struct DbQuery<rq::UpdateStoredSong> { using type = db::DbRequest::UpdateStoredSong; };
template <> struct DbQuery<rq::UpdateStoredSongs> {
  using type = db::DbRequest::UpdateStoredSongs;
};
template <class A>
concept PlainQuery = requires { typename DbQuery<A>::type; };

// The denial text when `role` (none: no session) may not make a request of `cls`.
std::optional<std::string_view> check_permission(pages::RequestClass cls,
                                                 std::optional<UserType> role);

// The page of a folder listing that a request asks for.
pages::DirListing list_dir_page(const std::optional<Pagenation>& page, const std::string& path,
                                   const std::string& home_dir);

class SharedListings;

class Manager {
 public:
  Manager(asio::any_io_executor ex, ManagerSetup setup);
  asio::awaitable<void> run(InboxReceiver rx);

  // Reply routing.
  std::shared_ptr<Outbox> session_sender(const Envelope& env) const;
  void send_response(const Envelope& env, ResponseAction action);
  void send_admin_msg(const ResponseAction& action, std::optional<Uuid> skip = std::nullopt);
  // Puts up a notice to every host console on the notice board.
  void post_notice(const ResponseAction& action);

 private:
  asio::awaitable<void> on_message(ManagerMessage& m);
  // Whether this thread is one of the executor's own (not a connection's that handed
  // a request over).
  bool on_own_threads() const;
  asio::awaitable<void> handle(WsRxMessage msg);
  void on_connect(Connect c);
  void on_disconnected(const Uuid& id, std::optional<std::uint64_t> entry);

  // Carries out one admitted request: one overload per request, placed by concern.
  template <class A>
  asio::awaitable<void> carry_out(Envelope& env, A& request);
  // dispatch.cpp: the connection's bookkeeping, the plain queries, what only logs.
  void act(const Envelope& env, const rq::Join& a);
  void act(const Envelope& env, const rq::Disconnect& a);
  void act(const Envelope& env, const rq::Ack& a);
  template <PlainQuery A>
  void act(const Envelope& env, A& a);
  void act(const Envelope& env, const rq::GetAllSongsDirect& a);
  void act(const Envelope& env, const rq::GenerateBackupFile& a);
  void act(const Envelope& env, const rq::ParseBackFile& a);
  void act(const Envelope& env, const rq::ParseCsv& a);
  // cloud_control.cpp.
  asio::awaitable<void> act(const Envelope& env, const rq::CloudConnect& a);
  asio::awaitable<void> act(const Envelope& env, const rq::SetShouldConnectCloud& a);
  asio::awaitable<void> act(const Envelope& env, const rq::Sync& a);
  void act(const Envelope& env, const rq::ClearCloudSongs& a);
  asio::awaitable<void> act(const Envelope& env, const rq::CloudAction& a);
  // operations.cpp: settings, folders and scans, sign-in.
  void act(const Envelope& env, const rq::GetStartDump& a);
  asio::awaitable<void> act(const Envelope& env, const rq::UpdateUserPrefs& a);
  asio::awaitable<void> act(const Envelope& env, const rq::UpdateLocalPasscode& a);
  asio::awaitable<void> act(const Envelope& env, const rq::ClearAppToken& a);
  asio::awaitable<void> act(const Envelope& env, const rq::ClearLibrary& a);
  void act(const Envelope& env, const rq::GetLocalAddress& a);
  void act(const Envelope& env, const rq::GetHomeDir& a);
  void act(const Envelope& env, const rq::GetDirInfo& a);
  void act(const Envelope& env, rq::ListDir& a);
  asio::awaitable<void> act(const Envelope& env, const rq::GetLetterDrives& a);
  void act(const Envelope& env, rq::ScanDir& a);
  void act(const Envelope& env, const rq::GetScansUpdate& a);
  void act(const Envelope& env, rq::CancelScanDir& a);
  void act(const Envelope& env, rq::ClearScanDir& a);
  void act(const Envelope& env, const rq::GetLoginCbUrl& a);

  // Cloud.
  asio::awaitable<void> on_cloud(CloudUpdateMessage msg);
  asio::awaitable<void> on_relay_frame(cloud_update::CloudConnectMsg msg);
  asio::awaitable<CloudResult<>> cloud_connect();
  void drop_relay();
  void disconnect_cloud();
  void schedule_reconnect(std::chrono::seconds delay);
  void reconnect_failed_again();
  void end_reconnect(const CloudError& e);
  asio::awaitable<void> on_reconnect_tick(std::uint64_t generation);
  pages::CloudConnectionStatus status(bool connected, bool waiting, bool flag) const;

  // Operations.
  void query_and_send(db::DbRequest request, const Envelope& env);
  void list_dir(std::string path, const Envelope& env, std::shared_ptr<Outbox> out);
  std::optional<scanner::CommandSender> scanner_handle(const Envelope& env);
  void forward_scan_command(scanner::ScannerCommand cmd, const Envelope& env);
  asio::awaitable<void> handle_sum(scanner::ScanUpdateMessage msg);
  pages::StartUpDump start_up_dump() const;
  asio::awaitable<void> update_user_prefs(const Envelope& env, const UserPrefsUpdate& u);
  asio::awaitable<void> update_local_passcode(const std::string& code);
  asio::awaitable<void> clear_app_token();
  asio::awaitable<void> signed_in(const Uuid& user_id);
  asio::awaitable<void> first_scan_complete();
  asio::awaitable<bool> store_app_init(std::string text);
  asio::awaitable<void> clear_library(const Envelope& env);
  std::string login_cb_url(const std::vector<std::pair<std::string, std::string>>& extra,
                           const std::optional<std::string>& host);
  std::string online_account_url() const;
  bool consume_signin_state(const std::string& wsid, const std::string& state);

  // Runs `f` on the blocking pool and awaits its result.
  template <class F>
  auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>>;
  // As blocking(), for `f` that writes to the database: on the pool's thread for
  // writes, behind the writes before it.
  template <class F>
  auto writing(F f) -> asio::awaitable<std::invoke_result_t<F&>>;

  asio::any_io_executor ex_;
  // Taken where the sessions are read or changed, which every request and reply passes.
  mutable runtime::TaskGuard guard_{"the manager's task"};
  ManagerSetup setup_;
  std::shared_ptr<CloudPort> cloud_;
  std::map<Uuid, WsSession> sessions_;
  std::uint64_t next_entry_ = 0;
  // The texts of the whole-library listings, shared by every session that asks.
  std::shared_ptr<SharedListings> shared_listings_;
  // The notices to every host console, which their writers take when they are free.
  std::shared_ptr<NoticeBoard> notices_ = std::make_shared<NoticeBoard>();

  // The relay connection the manager regards as current (present: connected).
  std::optional<std::uint64_t> relay_;
  // The tag of the most recently started relay connection.
  std::uint64_t latest_relay_ = 0;
  // The latest connection whose end has been reported. Its join reply and its
  // failure report can still come after the end (the end report does not queue
  // behind them); they change nothing then.
  std::optional<std::uint64_t> closed_relay_;
  std::uint64_t cloud_connect_count_ = 0;
  SongEnds song_ends_;
  bool should_reconnect_cloud_ = true;
  bool sync_in_progress_ = false;
  // The reconnect loop: running, its failures since the last join, its timer's generation.
  bool reconnecting_ = false;
  std::uint64_t reconnect_failures_ = 0;
  std::uint64_t reconnect_generation_ = 0;
  std::chrono::steady_clock::time_point reconnect_started_{};
  // The connection whose failure the loop has counted: a failed session reports
  // itself twice (JOIN_KVR_ERROR and CONNECTION_CLOSED), in either order.
  std::uint64_t counted_failure_ = 0;

  std::unique_ptr<scanner::Scanner> scanner_;
  std::optional<scanner::CommandSender> scanner_tx_;

  // The sign-in state last handed out: single use, bound to its callback id.
  struct SigninState {
    std::string nonce;
    std::string callback_id;
    std::chrono::steady_clock::time_point issued;
  };
  std::optional<SigninState> signin_state_;
};

}  // namespace kovira::manager::detail

#include "kovira/runtime/blocking.hpp"

namespace kovira::manager::detail {

template <class F>
auto Manager::blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return runtime::spawn_blocking(*setup_.blocking, std::move(f));
}

template <class F>
auto Manager::writing(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return runtime::spawn_blocking(setup_.blocking->writes(), std::move(f));
}

}  // namespace kovira::manager::detail
