#include "kovira/pages/request_action.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::pages {

KOVIRA_RECORD(JoinMessage, camel_case(), username)

namespace request_action {
KOVIRA_LARGE_VARIANT_MEMBERS(RequestAction)
KOVIRA_DETAIL_CALL(KOVIRA_ENUM, RequestAction, adjacent(TagCase::screaming_snake),
                   KOVIRA_PAGE_REQUEST_NAMES)
}  // namespace request_action

KOVIRA_DETAIL_CALL(KOVIRA_UNIT_ENUM, RequestActionTag, unit(TagCase::screaming_snake),
                   KOVIRA_PAGE_REQUEST_NAMES)

// Only the object form is read: no page sends a frame as an array.
KOVIRA_RECORD(RequestActionInMessage, camel_case().object_only(), cmi, cst, action, page)

std::string_view request_action_tag_text(RequestActionTag tag) {
  return codec::detail::enum_spec<RequestAction>().tags[static_cast<std::size_t>(tag)];
}

std::string request_debug_text(const RequestAction& action) {
  // The new passcode never reaches a log line.
  if (std::holds_alternative<request_action::UpdateLocalPasscode>(action))
    return "UpdateLocalPasscode";
  return codec::debug(action);
}

json::Result<RequestActionInMessage> read_request_frame(std::string_view text) {
  return codec::read_json<RequestActionInMessage>(text);
}

json::Result<RequestAction> read_request_action(std::string_view text) {
  return codec::read_json<RequestAction>(text);
}

}  // namespace kovira::pages
