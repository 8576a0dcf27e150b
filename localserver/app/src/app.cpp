#include "kovira/app/app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "cloud_link.hpp"
#include "kovira/app/db_store.hpp"
#include "kovira/app/platform.hpp"
#include "kovira/app/signin.hpp"
#include "kovira/app/startup_info.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/http/routes.hpp"
#include "kovira/http/server.hpp"
#include "kovira/log.hpp"
#include "kovira/manager/manager.hpp"
#include "kovira/runtime/blocking.hpp"
#include "kovira/runtime/io_pool.hpp"
#include "kovira/runtime/thread_group.hpp"
#include "kovira/scanner/scanner.hpp"
#include "kovira/sockets.hpp"
#include "app_log.hpp"

namespace kovira::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kMarkerFile = "r743f8";

unsigned worker_count(const Config& config) {
  if (config.workers > 0) return static_cast<unsigned>(std::min<std::uint64_t>(config.workers, 64));
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

struct App::Parts {
  explicit Parts(unsigned workers)
      : work(asio::make_work_guard(io)),
        runners(workers, 1, [this](std::size_t) { io.run(); }),
        connection_loops(workers) {}
  ~Parts() {
    connection_loops.stop();
    work.reset();
    io.stop();
    runners.join();
  }

  Config config;
  // Stopped last: the database reads, folder listings and web requests of every
  // other part run here.
  runtime::BlockingPool blocking;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  runtime::ThreadGroup runners;
  // The clients' connections, each on one loop of its own thread from accept to
  // close: a request's reads, handler and writes wake no other thread.
  runtime::IoPool connection_loops;

  std::optional<db::DbPool> pool;
  std::shared_ptr<CloudLink> cloud;
  manager::ManagerHandle manager;
  // The server's limits, those of other machines read by its reply shares too.
  http::ServerLimits limits;
  std::shared_ptr<http::AppState> state;
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<http::Server> server;
  std::string server_address;
  bool stopped = false;
};

App::App(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
App::~App() { shutdown(); }

const Config& App::config() const { return parts_->config; }
std::shared_ptr<const http::Router> App::router() const { return parts_->router; }
std::shared_ptr<http::AppState> App::state() const { return parts_->state; }
const std::string& App::server_address() const { return parts_->server_address; }
asio::io_context& App::io() { return parts_->io; }

Expected<std::uint16_t, std::string> App::serve(asio::ip::tcp::acceptor listener) {
  if (parts_->server || parts_->stopped) return std::string("already serving");
  auto server =
      http::Server::adopt(parts_->io, std::move(listener), parts_->router, parts_->limits);
  if (!server) return server.error();
  parts_->server = *server;
  parts_->server->run_connections_on(
      [loops = &parts_->connection_loops] { return asio::any_io_executor(loops->next()); });
  parts_->server->start();
  // The browser is asked only now, so that its first request finds the listener.
  if (parts_->config.open) {
    if (auto opened = open_in_browser(parts_->server_address); !opened)
      log()->error("failed to open browser: {}", opened.error());
  }
  return parts_->server->port();
}

Expected<asio::ip::tcp::acceptor, std::string> open_listener(const asio::any_io_executor& executor,
                                                             Config& config) {
  auto endpoint = listen_socket_addr(config);
  if (!endpoint) return endpoint.error();
  asio::ip::tcp::acceptor listener(executor);
  boost::system::error_code ec;
  open_socket(listener, endpoint->protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(*endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + http::endpoint_text(*endpoint) + ": " + ec.message();
  const auto bound = listener.local_endpoint(ec);
  if (ec) return "cannot listen on " + http::endpoint_text(*endpoint) + ": " + ec.message();
  config.port = bound.port();
  return listener;
}

void App::shutdown(std::chrono::milliseconds deadline) {
  Parts& p = *parts_;
  if (p.stopped) return;
  p.stopped = true;
  const auto until = std::chrono::steady_clock::now() + deadline;
  log()->info("shutting down");
  if (p.server) p.server->stop();
  if (p.cloud) p.cloud->close();
  // The manager's loop ends with its inbox and takes the scanner with it: its
  // thread is joined once the batch it is storing has been written.
  p.manager.stop();
  // What is left on the workers (closing handshakes, the manager's last messages)
  // gets up to a second; timers of periodic tasks would otherwise hold it to the end.
  p.work.reset();
  p.connection_loops.finish();
  const auto drain = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  while ((!p.io.stopped() || !p.connection_loops.idle()) && std::chrono::steady_clock::now() < drain)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.connection_loops.stop();
  p.io.stop();
  p.runners.join();
  p.blocking.stop();
  log()->info("stopped");
}

namespace {

// The database and the install marker, and the data folder when it is the
// program's own, are the user's alone.
void make_data_folder_private(const std::string& base) {
  const PrivacyOutcome privacy = make_data_private(db::db_file_name(base), kMarkerFile);
  for (const auto& c : privacy.tightened)
    log()->warn("{} was open to other users ({:04o}); now {:04o}", c.path, c.from, c.to);
  if (privacy.left_open)
    log()->warn("the data folder {} is open to other users; the database and the marker are not",
                *privacy.left_open);
  if (privacy.shared_folder)
    log()->debug("the folder {} is not this program's own: its mode is left as it is",
                 *privacy.shared_folder);
  if (privacy.create_error) log()->debug("cannot create the database file: {}", *privacy.create_error);
}

void check_install_marker() {
  MarkerOutcome marker = ensure_install_marker(kMarkerFile);
  if (marker.existing) log()->debug("data: {}", *marker.existing);
  if (marker.write_error) log()->debug("error writing file: {}", *marker.write_error);
}

struct OpenedDatabase {
  db::DbPool pool;
  // Absent when initialisation failed; `init_error` then says why.
  std::optional<db::DbVersion> version;
  std::string init_error;
};

// Opens the database and brings its tables to this version.
Expected<OpenedDatabase, std::string> open_database(const std::string& base) {
  auto pool = db::open_db_pool(base);
  if (!pool) return "failed to open db pool: " + pool.error();
  OpenedDatabase opened{*pool, std::nullopt, {}};
  db::DbResponse r = db::run_db_request(opened.pool, db::DbRequest::Init{base});
  if (auto* info = r.get_if<db::DbResponse::DbInfo>()) {
    opened.version = info->version;
    log()->debug("init db: id: {} version: {}", info->version.id.to_string(), info->version.version);
  } else {
    opened.init_error = db::DbErrors::Other("init db failed").fmt();
    if (auto* e = r.get_if<db::DbResponse::Error>()) opened.init_error += ": " + e->text;
    log()->debug("init db: {}", opened.init_error);
  }
  return opened;
}

// The start-up information and the host's switches: stored ones where readable,
// the defaults otherwise, with this program's and this database's versions.
AppInitConfig load_start_up_information(const OpenedDatabase& db, const Config& config) {
  AppInitConfig init = default_app_init_config();
  if (auto stored = db::get_kv(db.pool, kAppInitKey)) {
    if (auto record = read_app_init_config(*stored)) init = std::move(*record);
  }
  init.app_publish_version = config.version.value_or("v0");
  if (db.version) {
    init.db_version = std::to_string(db.version->version);
    init.db_id = db.version->id;
    init.last_checkin = db.version->last_sync_id.empty()
                            ? std::nullopt
                            : std::optional<std::string>(db.version->last_sync_id);
  } else {
    log()->error("failed to init db: {}", db.init_error);
  }
  init.user_prefs = UserPrefs{};
  if (auto stored = db::get_kv(db.pool, kUserPrefsKey)) {
    if (auto prefs = read_user_prefs(*stored)) init.user_prefs = *prefs;
  }
  log()->debug("app_config: {}", app_init_config_debug(init));
  return init;
}

struct StoredUser {
  Uuid id;
  std::string token;
};

// The signed-in user of an earlier run; nil and empty when none.
StoredUser load_stored_user(const db::DbPool& pool) {
  std::optional<relay::UatResponse> stored = cloud::load_user_token(pool);
  StoredUser user;
  if (stored) {
    user.id = parse_uuid(stored->id).value_or(Uuid{});
    user.token = stored->token;
  }
  if (!stored || user.token.empty())
    log::target("kovira::manager")->warn("No user token found, THIS SHOULD BAIL HERE? if not first run");
  return user;
}

// The cloud manager behind its link; a stored token that cannot be a header value
// starts the server signed out instead of not at all. Records whether the host
// has an account.
Expected<std::shared_ptr<CloudLink>, std::string> make_cloud_link(
    App::Parts& p, const Config& config, const AppOptions& options, const StoredUser& user,
    const std::shared_ptr<manager::SharedAppInit>& app_init, const manager::InboxSender& inbox_tx) {
  const std::string api_key = config.apikey.value_or("");
  const std::string user_id_text = user.id.to_string();
  const std::string relay_url = cloud::relay_url_for(options.addresses.relay_base, user.id);
  auto checkin = [app_init] { return app_data_record(app_init->get()); };
  auto make_cloud = [&](Uuid uid, std::string tok) {
    return cloud::new_cloud_manager(p.io.get_executor(), p.blocking.handle(), api_key, *p.pool,
                                    options.addresses.api_base, relay_url, uid, std::move(tok),
                                    options.addresses.site_base, manager_cloud_sink(inbox_tx),
                                    user_id_text, checkin, options.cloud);
  };
  auto cm = make_cloud(user.id, user.token);
  bool signed_in = !user.token.empty() && !user.id.is_nil();
  if (!cm && !user.token.empty()) {
    log()->error("the stored user token is unusable ({}); starting signed out", cm.error());
    cm = make_cloud(Uuid{}, "");
    signed_in = false;
  }
  if (!cm) return cm.error();
  // The account follows the stored sign-in.
  app_init->update([signed_in](AppInitConfig& c) { c.has_account = signed_in; });
  return std::make_shared<CloudLink>(std::move(*cm));
}

// The karaoke manager on the shared loop, with the scanner it starts on demand.
Expected<manager::ManagerHandle, std::string> start_karaoke_manager(
    App::Parts& p, const Config& config, const AppOptions& options,
    std::shared_ptr<manager::SharedAppInit> app_init, const std::string& local_address,
    manager::InboxSender inbox_tx, manager::InboxReceiver inbox_rx) {
  const AppInitConfig start_up = app_init->get();
  std::string home = "/";
  if (auto h = home_dir()) {
    home = *h;
  } else {
    log::target("kovira::scanner::dirs")->error("No user home dir");
  }
  manager::ManagerSetup setup;
  setup.host_info = manager::HostInfo{std::string(kSystemName), std::string(kPathSeparator), home,
                                      start_up.app_version, start_up.app_publish_version, true};
  setup.db_pool = *p.pool;
  setup.blocking = p.blocking.handle();
  setup.app_init = std::move(app_init);
  setup.cloud = p.cloud;
  setup.local_net_address = local_address;
  setup.port = config.port;
  setup.site_base = options.addresses.site_base;
  setup.start_scanner = [pool = *p.pool](scanner::ManagerSink sink) {
    return std::make_unique<scanner::Scanner>(std::move(sink), db_insert_store(pool),
                                              recording_scan_roots(pool));
  };
  setup.manager_tx = std::move(inbox_tx);
  setup.inbound_rx = std::move(inbox_rx);
  return manager::start_manager(p.io.get_executor(), std::move(setup));
}

// The routes, with the sign-in callback that hands a new token to the cloud link.
std::shared_ptr<const http::Router> make_router(App::Parts& p, const Config& config, AppOptions& options,
                                                std::shared_ptr<manager::SharedAppInit> app_init,
                                                manager::ManagerClient client) {
  auto signin = std::make_shared<SigninContext>();
  signin->manager = std::move(client);
  signin->app_init = std::move(app_init);
  signin->db_pool = *p.pool;
  signin->site_base = options.addresses.site_base;
  signin->update_tokens = [link = p.cloud](Uuid uid, std::string tok) {
    link->update_tokens(uid, std::move(tok));
  };
  signin->http = options.cloud.http;
  signin->blocking = p.blocking.handle();
  http::RouterOptions ro;
  ro.cors.allow_any_origin = config.cors_allow_any_origin;
  ro.cors.allowed_origins = config.cors_allowed_origins;
  ro.serve_desktop = config.serve_desktop;
  ro.serve_media_local = config.serve_media_local;
  ro.signin_callback = [signin](pages::LoginCallbackQuery q, http::Request& req) {
    return server_login_callback_handler(signin, std::move(q), req);
  };
  if (options.route_adder) ro.route_adder = std::move(options.route_adder);
  if (!options.webview_host.empty()) ro.webview_host = std::move(options.webview_host);
  return http::build_router(p.state, std::move(ro));
}

}  // namespace

Expected<std::unique_ptr<App>, std::string> create_app(Config config, AppOptions options) {
  auto parts = std::make_unique<App::Parts>(worker_count(config));
  App::Parts& p = *parts;

  // Every connection is a descriptor: the whole allowance is taken, so that a crowd
  // of peers meets the per-address cap and the host's reserve, not the limit.
  if (const auto [before, after] = http::raise_descriptor_limit(); before != after)
    log()->info("open descriptor limit raised from {} to {}", before, after);
  const std::string base = config.db_path.value_or(std::string(db::kDefaultDbBaseName));
  make_data_folder_private(base);
  check_install_marker();

  auto db = open_database(base);
  if (!db) return db.error();
  p.pool = db->pool;

  // Shared: the manager changes it, the routes read a copy kept current.
  auto app_init = std::make_shared<manager::SharedAppInit>(load_start_up_information(*db, config));

  const StoredUser user = load_stored_user(*p.pool);
  const std::string local_address = local_ipv4().value_or("127.0.0.1");
  log::target("kovira::manager")
      ->debug("local_addr_p: {}:{} zqa: {}", local_address, config.port, options.addresses.site_base);
  app_init->update([id = user.id.to_string()](AppInitConfig& c) { c.user_id = id; });

  auto [inbox_tx, inbox_rx] = manager::make_inbox();
  auto cloud = make_cloud_link(p, config, options, user, app_init, inbox_tx);
  if (!cloud) return cloud.error();
  p.cloud = *cloud;

  auto manager = start_karaoke_manager(p, config, options, app_init, local_address, inbox_tx,
                                       std::move(inbox_rx));
  if (!manager) return manager.error();
  p.manager = *manager;
  manager::ManagerClient client = p.manager.client();

  p.state = std::make_shared<http::AppState>(*p.pool, p.blocking.handle(), app_init, client,
                                             p.limits.machines);
  p.state->page_heartbeat = http::kPageHeartbeat;
  // The announced address (the browser is asked once the listener is bound).
  const std::string host = config.localnet ? std::string("127.0.0.1") : config.address;
  p.server_address = "http://" + host + ":" + std::to_string(config.port) + "/";
  log()->info("starting HTTP server at {}", p.server_address);

  p.router = make_router(p, config, options, app_init, client);
  p.config = std::move(config);
  return std::make_unique<App>(std::move(parts));
}

}  // namespace kovira::app
