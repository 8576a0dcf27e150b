#pragma once
// Content codings of responses: which one a client accepts best, and zlib's and
// brotli's packers.
#include <optional>
#include <string>
#include <string_view>

namespace kovira::http {

enum class Coding { identity, br, gzip, deflate };

struct CodingChoice {
  bool br = true;
  bool gzip = true;
  bool deflate = true;
};

// The coding to answer with, by the Accept-Encoding header's weights; among equal
// weights brotli before gzip before deflate. Identity when none is accepted.
Coding choose_coding(std::string_view accept_encoding, CodingChoice offered = {});
std::string_view coding_name(Coding c);
// How hard to pack: answers made per request pack fast, the pages built into the
// program pack as small as the packers can.
enum class Effort { fast, best };

// The packed bytes; none when packing fails.
std::optional<std::string> compress(Coding c, std::string_view bytes, Effort effort = Effort::fast);

}  // namespace kovira::http
