#pragma once

namespace taviscor::platform::internal {

// Marks every descriptor from `first` up close-on-exec: for a process that
// is about to exec (a forked child, a relaunch), whatever opened them.
// Async-signal-safe.
void mark_close_on_exec_from(int first);

}  // namespace taviscor::platform::internal
