#pragma once

// Runs work on a new thread with a stack of a given size and waits for it:
// how the desktop entry builds its generated configuration (8 MiB).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace taviscor::platform {

struct StackThreadError {
  enum class Kind {
    cannot_start,  // the thread could not be created; `work` did not run
    work_threw,    // `work` ended with an exception (`detail` is its text)
  };
  Kind kind = Kind::cannot_start;
  std::string detail;
};

// Runs `work` on a thread with `stack_bytes` of stack and joins it.
[[nodiscard]] std::expected<void, StackThreadError> run_on_thread_with_stack(std::size_t stack_bytes,
                                                                             std::function<void()> work);

}  // namespace taviscor::platform
