/*
 * Reads the typed input of page routes: one JSON body and three query strings. Each query reader
 * pairs keys with members in a static table and leaves the work to read_query, which returns the
 * filled struct or a 422 reply.
 */
#include "kovira/pages/routes.hpp"

#include <array>
#include <utility>

namespace kovira::pages {

namespace {

template <class T, std::size_t N>
using MemberTable = std::array<std::pair<std::string_view, std::optional<std::string> T::*>, N>;

// Every member is an optional text named by its query key; a key met twice
// refuses the request.
template <class T, std::size_t N>
Extracted<T> read_query(std::string_view uri, const MemberTable<T, N>& members) {
  T out{};
  std::array<bool, N> seen{};
  // Keys that the table does not list are ignored. An absent key leaves its member unset, while
  // "d" or "d=" sets it to an empty text.
  for (auto& [name, value] : query_pairs(uri)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name != members[i].first) continue;
      if (seen[i])
        return plain_text_reply(
            422, std::string(kQueryPrefix) + "duplicate field `" + std::string(name) + "`");
      seen[i] = true;
      out.*members[i].second = std::move(value);
      break;
    }
  }
  return out;
}

}  // namespace

Extracted<protocol::MediaInfoRequest> read_media_info_request(
    std::optional<std::string_view> content_type, std::string_view body) {
  return read_json_body<protocol::MediaInfoRequest>(content_type, body);
}

Extracted<LoginServiceQueryParams> read_login_service_query(std::string_view uri) {
  using Q = LoginServiceQueryParams;
  // The 4 must match the entries: a larger number would leave one with an empty key and a null
  // member pointer, which a pair such as "=x" would match.
  static const MemberTable<Q, 4> members = {
      {{"action", &Q::action}, {"d", &Q::d}, {"w", &Q::w}, {"hn", &Q::hn}}};
  return read_query(uri, members);
}

Extracted<WsConnectionQuery> read_ws_connection_query(std::string_view uri) {
  using Q = WsConnectionQuery;
  static const MemberTable<Q, 3> members = {
      {{"token", &Q::token}, {"loc_id", &Q::loc_id}, {"name", &Q::name}}};
  return read_query(uri, members);
}

Extracted<LoginCallbackQuery> read_login_callback_query(std::string_view uri) {
  using Q = LoginCallbackQuery;
  static const MemberTable<Q, 4> members = {
      {{"code", &Q::code}, {"state", &Q::state}, {"user_id", &Q::user_id}, {"status", &Q::status}}};
  return read_query(uri, members);
}

}  // namespace kovira::pages
