#pragma once

// One call of a simulated framework service (the simulated Mac's sysextd or
// nehelper): a JSON answer, or the framework error it reports.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/frameworks/framework_error.hpp"

namespace taviscor::platform::internal {

[[nodiscard]] std::expected<nlohmann::json, FrameworkError> call_service(Env& env, std::string_view program,
                                                                         const std::vector<std::string>& args,
                                                                         std::string_view input,
                                                                         std::string_view error_domain);

}  // namespace taviscor::platform::internal
