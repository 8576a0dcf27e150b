/*
 * Moves the relay's sync messages between JSON and C++ values. An InsertedId gets hand-written
 * hooks because it travels as a bare two-element array, [id, number], instead of an object. Both
 * read hooks share one template, so JSON text and already held values follow the same rules. The
 * messages themselves are declared as records and grouped into one outgoing and one incoming enum;
 * read_sync_out_message decodes a whole body into the outgoing one.
 */
#include "kovira/relay/sync.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::relay {

namespace {

constexpr std::string_view kPair = "a tuple of size 2";

template <class S>
json::Result<void> read_pair(S& src, InsertedId& out) {
  // The kind is checked before the array is opened, so an object or a string is reported as a
  // wrong type that names the expected tuple.
  KOVIRA_TRY_ASSIGN(json::Kind k, src.peek());
  if (k != json::Kind::Array) return codec::invalid_type(src, kPair);
  KOVIRA_TRY(src.begin_array());
  auto too_short = [&](int found) {
    return src.error(json::ErrorKind::WrongLength, "invalid length " + std::to_string(found) +
                                                       ", expected " + std::string(kPair));
  };
  // Both elements go into a local first; out stays untouched if any step below fails.
  InsertedId tmp;
  KOVIRA_TRY_ASSIGN(bool has_id, src.next_element());
  if (!has_id) return too_short(0);
  KOVIRA_TRY(codec::read(src, tmp.id));
  KOVIRA_TRY_ASSIGN(bool has_number, src.next_element());
  if (!has_number) return too_short(1);
  KOVIRA_TRY(codec::read(src, tmp.number));
  // Asking for a third element is what proves the array ends after two: [id, 7] passes, [id, 7, 8]
  // is a length error.
  KOVIRA_TRY_ASSIGN(bool extra, src.next_element());
  if (extra)
    return src.error(json::ErrorKind::WrongLength,
                     "invalid length, expected " + std::string(kPair));
  out = tmp;
  return {};
}

}  // namespace

json::Result<void> kovira_read(json::TextSource& src, InsertedId& out) {
  return read_pair(src, out);
}

json::Result<void> kovira_read(json::HeldSource& src, InsertedId& out) {
  return read_pair(src, out);
}

// Element order must match read_pair, which tells the two values apart by position alone.
void kovira_write(json::Writer& out, const InsertedId& v) {
  out.begin_array();
  codec::write(out, v.id);
  out.uint(v.number);
  out.end_array();
}

void kovira_diag(std::string& out, const InsertedId& v) {
  out.push_back('(');
  codec::diag(out, v.id);
  out.append(", ");
  codec::diag(out, v.number);
  out.push_back(')');
}

namespace sync_out {
KOVIRA_RECORD(AcceptSync, snake_case(), sync_id, cid, items_per_page, total_pages, total_items,
              removed_items_count, index_id)
KOVIRA_RECORD(RejectSync, snake_case(), cid, reason)
KOVIRA_RECORD(SyncPageResp, snake_case(), sync_id, cid, page_no, total_pages, total_items, accepted,
              rejected_reason)
KOVIRA_RECORD(SyncComplete, snake_case(), sync_id, cid, page_no, total_pages, total_items, accepted,
              rejected_reason, inserted_ids)
KOVIRA_RECORD(SyncError, snake_case(), sync_id, cid, reason)
KOVIRA_ENUM(SyncOutMessages, external(TagCase::as_is).int_tags(IntTags::never), AcceptSync,
            RejectSync, SyncPageResp, SyncComplete, SyncError)
}  // namespace sync_out

namespace sync_in {
KOVIRA_RECORD(StartSync, snake_case(), cid, user_id, db_id, index, last_time, last_sync_id,
              total_items, clear_items)
KOVIRA_RECORD(SyncPage, snake_case(), sync_id, cid, page_no, items_per_page, total_pages,
              total_items, data, has_more, index_id)
KOVIRA_ENUM(SyncInMessages, external(TagCase::as_is).int_tags(IntTags::never), StartSync, SyncPage)
}  // namespace sync_in

json::Result<SyncOutMessages> read_sync_out_message(std::string_view body) {
  return codec::read_json<SyncOutMessages>(body);
}

}  // namespace kovira::relay
