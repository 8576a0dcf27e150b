#pragma once
// The stand-in cloud over real TLS on loopback, a song database in a temporary
// folder and a cloud manager whose reports land in a channel the test reads.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kovira/cloud/cloud_manager.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/log.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"
#include "../../db/tests/db_fixture.hpp"

namespace kovira::cloud::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stand_in::Reply;
using stand_in::StandInCloud;

inline const Uuid kUser = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
inline const std::string kAccessToken = "access-secret-1";

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("kovira-cloud-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string sub(const std::string& name) const {
    fs::create_directories(path_ / name);
    return file(name);
  }

 private:
  fs::path path_;
};

// Short periods, so that silence and check-ins take milliseconds.
inline CloudOptions short_options() {
  CloudOptions o;
  o.relay.connect_timeout = 2s;
  o.relay.handshake_timeout = 2s;
  o.relay.ping_interval = 200ms;
  // Long enough for a loaded machine: the stand-in answers pings on the thread that
  // writes its frames, and a large one (the 17 MiB frame past the client's limit)
  // kept it from answering for over 2 s under the sanitizers at load 30, which ended
  // the session as silent before the frame's head arrived.
  o.relay.silence_limit = 10s;
  o.checkin_period = 3600s;
  o.http.connect_timeout = 2s;
  o.http.stall_timeout = 1s;
  return o;
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    pki_ = stand_in::make_test_pki(dir_.sub("pki"));
    ::setenv("SSL_CERT_FILE", pki_.ca_file.c_str(), 1);
    cloud_ = std::make_unique<StandInCloud>(stand_in::Options{pki_.cert_file, pki_.key_file, 0, 100});
    auto pool = db::open_db_pool(dir_.file("songs"));
    if (!pool) throw std::runtime_error(pool.error());
    pool_.emplace(std::move(pool).value());
    db::run_db_request(*pool_, db::DbRequest::Init{});
    auto [tx, rx] = runtime::make_channel<CloudUpdateMessage>(100);
    reports_tx_ = std::move(tx);
    reports_ = std::move(rx);
  }
  ~CloudTest() override {
    manager_.reset();
    reports_tx_ = {};
    cloud_.reset();
    runtime_.join();
    ::unsetenv("SSL_CERT_FILE");
  }

  void store_user_token(const std::string& id = kUser.to_string(),
                        const std::string& token = kAccessToken) {
    ASSERT_TRUE(db::set_kv(*pool_, "zdevuapp", R"({"id":")" + id + R"(","token":")" + token + R"("})"));
  }

  CloudManager& make_manager(Uuid user = kUser, std::string token = kAccessToken,
                             CloudOptions options = short_options(),
                             CheckinSource checkin = {}, std::string relay_base = {}) {
    if (!checkin) checkin = [] {
      relay::CheckinData d;
      d.location_id = "00000000-0000-0000-0000-000000000000";
      return d;
    };
    auto cm = new_cloud_manager(runtime_.get_executor(), blocking_.handle(), "", *pool_, cloud_->api_base(),
                                relay_url_for(relay_base.empty() ? cloud_->relay_base() : relay_base, user),
                                user, std::move(token), cloud_->site_base(),
                                make_channel_sink(reports_tx_), user.to_string(),
                                std::move(checkin), options);
    if (!cm) throw std::runtime_error(cm.error());
    manager_.emplace(std::move(cm).value());
    return *manager_;
  }

  // The connect step as the server takes it: the join token read, then the relay
  // connection numbered `connection` started.
  Expected<void, CloudError> connect(ConnectionId connection = 1) {
    auto join = read_join_token(*pool_);
    if (!join) return join.error();
    manager_->connect(connection, std::move(join).value());
    return {};
  }

  // The next report, or none after `timeout`.
  std::optional<CloudUpdateMessage> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::optional<CloudUpdateMessage> m;
      if (reports_.try_receive(m) == runtime::ReceiveStatus::received) return m;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The staff reply of the next relay report: its type and text, "ID:<n> TYPE text".
  // The wait only guards against a hang: a 17 MiB frame read under the sanitizers on a
  // loaded machine has taken more than 10 s.
  std::string next_relay(std::chrono::milliseconds timeout = 60s) {
    auto m = next(timeout);
    if (!m) return "nothing";
    auto* c = std::get_if<cloud_update::CloudConnectMsg>(&*m);
    if (!c) return "not a relay report: " + debug_text(*m);
    const auto* staff = std::get_if<protocol::replies::Staff>(&c->response.action);
    std::string out = std::to_string(c->connection) + " ";
    if (!staff) return out + "other " + codec::to_json(c->response.action);
    if (auto* e = std::get_if<protocol::staff_reply::JoinKvrError>(&staff->value))
      return out + "JOIN_KVR_ERROR " + e->value;
    if (auto* e = std::get_if<protocol::staff_reply::ConnectionClosed>(&staff->value))
      return out + "CONNECTION_CLOSED " + e->value.value_or("");
    if (std::holds_alternative<protocol::staff_reply::JoinedKvr>(staff->value))
      return out + "JOINED_KVR";
    return out + "staff " + codec::to_json(c->response.action);
  }

  // First in, last out: no task logs while its sinks change. The cloud's targets.
  db::testing::LogCapture logs_{"kovira::cloud_manager", "kovira::cloud_manager::connection_manager",
                                "kovira::cloud_manager::cloud_connect"};
  TempDir dir_;
  stand_in::TestPki pki_;
  std::unique_ptr<StandInCloud> cloud_;
  std::optional<db::DbPool> pool_;
  runtime::BlockingPool blocking_{4};
  boost::asio::thread_pool runtime_{2};
  runtime::Sender<CloudUpdateMessage> reports_tx_;
  runtime::Receiver<CloudUpdateMessage> reports_;
  std::optional<CloudManager> manager_;
};

}  // namespace kovira::cloud::test
