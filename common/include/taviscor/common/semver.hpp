#pragma once

// Semantic versions (Semantic Versioning 2.0.0): MAJOR.MINOR.PATCH, then
// optionally "-" and dot-separated pre-release identifiers, then optionally
// "+" and dot-separated build metadata. Nothing may stand before the first
// digit; the numbers have no leading zeros and fit 64 bits.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace taviscor::common {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // identifiers joined by ".", empty when there are none
  std::string build;        // metadata joined by ".", empty when there is none

  // The normal text form: "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads `text` as a whole; the error says what is wrong, in a short phrase.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace taviscor::common
