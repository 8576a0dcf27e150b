/*
 * Parses the HTTP pieces that page routes need, content types and query strings, and builds
 * plain-text replies. Bad input in a query does not fail here: broken escapes stay as literal
 * text, and the decoded bytes, which need not be UTF-8, go through utf8_lossy. json_body_rejection
 * turns a JSON read error into a reply with a matching status.
 */
#include "kovira/pages/http.hpp"

#include "kovira/text/ascii.hpp"
#include "kovira/text/utf8.hpp"

namespace kovira::pages {

namespace {

bool is_tchar(char c) {
  if (text::is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a+b%21" becomes "a b!". A % without two hex digits after it is kept as it stands, as in "100%".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
               text::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 +
                                      text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HttpReply plain_text_reply(std::uint16_t status, std::string body) {
  return {status, std::string(kPlainTextType), std::move(body)};
}

// Parameters after the semicolon are ignored and letter case does not matter:
// "application/vnd.x+json; charset=utf-8" passes, "text/json" does not.
bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_ows(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !text::iequals_ascii(type, "application"))
    return false;
  if (text::iequals_ascii(subtype, "json")) return true;
  // More than five characters are needed, so a bare "+json" with nothing before it fails.
  return subtype.size() > 5 && text::iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

HttpReply json_body_rejection(const json::ReadError& error) {
  // Broken JSON and nesting beyond the limit answer 400; any other kind of read error answers 422.
  const bool syntax =
      error.kind == json::ErrorKind::Syntax || error.kind == json::ErrorKind::RecursionLimit;
  std::string body(syntax ? kJsonSyntaxPrefix : kJsonDataPrefix);
  body += error.to_string();
  return plain_text_reply(syntax ? 400 : 422, std::move(body));
}

// Splits before decoding, so an encoded & or = stays inside its value: "?a=x%26y&&b" gives (a,
// "x&y") and (b, ""). Repeated names are all kept, in order, for the caller to judge.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view uri) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto mark = uri.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view query = uri.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(text::utf8_lossy(form_decode(name)), text::utf8_lossy(form_decode(value)));
  }
  return pairs;
}

}  // namespace kovira::pages
