#pragma once

// Runs work on a new thread with a stack of a given size and waits for it:
// how the desktop entry builds its generated configuration (8 MiB).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace taviscor::platform {

// Runs `work` on a thread with `stack_bytes` of stack and joins it. Fails
// (without running `work`) when the thread cannot be created.
[[nodiscard]] std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                                       std::function<void()> work);

}  // namespace taviscor::platform
