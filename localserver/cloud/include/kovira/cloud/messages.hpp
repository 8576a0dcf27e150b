#pragma once
// What the cloud side reports: its error kinds, and the messages its tasks put on
// the manager's inbound channel.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "kovira/relay/frames.hpp"
#include "kovira/runtime/channel.hpp"

namespace kovira::cloud {

// The failure of a cloud operation.
class CloudError {
 public:
  enum class Kind : std::uint8_t {
    Other,
    NoNetwork,
    NoToken,
    NotAuthorized,
    AlreadyConnected,
    NotConnected,
    DatabaseError,
    QueueFull,
    ReconnectDisabled,
  };

  CloudError(Kind kind) : kind_(kind) {}
  static CloudError Other(std::string text);

  Kind kind() const { return kind_; }
  // The text of Other.
  const std::string& text() const { return text_; }

  // "Connection Error: <text>", "No Token", "Not Authorized", ...
  std::string fmt() const;
  // The variant name, with the text for Other: Other("Error Connecting to cloud").
  std::string debug() const;

  bool operator==(const CloudError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// Which relay connection a report comes from: the number the manager gave the
// connect step, echoed in every report of that connection, so the manager can tell
// a late report of a replaced connection from one of the current connection.
using ConnectionId = std::uint64_t;

namespace cloud_update {
// A frame of the relay, or the relay connection's own report (JOIN_KVR_ERROR,
// CONNECTION_CLOSED) in the form of a staff reply.
struct CloudConnectMsg {
  ConnectionId connection = 0;
  relay::ClientResponse response;
  bool operator==(const CloudConnectMsg&) const = default;
};
// A library upload ended: its sync id and song count.
struct SyncComplete {
  std::string sync_id;
  std::uint64_t count = 0;
  bool operator==(const SyncComplete&) const = default;
};
// Never sent; the manager logs it as unhandled.
struct SyncUpdate {
  std::string text;
  std::uint32_t page = 0;
  std::uint64_t count = 0;
  bool operator==(const SyncUpdate&) const = default;
};
struct SyncError {
  std::string text;
  bool operator==(const SyncError&) const = default;
};
}  // namespace cloud_update

using CloudUpdateMessage =
    std::variant<cloud_update::CloudConnectMsg, cloud_update::SyncComplete,
                 cloud_update::SyncUpdate, cloud_update::SyncError>;

// The variant name and its payload: SyncError("total_pages < 1"). Token values
// inside relay frames are masked.
std::string debug_text(const CloudUpdateMessage& message);

// Where the cloud tasks' reports go: the manager's inbound channel, wrapped by
// whoever creates the cloud manager. send() waits for room and answers false once
// the channel is closed. Safe to call from any task.
class CloudSink {
 public:
  virtual ~CloudSink() = default;
  virtual boost::asio::awaitable<bool> send(CloudUpdateMessage message) = 0;
};
using CloudSinkPtr = std::shared_ptr<CloudSink>;

namespace detail {
template <class M, class Wrap>
class ChannelSink final : public CloudSink {
 public:
  ChannelSink(runtime::Sender<M> tx, Wrap wrap) : tx_(std::move(tx)), wrap_(std::move(wrap)) {}
  boost::asio::awaitable<bool> send(CloudUpdateMessage message) override {
    return tx_.send(wrap_(std::move(message)));
  }

 private:
  runtime::Sender<M> tx_;
  Wrap wrap_;
};
}  // namespace detail

// A sink into a channel of M; `wrap` makes an M of a report (for the manager:
// its Cum variant).
template <class M, class Wrap>
CloudSinkPtr make_channel_sink(runtime::Sender<M> tx, Wrap wrap) {
  return std::make_shared<detail::ChannelSink<M, Wrap>>(std::move(tx), std::move(wrap));
}

// A sink into a channel of the reports themselves.
inline CloudSinkPtr make_channel_sink(runtime::Sender<CloudUpdateMessage> tx) {
  return make_channel_sink(std::move(tx), [](CloudUpdateMessage m) { return m; });
}

}  // namespace kovira::cloud
