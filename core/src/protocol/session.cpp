/*
 * Describes the action and reply variants of a session by role, both tagged internally; replies
 * never take integer tags, and FailedJoin carries a reason.
 */
#include "kovira/protocol/session.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

namespace actions {
KOVIRA_ENUM(Actions, internal(TagCase::lower), Guest, Staff, Player, Viewer)
}  // namespace actions

namespace replies {
KOVIRA_RECORD(FailedJoin, camel_case(), reason)
KOVIRA_ENUM(ResponseActions, internal(TagCase::camel).int_tags(IntTags::never), Noop, FailedJoin,
            Guest, Player, Staff, Viewer)
}  // namespace replies

}  // namespace kovira::protocol
