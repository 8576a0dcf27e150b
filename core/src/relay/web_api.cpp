/*
 * Declares the JSON form of the web API's requests and replies and turns received bodies into
 * typed results. Failures come in two kinds: a request that failed before there was a body, and a
 * body that could not be decoded. read_user_token_response brings both together in one result
 * type.
 */
#include "kovira/relay/web_api.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::relay {

// Members marked secret are masked in diagnostic output only; the JSON that is sent carries their
// real values.
KOVIRA_RECORD(
    UserTokenRequest,
    camel_case().secret(&UserTokenRequest::access_token).secret(&UserTokenRequest::current_token),
    user_id, access_token, current_token, ut)
KOVIRA_RECORD(UserTokenResponse, snake_case().secret(&UserTokenResponse::token), token, location_id)
KOVIRA_RECORD(CheckinData, snake_case(), location_id, user_id, last_checkin, db_id, db_version,
              app_version)
KOVIRA_RECORD(UatResponse, snake_case().secret(&UatResponse::token), id, token)

namespace uat {
// Lower-case tags are derived from the type names, so Errors is matched by the key "errors".
KOVIRA_RECORD(Errors, snake_case(), data)
KOVIRA_ENUM(UatResponses, external(TagCase::lower).int_tags(IntTags::never), Data, Error, Errors)
}  // namespace uat

void write_user_token_request_json(json::Writer& out, const UserTokenRequest& request) {
  codec::write(out, request);
}

void write_checkin_data_json(json::Writer& out, const CheckinData& data) {
  codec::write(out, data);
}

json::Result<UatResponse> read_uat_response(std::string_view text) {
  return codec::read_json<UatResponse>(text);
}

json::Result<UatResponses> json_read_uat_responses(std::string_view body) {
  return codec::read_json<UatResponses>(body);
}

WebApiError WebApiError::request(std::string message) {
  WebApiError e;
  e.kind = Kind::Request;
  e.message = std::move(message);
  return e;
}

WebApiError WebApiError::decode(json::ReadError error) {
  WebApiError e;
  e.kind = Kind::Decode;
  // The text is taken before the error is moved into read_error on the next line; swapping the two
  // would read a moved-from object.
  e.message = error.to_string();
  e.read_error = std::move(error);
  return e;
}

// A body that already holds a request error is passed on unchanged, and only real text reaches the
// JSON reader.
WebApiResult<UserTokenResponse> read_user_token_response(const ReceivedBody& body) {
  if (const auto* failed = std::get_if<WebApiError>(&body)) return *failed;
  auto reply = codec::read_json<UserTokenResponse>(std::get<std::string>(body));
  if (!reply) return WebApiError::decode(std::move(reply).error());
  return std::move(reply).value();
}

// Returns the first gap in a fixed order, so with both db_version and user_id empty only
// "db_version" is reported.
std::optional<std::string_view> missing_identity_field(const CheckinData& data) {
  if (data.db_id.is_nil()) return "db_id";
  if (data.db_version.empty()) return "db_version";
  if (data.app_version.empty()) return "app_version";
  if (data.location_id.empty()) return "location_id";
  if (data.user_id.empty()) return "user_id";
  return std::nullopt;
}

}  // namespace kovira::relay
