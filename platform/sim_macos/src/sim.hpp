#pragma once

// Internals of the stand-in program: the call context every tool receives,
// the locked state file, and helpers shared by the tools.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// What a tool hands back to the caller: exit status and the two outputs.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  // Set by tools that ran a child with the caller's own standard streams and
  // whose child ended by this signal: the tool ends by the same signal.
  int signal = 0;
};

inline Outcome ok(std::string out = {}) { return {0, std::move(out), {}}; }
inline Outcome fail(int status, std::string err) { return {status, {}, std::move(err)}; }

// Environment variables through which a simulated process knows who it is.
inline constexpr const char* kUidVariable = "TAVISCOR_SIM_UID";          // its user id ("0": root)
inline constexpr const char* kSessionVariable = "TAVISCOR_SIM_SESSION";  // the login session it runs in

class Context {
 public:
  Context(fs::path root, std::string tool, Args args);

  const fs::path& root() const { return root_; }
  const std::string& tool() const { return tool_; }
  const Args& args() const { return args_; }

  // The simulated user id of the caller: TAVISCOR_SIM_UID when set, else the
  // console user's (the desktop application runs as the console user).
  int caller_uid();
  // The user whose login session the caller runs in: TAVISCOR_SIM_SESSION
  // (set by "launchctl asuser"), else the caller's own user.
  int session_uid();

  // A macOS path as a file under the root. A path that already lies under
  // the root is kept; a relative path stays relative.
  fs::path host_path(std::string_view mac_path) const;
  // A path under the root as the macOS path it stands for.
  std::string mac_path(const fs::path& path) const;
  // The macOS path of an argument that may be given either way.
  std::string normalize(std::string_view path) const { return mac_path(host_path(path)); }

  // The whole of standard input (read once).
  const std::string& input();

  // Runs `change` on the state under the exclusive state lock and writes the
  // state back when the outcome's status is 0; a failed change leaves the
  // state as it was.
  Outcome update(const std::function<Outcome(Json&)>& change);
  // Reads the state under the lock.
  Json snapshot();

  // PATH for processes the tools start: the simulated tool folders first.
  std::string tool_search_path() const;

 private:
  fs::path root_;
  std::string tool_;
  Args args_;
  std::optional<std::string> input_;
};

// The state file's lock, held for the life of the value.
class StateLock {
 public:
  explicit StateLock(const fs::path& root);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

fs::path sim_dir(const fs::path& root);
// Reads and writes the state file; the caller holds the lock.
std::optional<Json> load_state(const fs::path& root);
bool store_state(const fs::path& root, const Json& state);
// The state of a freshly laid out root.
Json initial_state(const LayoutOptions& options);

// Users and groups of the state.
const Json* find_user_by_uid(const Json& state, int uid);
const Json* find_user_by_name(const Json& state, std::string_view name);
int console_uid(const Json& state);  // 0 when nobody is logged in
std::optional<int> group_id(std::string_view group);
std::string group_name(int gid);

// Strict decimal numbers: digits only, no sign, within [low, high].
std::optional<long long> parse_number(std::string_view text, long long low, long long high);

// A process of the machine whose executable lies under the root.
struct SimProcess {
  pid_t pid = 0;
  std::string exe;   // its macOS path (a script's path for interpreted programs)
  std::string name;  // the last component of exe
  Args argv;         // its command line
  unsigned long long start_ticks = 0;
  // The user it runs as on the simulated machine: TAVISCOR_SIM_UID of its
  // environment; absent means the console user's.
  std::optional<int> sim_uid;
};
// Every such process except the calling one, in ascending pid order.
std::vector<SimProcess> sim_processes(const fs::path& root);
std::optional<SimProcess> sim_process(const fs::path& root, pid_t pid);
// The kernel's start time of a process; 0 when it has gone.
unsigned long long process_start_ticks(pid_t pid);

// Signal names ("HUP", "SIGHUP", "9") to numbers; nullopt for unknown ones.
std::optional<int> parse_signal(std::string_view name);

// A child that uses the caller's standard streams; gives its wait status.
struct ChildSpec {
  fs::path program;
  Args argv;                     // argv[0] included
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::optional<fs::path> cwd;
};
// Runs the child to its end. Fails (nullopt, errno set) when it cannot start.
std::optional<int> run_inheriting(const ChildSpec& spec);
// Runs the child with `input` on its standard input and both outputs captured.
struct Captured {
  int wait_status = 0;
  std::string out;
  std::string err;
};
std::optional<Captured> run_capturing(const ChildSpec& spec, std::string_view input);
// Starts a detached daemon: new session, standard input from /dev/null, the
// outputs appended to the given files (/dev/null when empty). Gives its pid.
std::optional<pid_t> start_daemon(const ChildSpec& spec, const fs::path& out_file, const fs::path& err_file);

// The current environment with `overrides` ("NAME=value") put in place.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Whether `path` (resolved through links) lies under `root`.
bool resolves_under(const fs::path& root, const fs::path& path);

// A property list (XML form) as JSON: dict -> object, array -> array,
// string/date/data -> string, integer -> number, real -> number, true/false.
std::optional<Json> parse_plist(std::string_view text, std::string& error);

// The tools. Each takes the context and gives the outcome.
Outcome run_networksetup(Context& ctx);
Outcome run_pfctl(Context& ctx);
Outcome run_security(Context& ctx);
Outcome run_launchctl(Context& ctx);
Outcome run_dscl(Context& ctx);
Outcome run_dscacheutil(Context& ctx);
Outcome run_lsof(Context& ctx);
Outcome run_ps(Context& ctx);
Outcome run_pkill(Context& ctx);
Outcome run_killall(Context& ctx);
Outcome run_stat(Context& ctx);
Outcome run_plutil(Context& ctx);
Outcome run_route(Context& ctx);
Outcome run_osascript(Context& ctx);
Outcome run_id(Context& ctx);
Outcome run_chown(Context& ctx);
Outcome run_codesign(Context& ctx);
Outcome run_sysextd(Context& ctx);   // the SystemExtensions framework's service
Outcome run_nehelper(Context& ctx);  // the NetworkExtension framework's service

// One call of `tool`: fault injection, the tool, the call log. Gives the
// exit status (or the negated signal the process must end with).
int run_call(const fs::path& root, const std::string& tool, const Args& args);

}  // namespace taviscor::sim_macos
