#pragma once

// The vectors of a long text's encoding, and the scratch of a long word,
// take megabytes that are new to the process on every call. Backed by huge pages, filling them costs a
// few page faults instead of one per 4 KiB, which would otherwise make each
// byte of a long text dearer than one of a short text.

#include <cstddef>
#include <vector>

#include "taviscor/platform/memory.hpp"

namespace taviscor::core::tokenizer {

// Reserves room for `n` elements in `v`, about to be filled. Costs nothing
// below the size of a huge page.
template <typename T>
void reserve_fresh(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  platform::advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace taviscor::core::tokenizer
