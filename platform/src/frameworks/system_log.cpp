/*
 * Appends one line of local time, process name, process id and message to system.log under the
 * environment's /var/log. Logging is best effort: if the folder cannot be opened or the append
 * fails, the caller is not told.
 */
#include "taviscor/platform/frameworks/system_log.hpp"

#include <string>

#include "taviscor/platform/local_time.hpp"
#include "taviscor/platform/user.hpp"

namespace taviscor::platform {

void system_log(Env& env, std::string_view process, std::string_view message) {
  auto folder = env.open_directory(env.system_path("/var/log").string(), true);
  if (!folder) return;
  std::string line(message);
  // One message, one line.
  for (char& c : line) {
    // Replaced one for one, so a "\r\n" pair becomes two spaces.
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string text = format_local_time(env.wall_now(), "%Y-%m-%d %H:%M:%S") + " " +
                           std::string(process) + "[" + std::to_string(current_process_id()) + "]: " + line +
                           "\n";
  (void)(*folder)->append("system.log", text);
}

}  // namespace taviscor::platform
