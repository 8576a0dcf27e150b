#pragma once
// The replies of the web API's library sync endpoint: one object whose only key
// names the reply, {"SyncPageResp":{..}}. Keys are in snake case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/json/result.hpp"
#include "kovira/records/sync_song.hpp"
#include "kovira/uuid.hpp"

namespace kovira::relay {

// One entry of "inserted_ids": the pair [UUID text, number], never an object.
struct InsertedId {
  Uuid id;
  std::uint64_t number = 0;
  bool operator==(const InsertedId&) const = default;
};
// A pair has no members of its own to lend an enclosing object, so it has no
// kovira_write_fields.
json::Result<void> kovira_read(json::TextSource& src, InsertedId& out);
json::Result<void> kovira_read(json::HeldSource& src, InsertedId& out);
void kovira_write(json::Writer& out, const InsertedId& v);
void kovira_diag(std::string& out, const InsertedId& v);

namespace sync_out {

struct AcceptSync {
  Uuid sync_id;
  std::uint64_t cid = 0;
  std::uint32_t items_per_page = 0;
  std::uint32_t total_pages = 0;
  std::uint64_t total_items = 0;
  std::optional<std::uint32_t> removed_items_count;
  Uuid index_id;
  bool operator==(const AcceptSync&) const = default;
};
KOVIRA_CODEC(AcceptSync)

struct RejectSync {
  std::uint64_t cid = 0;
  std::string reason;
  bool operator==(const RejectSync&) const = default;
};
KOVIRA_CODEC(RejectSync)

struct SyncPageResp {
  Uuid sync_id;
  std::uint64_t cid = 0;
  std::uint32_t page_no = 0;
  std::uint32_t total_pages = 0;
  std::uint64_t total_items = 0;
  bool accepted = false;
  std::optional<std::string> rejected_reason;
  bool operator==(const SyncPageResp&) const = default;
};
KOVIRA_CODEC(SyncPageResp)

struct SyncComplete {
  Uuid sync_id;
  std::uint64_t cid = 0;
  std::uint32_t page_no = 0;
  std::uint32_t total_pages = 0;
  std::uint64_t total_items = 0;
  bool accepted = false;
  std::optional<std::string> rejected_reason;
  // None differs from an empty list.
  std::optional<std::vector<InsertedId>> inserted_ids;
  bool operator==(const SyncComplete&) const = default;
};
KOVIRA_CODEC(SyncComplete)

struct SyncError {
  Uuid sync_id;
  std::uint64_t cid = 0;
  std::optional<std::string> reason;
  bool operator==(const SyncError&) const = default;
};
KOVIRA_CODEC(SyncError)

}  // namespace sync_out

using SyncOutMessages =
    std::variant<sync_out::AcceptSync, sync_out::RejectSync, sync_out::SyncPageResp,
                 sync_out::SyncComplete, sync_out::SyncError>;

namespace sync_out {
KOVIRA_CODEC(SyncOutMessages)
}  // namespace sync_out

// The requests of the library sync, written the same way: {"StartSync":{..}}.
namespace sync_in {

// Announces an upload of `total_items` songs.
struct StartSync {
  std::uint64_t cid = 0;
  std::string user_id;
  Uuid db_id;
  std::optional<Uuid> index;
  std::uint64_t last_time = 0;
  std::string last_sync_id;
  std::uint64_t total_items = 0;
  bool clear_items = true;
  bool operator==(const StartSync&) const = default;
};
KOVIRA_CODEC(StartSync)

// One page of an accepted upload.
struct SyncPage {
  Uuid sync_id;
  std::uint64_t cid = 0;
  std::uint32_t page_no = 0;
  std::uint32_t items_per_page = 0;
  std::uint32_t total_pages = 0;
  std::uint64_t total_items = 0;
  std::vector<SyncSong> data;
  bool has_more = true;
  Uuid index_id;
  bool operator==(const SyncPage&) const = default;
};
KOVIRA_CODEC(SyncPage)

}  // namespace sync_in

using SyncInMessages = std::variant<sync_in::StartSync, sync_in::SyncPage>;

namespace sync_in {
KOVIRA_CODEC(SyncInMessages)
}  // namespace sync_in

// Reads a whole reply body; only white space may follow the reply.
json::Result<SyncOutMessages> read_sync_out_message(std::string_view body);

}  // namespace kovira::relay
