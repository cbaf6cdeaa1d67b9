#pragma once

// Identity rules for match values. All are pure functions of their text and
// work on bytes: text that is not valid UTF-8 is never rejected by
// normalisation (its bytes are kept) but never passes the ASCII-only checks.

#include <string>
#include <string_view>

namespace taviscor::policy_engine {

// Trims Unicode White_Space, turns each run of separators (white space, "-",
// ".", ":", "_") into one "." (none before the first written character),
// lower-cases ASCII A-Z and drops one trailing ".".
// "  GitHub__Create-Issue " -> "github.create.issue"; "a..b" -> "a.b"; ".a." -> "a"; "--" -> "".
[[nodiscard]] std::string normalize_dotted_identity(std::string_view text);

// "*" alone, or at least two "."-separated pieces, each "*" or a non-empty
// run of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_dotted_identifier(std::string_view text);

// A lower-case dotted host name or IPv4 address: non-empty, no "/", at least
// one ".", every label non-empty from [a-z0-9-] and not beginning or ending
// with "-".
[[nodiscard]] bool is_literal_host(std::string_view text);

}  // namespace taviscor::policy_engine
