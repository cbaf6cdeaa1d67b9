#pragma once

// FileFaults: what a layer that does its own file I/O beside the Env (SQLite's
// files under the store) asks before each step and reports after it, so the
// simulated layer can fail those steps and, in a simulated crash, drop what
// was written since a file's last flush. Only the simulated layer implements
// it (SimEnv::file_faults()); on the real system a layer is handed none and
// asks nothing.
//
// Safe for concurrent use; `path` is the file's full name as the layer opened it.

#include <optional>
#include <string>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

class FileFaults {
 public:
  virtual ~FileFaults() = default;
  // The errno value the step `op` (open, read, write, sync, remove) on
  // `path` fails with, or nothing when it may go ahead.
  [[nodiscard]] virtual std::optional<int> fault(Op op, const std::string& path) = 0;
  // Before the bytes of `path` change (a write or a truncation).
  virtual void changing(const std::string& path) = 0;
  // After `path` was flushed to disk: what it holds now survives a crash.
  virtual void synced(const std::string& path) = 0;
  // After `path` was removed.
  virtual void removed(const std::string& path) = 0;
};

}  // namespace taviscor::platform
