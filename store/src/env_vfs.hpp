#pragma once

// SQLite's file layer on an environment: the default file layer, with every
// write, truncation and flush first asked of the environment's fault
// switches, so a simulated full disk reaches SQLite's own I/O as well.

#include "taviscor/platform/env.hpp"

namespace taviscor::store {

// The name of the file layer for `env`, registered on first use; nullptr
// (SQLite's default layer) for the real system. `env` must outlive every
// connection opened through it.
const char* env_vfs_name(platform::Env& env);

}  // namespace taviscor::store
