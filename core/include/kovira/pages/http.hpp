#pragma once
// What the local HTTP routes take from a request before their handler runs (a JSON
// body, a query string) and the replies they answer with when that fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/expected.hpp"

namespace kovira::pages {

// A whole HTTP reply: status, content type and body.
struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  bool operator==(const HttpReply&) const = default;
};

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

inline constexpr std::string_view kMissingJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

// Either what a route takes from its request, or the reply that refuses the request;
// the route's handler runs only with the first.
template <class T>
using Extracted = Expected<T, HttpReply>;

// A plain-text reply with that status.
HttpReply plain_text_reply(std::uint16_t status, std::string body);

// application/json or application/<anything>+json, parameters allowed; case does
// not matter.
bool is_json_content_type(std::string_view content_type);

// The refusal of a body that did not read: 400 for text that is no single JSON
// value (or nests too deep), 422 for JSON of the wrong form.
HttpReply json_body_rejection(const json::ReadError& error);

// Reads a request body of a JSON content type as exactly one value of T.
template <class T>
Extracted<T> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type))
    return plain_text_reply(415, std::string(kMissingJsonContentType));
  auto read = codec::read_json<T>(body);
  if (!read) return json_body_rejection(read.error());
  return std::move(read).value();
}

// The query of a request target (after its first "?") as form-encoded pairs in
// order: split at "&" (empty pairs skipped), the name before the first "=", "+"
// as a blank, %-escapes of two hex digits as their bytes (any other "%" kept), and
// the bytes read as UTF-8 with U+FFFD for bad sequences.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view uri);

}  // namespace kovira::pages
