#pragma once
// The bodies exchanged with the maker's web API: the token exchange, the
// check-in, the account sign-in's token reply and the stored user access token.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/json/result.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/uuid.hpp"

namespace kovira::relay {

// The body of the token exchange: {"userId":..,"accessToken":..,"currentToken":..,"ut":..}.
struct UserTokenRequest {
  Uuid user_id;
  std::string access_token;
  std::optional<std::string> current_token;
  // The application's short name, "kvr".
  std::optional<std::string> ut;
  bool operator==(const UserTokenRequest&) const = default;
};
KOVIRA_CODEC(UserTokenRequest)

// The reply of the token exchange; its keys are in snake case.
struct UserTokenResponse {
  std::string token;
  std::string location_id;
  bool operator==(const UserTokenResponse&) const = default;
};
KOVIRA_CODEC(UserTokenResponse)

// The installation record sent with each check-in.
struct CheckinData {
  std::string location_id;
  std::string user_id;
  std::string last_checkin;
  Uuid db_id;
  std::string db_version;
  std::string app_version;
  bool operator==(const CheckinData&) const = default;
};
KOVIRA_CODEC(CheckinData)

// The name of the first identity member of a check-in that is not set ("db_id",
// "db_version", "app_version", "location_id", "user_id"), or none.
std::optional<std::string_view> missing_identity_field(const CheckinData& data);

// The user access token of the signed-in account, as stored under "zdevuapp".
struct UatResponse {
  std::string id;
  std::string token;
  bool operator==(const UatResponse&) const = default;
};
KOVIRA_CODEC(UatResponse)

// The account sign-in's token reply: {"data":{..}}, {"error":text} or
// {"errors":{"data":{field:[texts]}}}.
namespace uat {
KOVIRA_NEWTYPE_VARIANT(Data, UatResponse);
KOVIRA_NEWTYPE_VARIANT(Error, std::string);
struct Errors {
  std::map<std::string, std::vector<std::string>> data;
  bool operator==(const Errors&) const = default;
};
KOVIRA_CODEC(Errors)
}  // namespace uat

using UatResponses = std::variant<uat::Data, uat::Error, uat::Errors>;

namespace uat {
KOVIRA_CODEC(UatResponses)
}  // namespace uat

void write_user_token_request_json(json::Writer& out, const UserTokenRequest& request);
void write_checkin_data_json(json::Writer& out, const CheckinData& data);

// The stored "zdevuapp" value.
json::Result<UatResponse> read_uat_response(std::string_view text);
// The body of the account sign-in's token reply.
json::Result<UatResponses> json_read_uat_responses(std::string_view body);

// Why an exchange with the web API gave no record: the HTTP client could not
// receive the reply, or the body it received does not decode.
struct WebApiError {
  enum class Kind : std::uint8_t { Request, Decode };
  Kind kind = Kind::Request;
  // The client's own text, or the read error with its position.
  std::string message;
  // Set for Decode.
  json::ReadError read_error;

  static WebApiError request(std::string message);
  static WebApiError decode(json::ReadError error);
};

// A reply body as the web API's HTTP client hands it over: the whole body, or
// the client's failure while it was receiving it.
using ReceivedBody = std::variant<std::string, WebApiError>;

template <class T>
using WebApiResult = std::variant<T, WebApiError>;

// The reply of the token exchange. A failure passed in comes back as it is; a body
// that does not decode gives a Decode error.
WebApiResult<UserTokenResponse> read_user_token_response(const ReceivedBody& body);

}  // namespace kovira::relay
