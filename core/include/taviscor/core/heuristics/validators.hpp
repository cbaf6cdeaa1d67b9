#pragma once

// Checksum validators that confirm rule candidates. Each takes the exact
// matched text and never fails: a malformed candidate is simply rejected.

#include <string_view>

namespace taviscor::core::heuristics {

// Payment card numbers: the digits 0-9 of the candidate (anything else is
// skipped) must be 13 to 19 and pass the Luhn sum.
[[nodiscard]] bool luhn(std::string_view candidate);

// IBAN, ISO 7064 MOD 97-10 as ISO 13616 applies it: white space removed, the
// first four characters moved to the end, A-Z as 10-35, remainder 1.
[[nodiscard]] bool mod97(std::string_view candidate);

// German tax identification number: exactly 11 digits 0-9 (others skipped),
// the first not 0, the last the ISO 7064 MOD 11,10 check digit of the ten
// before it.
[[nodiscard]] bool steuer_id(std::string_view candidate);

}  // namespace taviscor::core::heuristics
