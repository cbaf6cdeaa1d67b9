#pragma once

// The process-wide file logger of taviscor-desktop and taviscor-helper.
//
// `log_message` writes one time-stamped line to the component's ".log" file
// (INFO) or ".err" file (ERROR), moves both files aside when the local day
// changes, deletes rotated files once they are seven days old, and in
// development mode echoes each line to the console. It never fails its
// caller: the first problem with the log files is printed once on standard
// error, prefixed "[LOGGER] ", and the program goes on.
//
// Files are reached through descriptors: the directory is walked one
// component at a time without following symbolic links that another user
// owns, and log files are opened without following links and refused when
// they are not plain files with a single link. The helper runs as root and
// writes into a folder the user controls, so no link may turn its appends or
// its chmod towards another file.
//
// Any thread may log; lines of concurrent callers never interleave.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::observability {

enum class LogLevel { info, error };

// The text of a level inside a line: "INFO" or "ERROR".
std::string_view log_level_text(LogLevel level);

struct LoggerConfig {
  std::string log_path;           // directory + "/" + component + ".log"
  std::string err_path;           // directory + "/" + component + ".err"
  std::uint32_t dir_mode = 0755;  // mode given to the directory before each write
  bool ensure_dir = true;         // create the directory and set its mode before every write
  bool production = true;         // false in development mode
};

// The configuration for a component name, read from the environment
// (TAVISCOR_MODE, TAVISCOR_APP_LOG_DIR, HOME); the helper's system log folder
// is resolved through `env` (below the root of a simulated system). Never
// fails. Without `env`: the real system.
LoggerConfig build_config(std::string_view component, const platform::Env& env);
LoggerConfig build_config(std::string_view component);
// The same with the log folder handed in by the caller: `app_log_dir`
// (trimmed, when not blank) in place of TAVISCOR_APP_LOG_DIR.
LoggerConfig build_config(std::string_view component, const platform::Env& env,
                          const std::optional<std::string>& app_log_dir);

// TAVISCOR_APP_LOG_DIR trimmed, when set and not blank.
std::optional<std::string> helper_app_log_dir_from_env();

// Where a logger writes its console echo and its one "[LOGGER] " report.
struct ConsoleSinks {
  std::function<void(std::string_view)> out;  // INFO echo
  std::function<void(std::string_view)> err;  // ERROR echo and the logger's own failure report
};
ConsoleSinks process_console();

// One logger: configuration, rotation state and clock. The process-wide one
// sits behind `log_message`; tests build their own with a manual clock.
class Logger {
 public:
  // Files go through `env` (nullptr: the real system), which must outlive
  // the logger.
  Logger(LoggerConfig config, const platform::Clock& clock, ConsoleSinks console,
         platform::Env* env = nullptr);
  // Files and the wall clock come from `env`, which the logger keeps alive.
  Logger(LoggerConfig config, ConsoleSinks console, std::shared_ptr<platform::Env> env);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(LogLevel level, bool dev_only, std::string_view message);
  const LoggerConfig& config() const;
  // True once a failure was reported on the console.
  bool write_error_reported() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sets the process-wide configuration from `build_config(component)`. Only
// the first configuration of a process takes effect; returns whether this
// call was that one. Logging before any configuration configures
// "taviscor_desktop".
bool configure_logger(std::string_view component);
// The same on the environment `env` (nullptr: the real system): its files,
// its clock and its system log folder.
bool configure_logger(std::string_view component, std::shared_ptr<platform::Env> env);
// The same with the log folder the caller chose (nothing: the variable).
bool configure_logger(std::string_view component, std::shared_ptr<platform::Env> env,
                      const std::optional<std::string>& app_log_dir);

// The configuration of the process-wide logger (configuring it as
// `log_message` does when nothing has yet): where its lines go.
const LoggerConfig& process_logger_config();

// Writes one line through the process-wide logger.
void log_message(LogLevel level, bool dev_only, std::string_view message);

inline void log_info(std::string_view message) { log_message(LogLevel::info, false, message); }
inline void log_error(std::string_view message) { log_message(LogLevel::error, false, message); }

// The pieces of the algorithm, exposed for tests. Paths are plain texts; the
// file operations act on descriptors of the directory that holds them.

// The local day "%Y-%m-%d" of a file's modification time, if readable.
std::optional<std::string> log_file_day(const std::string& path, platform::Env& env);
// The day the rotation state starts from: the day of the ".log" file, else
// of the ".err" file, else `today`.
std::string initial_rotation_day(const LoggerConfig& config, const std::string& today, platform::Env& env);

}  // namespace taviscor::observability
