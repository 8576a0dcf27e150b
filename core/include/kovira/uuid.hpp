#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovira {

// A 128-bit identifier. Written as 36 lower-case hyphenated characters.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string to_string() const;
  bool is_nil() const;
  // A random version-4 identifier from the system's cryptographic source.
  static Uuid random_v4();

  auto operator<=>(const Uuid&) const = default;
};

// Why a text is not an identifier, in the words of the read errors.
struct UuidError {
  std::string reason;
};

// Accepts the 32-digit, hyphenated (36), braced (38) and "urn:uuid:" (45) forms,
// digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The same, with the reason a text is refused.
bool parse_uuid(std::string_view text, Uuid& out, UuidError& error);

}  // namespace kovira
