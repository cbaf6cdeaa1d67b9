#pragma once

// The store tests' temporary folder: the shared test support's.

#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::store::testing {

using TempDir = ::taviscor::testing::TempDir;

}  // namespace taviscor::store::testing
