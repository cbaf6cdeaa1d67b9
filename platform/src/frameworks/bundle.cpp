/*
 * Finds the application bundle around the running executable and reads text values from a bundle's
 * Info.plist by running plutil.
 */
#include "taviscor/platform/frameworks/bundle.hpp"

#include <nlohmann/json.hpp>

#include "taviscor/platform/tool_paths.hpp"
#include "taviscor/platform/user.hpp"

namespace taviscor::platform {

std::optional<std::filesystem::path> main_bundle_path(Env& env) {
  const auto executable = env.process_path(current_process_id());
  if (!executable) return std::nullopt;
  const std::filesystem::path exe(*executable);
  // For /Applications/X.app/Contents/MacOS/x, macos ends in MacOS, contents in Contents, and the
  // result is /Applications/X.app.
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app") {
    return contents.parent_path();
  }
  // Outside a bundle the executable's own directory stands in.
  return macos;
}

std::optional<std::string> bundle_info_string(Env& env, const std::filesystem::path& bundle,
                                              std::string_view key) {
  // As JSON, so that a value of another kind is told apart from text.
  const std::string plist = (bundle / "Contents/Info.plist").string();
  // The "-o -" pair sends the result to standard output, so the plist itself is not rewritten.
  auto ran = env.run_tool(platform::tools::plutil, {"-extract", std::string(key), "json", "-o", "-", plist});
  if (!ran || ran->exit_code != 0 || ran->signal != 0) return std::nullopt;
  // With exceptions off, malformed output becomes a discarded value, which fails the is_string()
  // test and ends as nullopt.
  const auto value = nlohmann::json::parse(ran->out, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace taviscor::platform
