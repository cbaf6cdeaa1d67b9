#pragma once

// Float values (model scores) as the canonical writer should see them.

namespace taviscor::common {

// The double nearest to the shortest decimal that reads back as `value`, so
// that a float score of 0.95f is written as 0.95 and not as
// 0.949999988079071. Not finite: the value as it is.
[[nodiscard]] double shortest_double(float value);

}  // namespace taviscor::common
