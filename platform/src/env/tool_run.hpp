#pragma once

// Running one system tool to its end: its standard input fed from a buffer,
// both outputs captured byte for byte. Shared by the real and the simulated
// environment; only the program's path differs between them.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform::internal {

// Runs `program` (a resolved path, run directly: no shell, no search path)
// with `args` and exactly the environment `env` ("NAME=value" entries),
// writes `input` to its standard input and closes it, and waits for it:
// for ever when `time_limit` is zero, else at most that long (the tool then
// runs in a process group of its own, which is killed at the limit).
// Fails only when the program cannot be started.
[[nodiscard]] EnvResult<ToolResult> run_tool_process(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env,
                                                     std::string_view input,
                                                     std::chrono::milliseconds time_limit = {});

}  // namespace taviscor::platform::internal
