/*
 * Parses semantic versions strictly and writes them back. parse_semver cuts the text at its
 * separators first, then has parse_number check the three numbers and check_identifiers the
 * optional parts. The first failing check returns its message, and no half-filled version gets
 * out. A parsed version gives its input text again through to_string.
 */
#include "taviscor/common/semver.hpp"

#include <cctype>

namespace taviscor::common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  // Comes first because the leading zero test reads text[0]. A lone "0" is allowed.
  if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (text.size() > 1 && text[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) {
      return std::unexpected("unexpected character '" + std::string(1, c) + "' in " + std::string(what) +
                             " version number");
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a 5 still fits, being the 64-bit maximum, but a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string(what) + " version number exceeds 64 bits");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Checks dot-separated identifiers; numeric pre-release identifiers may not
// have leading zeros, build identifiers may.
std::expected<void, std::string> check_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::unexpected("empty identifier in " + std::string(what));
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) {
        return std::unexpected("unexpected character '" + std::string(1, c) + "' in " + std::string(what));
      }
      // Only identifiers made of digits alone fall under the leading zero rule: "01" is refused in
      // a pre-release, "01a" is not.
      numeric = numeric && is_digit(c);
    }
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    if (dot == std::string_view::npos) return {};
    // After a trailing dot this is the end of the text, so the next round finds an empty
    // identifier and fails.
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  std::string_view build;
  bool has_build = false;
  // The build part is cut off first because it may contain '-': in "1.0.0+a-b" that dash starts no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    // Tells "1.0.0+", whose empty build is an error, from a version without a build.
    has_build = true;
  }
  std::string_view pre;
  bool has_pre = false;
  // The first dash separates; later ones belong to the pre-release, as in "1.0.0-a-b".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  const auto first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected("expected MAJOR.MINOR.PATCH");
  const auto second_dot = rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::unexpected("expected MAJOR.MINOR.PATCH");
  auto major = parse_number(rest.substr(0, first_dot), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(rest.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(rest.substr(second_dot + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (has_pre) {
    if (auto checked = check_identifiers(pre, true); !checked) return std::unexpected(checked.error());
    version.pre_release = std::string(pre);
  }
  if (has_build) {
    if (auto checked = check_identifiers(build, false); !checked) return std::unexpected(checked.error());
    version.build = std::string(build);
  }
  return version;
}

}  // namespace taviscor::common
