#pragma once
// The texts of the replies to pages, which the manager and the shared listings both
// make: a frame around its action, a shared listing's text and a reply's head before
// it, and the query result that a database response is answered with.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kovira/db/request.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/manager/messages.hpp"
#include "kovira/pages/response_action.hpp"

namespace kovira::manager::detail {

using pages::ResponseAction;

// The frame text of a reply to a request, and of a message to every host console.
// Every character above U+007F is written as a \u escape, but in the session replies
// passed on from the relay.
OutFrame reply_frame(const Envelope& env, const ResponseAction& action);
OutFrame broadcast_frame(const ResponseAction& action);
// The frame of a reply whose action `write_action` writes, appended to `text` (empty,
// or holding only room for the reply).
OutFrame reply_frame_with(const Envelope& env, std::string text,
                          const std::function<void(json::Writer&)>& write_action);

// A reply to `env` of a shared listing: the reply's own head, then the listing's text.
OutFrame shared_reply_frame(const Envelope& env, std::shared_ptr<const SharedListing> listing);
// The text of a shared listing, whose action `write_action` writes appended to `text`
// (empty, or holding only room): a frame of its own, and where the part that every
// reply writes after its head begins.
std::pair<std::string, std::size_t> shared_listing_text(
    std::string text, const std::function<void(json::Writer&)>& write_action);

QueryResult db_result_to_query_result(db::DbResponse response);

}  // namespace kovira::manager::detail
