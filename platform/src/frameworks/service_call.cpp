/*
 * Runs a service tool and turns its output into either a JSON object or a FrameworkError. Failures
 * are tried in order: tool not run, error object in the answer, then plain error text.
 */
#include "service_call.hpp"

#include "taviscor/common/text.hpp"

namespace taviscor::platform {

std::string FrameworkError::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localized_description +
         "\" UserInfo={NSLocalizedDescription=" + localized_description + "}";
}

namespace internal {

std::expected<nlohmann::json, FrameworkError> call_service(Env& env, std::string_view program,
                                                           const std::vector<std::string>& args,
                                                           std::string_view input,
                                                           std::string_view error_domain) {
  ToolOptions options;
  options.input = input;
  auto ran = env.run_tool(std::string(program), args, options);
  if (!ran) {
    return std::unexpected(FrameworkError{
        std::string(error_domain), 1, "The system service could not be reached: " + ran.error().message()});
  }
  // Parsing without exceptions: malformed output gives a discarded value, which is not an object
  // and so falls through to the error paths.
  auto answer = nlohmann::json::parse(ran->out, nullptr, false);
  // Success needs a clean exit and an object together; an object from a tool that exited with 3 is
  // searched for an error instead.
  if (ran->exit_code == 0 && ran->signal == 0 && answer.is_object()) return answer;
  // A framework error the service reports, else whatever it said.
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    const auto& error = answer["error"];
    // Fields the service leaves out are filled in: the caller's domain, code 1, an empty
    // description.
    return std::unexpected(FrameworkError{error.value("domain", std::string(error_domain)),
                                          error.value("code", 1), error.value("description", std::string())});
  }
  std::string text = common::trim(ran->err);
  if (text.empty()) text = "The operation couldn\xE2\x80\x99t be completed.";
  return std::unexpected(FrameworkError{std::string(error_domain), ran->exit_code, text});
}

}  // namespace internal
}  // namespace taviscor::platform
