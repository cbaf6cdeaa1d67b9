// One call of a tool: injected faults first, then the tool, then one line
// in the call log.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {

namespace {

using ToolFunction = Outcome (*)(Context&);

// The stand-in of each tool of the table of macOS tools, by its name.
struct ToolFunctionEntry {
  std::string_view tool;
  ToolFunction run;
};
constexpr ToolFunctionEntry kToolFunctions[] = {
    {"networksetup", run_networksetup},
    {"pfctl", run_pfctl},
    {"security", run_security},
    {"launchctl", run_launchctl},
    {"dscl", run_dscl},
    {"dscacheutil", run_dscacheutil},
    {"lsof", run_lsof},
    {"ps", run_ps},
    {"pkill", run_pkill},
    {"killall", run_killall},
    {"stat", run_stat},
    {"plutil", run_plutil},
    {"route", run_route},
    {"osascript", run_osascript},
    {"id", run_id},
    {"chown", run_chown},
    {"codesign", run_codesign},
    {"sysextd", run_sysextd},
    {"nehelper", run_nehelper},
};
// Every tool of the table has its stand-in, and no other.
static_assert(std::size(platform::kToolPaths) == std::size(kToolFunctions));
static_assert([] {
  for (const platform::ToolPath& tool : platform::kToolPaths) {
    bool found = false;
    for (const ToolFunctionEntry& entry : kToolFunctions) found = found || entry.tool == tool.tool;
    if (!found) return false;
  }
  return true;
}());

// The arguments as logged: a password given on a command line never
// reaches the log (standard input is never logged at all).
Json logged_arguments(const std::string& tool, const Args& args) {
  Json out = Json::array();
  // Also where a call runs security itself ("launchctl asuser UID security ...").
  bool password_command = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    if (args[i] == "add-generic-password" && (tool == "security" || tool == "launchctl"))
      password_command = true;
    if (password_command && args[i] == "-w" && i + 1 < args.size()) {
      out.push_back("<redacted>");
      ++i;
    }
  }
  return out;
}

void append_log(const fs::path& root, const Json& line) {
  const std::string text = line.dump() + "\n";
  const int fd = ::open(call_log_file(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: appends of concurrent calls do not interleave.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct Fault {
  std::optional<int> status;
  std::string out, err;
  int delay_ms = 0;
};

// The first fault for this call, if any. A fault with "times" is used that
// many times and then dropped; the file is rewritten under the state lock.
std::optional<Fault> take_fault(const fs::path& root, const std::string& tool, const Args& args) {
  const fs::path file = faults_file(root);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  StateLock lock(root);
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json faults = Json::parse(text, nullptr, false);
  if (faults.is_discarded() || !faults.is_array()) return std::nullopt;
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->is_object() || it->value("tool", "") != tool) continue;
    if (it->contains("args")) {
      try {
        if (!std::regex_search(joined, std::regex(it->value("args", "")))) continue;
      } catch (const std::regex_error&) {
        continue;
      }
    }
    Fault fault;
    if (it->contains("status")) fault.status = it->value("status", 1);
    fault.out = it->value("stdout", "");
    fault.err = it->value("stderr", "");
    fault.delay_ms = it->value("delay_ms", 0);
    if (it->contains("times")) {
      const int times = it->value("times", 1) - 1;
      if (times <= 0)
        faults.erase(it);
      else
        (*it)["times"] = times;
      const fs::path temp = file.string() + ".tmp";
      std::ofstream(temp, std::ios::binary | std::ios::trunc) << faults.dump(2) << "\n";
      fs::rename(temp, file, ec);
    }
    return fault;
  }
  return std::nullopt;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run_call(const fs::path& root, const std::string& tool, const Args& args) {
  ToolFunction run = nullptr;
  for (const ToolFunctionEntry& entry : kToolFunctions) {
    if (entry.tool == tool) run = entry.run;
  }
  if (!run) {
    write_all(STDERR_FILENO, "sim_macos: unknown tool " + tool + "\n");
    return 127;
  }
  Context ctx(root, tool, args);
  Json line = {{"tool", tool}, {"args", logged_arguments(tool, args)}};
  if (const char* uid = std::getenv(kUidVariable)) line["uid"] = uid;
  if (const char* session = std::getenv(kSessionVariable)) line["session"] = session;

  Outcome outcome;
  auto fault = take_fault(root, tool, args);
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault && fault->status) {
    outcome = Outcome{*fault->status, fault->out, fault->err};
    line["injected"] = true;
  } else {
    outcome = run(ctx);
  }
  write_all(STDOUT_FILENO, outcome.out);
  write_all(STDERR_FILENO, outcome.err);
  line["status"] = outcome.status;
  if (outcome.signal) line["signal"] = outcome.signal;
  append_log(root, line);
  return outcome.signal ? -outcome.signal : outcome.status;
}

}  // namespace taviscor::sim_macos
