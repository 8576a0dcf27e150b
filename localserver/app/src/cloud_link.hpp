#pragma once
// The cloud manager as the karaoke manager sees it, and the sign-in callback's
// way to hand it a new token.
#include <memory>
#include <mutex>
#include <optional>

#include "kovira/cloud/cloud_manager.hpp"
#include "kovira/manager/cloud_port.hpp"
#include "kovira/manager/messages.hpp"

namespace kovira::app {

// The cloud side's reports, into the karaoke manager's inbox.
cloud::CloudSinkPtr manager_cloud_sink(manager::InboxSender inbox);

// Owns the cloud manager. The karaoke manager calls it from its task; the sign-in
// callback changes the token from a route's task: a lock of its own serialises them
// (never held across a wait).
class CloudLink final : public manager::CloudPort {
 public:
  explicit CloudLink(cloud::CloudManager cm);

  boost::asio::awaitable<manager::CloudResult<>> connect(std::uint64_t connection) override;
  manager::CloudResult<> send(const relay::ClientRequest& request) override;
  manager::CloudResult<> disconnect() override;
  boost::asio::awaitable<manager::CloudResult<>> start_sync() override;
  void clear_cloud_songs() override;
  boost::asio::awaitable<void> fetch_token() override;
  boost::asio::awaitable<void> ping() override;

  // A signed-in user's id and token.
  void update_tokens(Uuid user_id, std::string token);
  // The web site's base address, ending in "/".
  std::string site_base() const;
  // Stops the check-in and closes the relay connection; later calls fail as not
  // connected.
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<cloud::CloudManager> cm_;
  // Taken at creation: the connect step reads the database through them, unlocked.
  db::DbPool pool_;
  runtime::Blocking blocking_;
  // Taken at creation: a client of a later sign-in does not reach the ping.
  cloud::HttpClient ping_client_;
  std::string ping_url_;
};

}  // namespace kovira::app
