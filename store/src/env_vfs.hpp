#pragma once

// SQLite's file layer over a fault source (the simulated layer's): the
// default file layer, with every open, read, write, truncation, flush and
// removal first asked of the fault switches, so a simulated full disk
// reaches SQLite's own I/O as well, and every change and flush reported, so
// a simulated crash drops what SQLite had not flushed.

#include "taviscor/platform/file_faults.hpp"

namespace taviscor::store {

// The name of the file layer for `faults`, registered on first use; nullptr
// (SQLite's default layer) for none. `faults` must outlive every connection
// opened through it.
const char* env_vfs_name(platform::FileFaults* faults);

}  // namespace taviscor::store
