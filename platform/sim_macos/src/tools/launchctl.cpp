// launchctl (jobs, session environment, running a program in a user's
// session) and osascript (the administrator prompt's "do shell script").

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim.hpp"

namespace taviscor::sim_macos {

namespace {

Outcome launchctl_usage() { return fail(64, "Usage: launchctl <subcommand> ... | help [subcommand]\n"); }

// The passed-through end of a child that used our own standard streams.
Outcome from_wait_status(int status) {
  if (WIFEXITED(status)) return Outcome{WEXITSTATUS(status), {}, {}};
  // A child ended by a signal has no exit code, so it gets 128 plus the signal number, as in a
  // shell: SIGKILL (9) gives 137. The raw signal also goes into the fourth field, which tells this
  // case from a program that itself exited with 137.
  if (WIFSIGNALED(status)) return Outcome{128 + WTERMSIG(status), {}, {}, WTERMSIG(status)};
  return fail(1, {});
}

// The executable a simulated program path names; only files under the root run.
std::optional<fs::path> runnable(Context& ctx, const std::string& program, std::string& error) {
  const fs::path host = ctx.host_path(program);
  std::error_code ec;
  // A relative path gets the same answer as a missing file; no working directory or search path is
  // tried.
  if (!fs::path(program).is_absolute() || !fs::exists(host, ec)) {
    error = std::string(std::strerror(ENOENT));
    return std::nullopt;
  }
  if (!resolves_under(ctx.root(), host)) {
    error = "refusing to run a program outside the simulated machine";
    return std::nullopt;
  }
  // errno is turned into text at once, before another call can change it.
  if (::access(host.c_str(), X_OK) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return host;
}

// The order of the checks decides what a call with several mistakes reports: argument count, UID
// syntax, root, known user, then the program. A caller without root who names an unknown UID
// therefore gets the privilege message, not status 3.
Outcome asuser(Context& ctx) {
  const Args& a = ctx.args();
  if (a.size() < 3) return launchctl_usage();
  // The upper limit is the largest 32-bit signed value, so the cast to int below cannot overflow.
  const auto uid = parse_number(a[1], 0, 0x7fffffff);
  if (!uid) return fail(64, "Usage: launchctl asuser <UID> <program> [arguments ...]\n");
  if (ctx.caller_uid() != 0) return fail(1, "This operation requires root privileges.\n");
  if (!find_user_by_uid(ctx.snapshot(), static_cast<int>(*uid))) {
    return fail(3, "Could not find domain for user " + a[1] + ": 3: No such process\n");
  }
  std::string error;
  const auto program = runnable(ctx, a[2], error);
  if (!program) return fail(1, "Could not exec " + a[2] + ": " + error + "\n");
  // The program runs as root inside the user's session, as on a Mac.
  // It stays on this simulated machine (TAVISCOR_SIM_ROOT), in the user's session.
  ChildSpec spec{*program,
                 {},
                 environment_with({std::string(kSessionVariable) + "=" + a[1],
                                   "TAVISCOR_SIM_ROOT=" + ctx.root().string()}),
                 std::nullopt};
  // argv[0] is the host path; the program's own arguments start at index 3, after the subcommand,
  // the UID and the program. For "asuser 501 /bin/x -v" the child gets the host path of /bin/x and
  // then "-v".
  spec.argv.push_back(program->string());
  spec.argv.insert(spec.argv.end(), a.begin() + 3, a.end());
  const auto status = run_inheriting(spec);
  if (!status) return fail(1, "Could not exec " + a[2] + ": " + std::strerror(errno) + "\n");
  return from_wait_status(*status);
}

// JSON object keys are strings, so the session's UID is turned into text: 501 becomes "501".
std::string domain_of(Context& ctx) { return std::to_string(ctx.session_uid()); }

// In a NAME=value entry a '=' inside the name would move the split, and a NUL byte would end the
// entry early.
bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Outcome session_env(Context& ctx) {
  const Args& a = ctx.args();
  const std::string& command = a[0];
  // The counts include the subcommand itself: setenv needs a key and a value, the other two only a
  // key.
  const std::size_t expected = command == "setenv" ? 3 : 2;
  if (a.size() != expected || !valid_variable_name(a[1]))
    return fail(64,
                "Usage: launchctl " + command + " <key>" + (command == "setenv" ? " <value>" : "") + "\n");
  if (command == "getenv") {
    // A mutable copy, because operator[] then adds missing members as null instead of requiring
    // them. Such additions stay in the copy.
    Json state = ctx.snapshot();
    const Json& env = state["launchd"]["user_env"][domain_of(ctx)];
    // An unset variable is not an error: getenv succeeds and prints nothing.
    if (env.is_object() && env.contains(a[1])) return ok(env[a[1]].get<std::string>() + "\n");
    return ok();
  }
  const std::string domain = domain_of(ctx);
  return ctx.update([&](Json& state) {
    Json& env = state["launchd"]["user_env"][domain];
    // The entry is null until the session's first variable is set, and must be an object before
    // keys are added or erased.
    if (!env.is_object()) env = Json::object();
    if (command == "setenv") {
      env[a[1]] = a[2];
    } else {
      // Erasing an absent key does nothing, so unsetenv succeeds either way.
      env.erase(a[1]);
    }
    return ok();
  });
}

// Whether the job's recorded process is still the one launchd started.
bool job_process_alive(Context& ctx, const Json& job) {
  // A job loaded without RunAtLoad has no pid member, reads as 0 and counts as not running. For a
  // recorded pid the start time must match as well: the kernel can give a dead process's number to
  // a new one, which must not be listed or signalled as this job.
  const int pid = job.value("pid", 0);
  if (pid <= 0) return false;
  const auto process = sim_process(ctx.root(), pid);
  return process && process->start_ticks == job.value("start_ticks", 0ULL);
}

// Sends SIGTERM, polls up to 100 times at 20 ms, about two seconds, and sends SIGKILL if the job
// still runs. Each look goes through job_process_alive, so a pid reused during the wait is not
// taken for the job.
void stop_job_process(Context& ctx, const Json& job) {
  if (!job_process_alive(ctx, job)) return;
  const int pid = job.value("pid", 0);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && job_process_alive(ctx, job); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (job_process_alive(ctx, job)) ::kill(pid, SIGKILL);
}

// Later code relies on the shape checked here: an object with a string Label and either a string
// Program or a non-empty ProgramArguments array. load reads Label without another test, and
// start_job calls argv.front() when Program is absent. On failure `error` starts with the path as
// the caller gave it.
std::optional<Json> read_job_file(Context& ctx, const std::string& path, std::string& error) {
  std::ifstream in(ctx.host_path(path), std::ios::binary);
  if (!in) {
    error = path + ": No such file or directory";
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string detail;
  auto plist = parse_plist(text, detail);
  if (!plist || !plist->is_object()) {
    error = path + ": Invalid property list (" + detail + ")";
    return std::nullopt;
  }
  if (!plist->contains("Label") || !(*plist)["Label"].is_string()) {
    error = path + ": Invalid property list (no Label)";
    return std::nullopt;
  }
  const bool has_program = plist->contains("Program") && (*plist)["Program"].is_string();
  // Only the array itself is checked here; start_job refuses elements that are not strings.
  const bool has_arguments = plist->contains("ProgramArguments") && (*plist)["ProgramArguments"].is_array() &&
                             !(*plist)["ProgramArguments"].empty();
  if (!has_program && !has_arguments) {
    error = path + ": Invalid property list (no Program or ProgramArguments)";
    return std::nullopt;
  }
  return plist;
}

// Starts the job's program as a root daemon of the simulated machine.
Outcome start_job(Context& ctx, const Json& plist, Json& job) {
  // `job` is written only after the daemon has started, so a failure at an earlier step leaves it
  // untouched.
  Args argv;
  if (plist.contains("ProgramArguments")) {
    for (const Json& arg : plist["ProgramArguments"]) {
      if (!arg.is_string()) return fail(1, "Load failed: 22: Invalid argument\n");
      argv.push_back(arg.get<std::string>());
    }
  }
  // Program names the file to run, ProgramArguments the whole argument vector including its first
  // element. Where only one is given it supplies the other: the first argument is the program, or
  // the program becomes the sole argument.
  const std::string program = plist.contains("Program") ? plist["Program"].get<std::string>() : argv.front();
  if (argv.empty()) argv.push_back(program);
  std::string error;
  const auto host = runnable(ctx, program, error);
  if (!host) return fail(1, "Load failed: 2: " + error + "\n");
  std::vector<std::string> overrides = {
      std::string(kUidVariable) + "=0", "TAVISCOR_SIM_ROOT=" + ctx.root().string(),
      "PATH=" + ctx.tool_search_path(), "HOME=" + ctx.host_path("/var/root").string()};
  if (plist.contains("EnvironmentVariables") && plist["EnvironmentVariables"].is_object()) {
    for (const auto& [name, value] : plist["EnvironmentVariables"].items()) {
      if (value.is_string()) overrides.push_back(name + "=" + value.get<std::string>());
    }
  }
  std::vector<std::string> env = environment_with(overrides);
  // Done after the merge, so neither the caller's session nor the job's own EnvironmentVariables
  // can tie the daemon to a user session.
  std::erase_if(env, [](const std::string& e) { return e.starts_with(std::string(kSessionVariable) + "="); });
  argv[0] = host->string();
  // A key that is absent or not a string gives an empty path.
  const auto log_path = [&](const char* key) {
    return plist.contains(key) && plist[key].is_string() ? ctx.host_path(plist[key].get<std::string>())
                                                         : fs::path();
  };
  ChildSpec spec{*host, argv, env, ctx.root()};
  const auto pid = start_daemon(spec, log_path("StandardOutPath"), log_path("StandardErrorPath"));
  if (!pid) return fail(1, std::string("Load failed: 5: ") + std::strerror(errno) + "\n");
  job["pid"] = *pid;
  // Read from the kernel at once: right after the exec the new program's
  // command line may not be readable yet, so it cannot yet be told a machine's process.
  job["start_ticks"] = process_start_ticks(*pid);
  return ok();
}

// The job files of a load or unload and whether "-w" was given; nothing for
// an option the command does not take (unload takes no "-F") or no file.
struct JobFiles {
  // Set by "-w": load then stores the label as not disabled, unload as disabled.
  bool write_override = false;
  Args paths;
};

std::optional<JobFiles> job_files(const Args& a, bool takes_force) {
  JobFiles files;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-w")
      files.write_override = true;
    else if (takes_force && a[i] == "-F")
      continue;
    else if (a[i].starts_with("-"))
      return std::nullopt;
    else
      files.paths.push_back(a[i]);
  }
  if (files.paths.empty()) return std::nullopt;
  return files;
}

// Runs `each` for every job file: the error texts joined in order, the
// status of the last one that failed (0 when none did).
template <class Each>
Outcome for_each_job_file(const Args& paths, Each&& each) {
  // A failing file does not stop the ones after it, and a later success does not clear the status:
  // 0, 113, 0 ends as 113.
  std::string err;
  int status = 0;
  for (const std::string& path : paths) {
    const Outcome outcome = each(path);
    // Collected from successes too, since load reports an already loaded service with status 0.
    err += outcome.err;
    if (outcome.status != 0) status = outcome.status;
  }
  return Outcome{status, {}, err};
}

Outcome load(Context& ctx) {
  const auto files = job_files(ctx.args(), /*takes_force=*/true);
  if (!files) return launchctl_usage();
  if (ctx.caller_uid() != 0) return fail(1, "Load failed: 1: Operation not permitted\n");
  return for_each_job_file(files->paths, [&](const std::string& path) {
    std::string error;
    auto plist = read_job_file(ctx, path, error);
    if (!plist) return fail(1, error + "\n");
    const std::string label = (*plist)["Label"];
    return ctx.update([&](Json& state) {
      Json& launchd = state["launchd"];
      // Must come before the test below: with "-w" the stored false lets even a file whose
      // Disabled is true load. Otherwise a stored entry wins, and the file's own Disabled is just
      // the fallback for a label without one.
      if (files->write_override) launchd["disabled"][label] = false;
      if (launchd["disabled"].value(label, plist->value("Disabled", false))) {
        return fail(1, path + ": service disabled\n");
      }
      // Loading a label again starts no second process and keeps the first definition.
      if (launchd["jobs"].contains(label)) return Outcome{0, {}, path + ": service already loaded\n"};
      // unload finds the job by this normalized path, so both sides must go through ctx.normalize.
      Json job = {{"label", label}, {"plist", ctx.normalize(path)}, {"definition", *plist}};
      if (plist->value("RunAtLoad", false)) {
        // Started before the job is recorded, so a failed start returns without adding the label
        // to `jobs`. On success `job` already carries its pid and start_ticks when it is stored.
        Outcome started = start_job(ctx, *plist, job);
        if (started.status != 0) return started;
      }
      launchd["jobs"][label] = std::move(job);
      return ok();
    });
  });
}

// Finds the job by the path of its file, not by label. The file is not read, so it may have
// changed or gone since the load. The record is copied out of the update because stopping the
// process needs its pid and start time after the entry is erased.
Outcome unload(Context& ctx) {
  const auto files = job_files(ctx.args(), /*takes_force=*/false);
  if (!files) return launchctl_usage();
  if (ctx.caller_uid() != 0) return fail(1, "Unload failed: 1: Operation not permitted\n");
  return for_each_job_file(files->paths, [&](const std::string& path) {
    const std::string mac = ctx.normalize(path);
    Json job;
    Outcome outcome = ctx.update([&](Json& state) {
      Json& jobs = state["launchd"]["jobs"];
      for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if ((*it).value("plist", "") != mac) continue;
        job = *it;
        // The key is the label and must be read before the erase, which invalidates the iterator.
        // The loop returns right after it for the same reason, so one path removes one job.
        if (files->write_override) state["launchd"]["disabled"][it.key()] = true;
        jobs.erase(it);
        return ok();
      }
      return fail(113, "Unload failed: 113: Could not find specified service\n");
    });
    // The process is stopped outside the state lock: it may itself call tools.
    if (outcome.status == 0) stop_job_process(ctx, job);
    return outcome;
  });
}

Outcome list(Context& ctx) {
  if (ctx.args().size() != 1) return launchctl_usage();
  Json state = ctx.snapshot();
  std::string out = "PID\tStatus\tLabel\n";
  for (const auto& [label, job] : state["launchd"]["jobs"].items()) {
    // A job that never started, or whose process has ended, shows "-" as its PID. The status
    // column is a fixed 0.
    out += (job_process_alive(ctx, job) ? std::to_string(job.value("pid", 0)) : std::string("-")) + "\t0\t" +
           label + "\n";
  }
  return ok(out);
}

}  // namespace

// The handlers read ctx.args() themselves, with the subcommand still at index 0, so their argument
// counts include it.
Outcome run_launchctl(Context& ctx) {
  const Args& a = ctx.args();
  if (a.empty()) return launchctl_usage();
  const std::string& command = a[0];
  if (command == "asuser") return asuser(ctx);
  if (command == "setenv" || command == "unsetenv" || command == "getenv") return session_env(ctx);
  if (command == "load") return load(ctx);
  if (command == "unload") return unload(ctx);
  if (command == "list") return list(ctx);
  return fail(64, "Unrecognized subcommand: " + command + "\n");
}

// ---- osascript ----

namespace {

// The text of one AppleScript string literal starting at `at` (a double
// quote); backslash escapes \" and \\ (and \n, \t) are undone.
std::optional<std::string> string_literal(std::string_view script, std::size_t& at) {
  // On success `at` is left just past the closing quote, where the caller goes on reading. A
  // missing opening or closing quote gives nothing.
  if (at >= script.size() || script[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < script.size(); ++at) {
    const char c = script[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c == '\\') {
      if (++at >= script.size()) return std::nullopt;
      const char e = script[at];
      // Characters other than n and t stand for themselves, which covers the escaped quote and
      // backslash. As the escaped character is consumed here, an escaped quote does not end the
      // literal.
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// For "  a b\n" the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain.
// Blank text has neither index and returns early.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

Outcome run_osascript(Context& ctx) {
  const Args& a = ctx.args();
  std::string script;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each "-e" must be followed by its text; several are joined by newlines into one script.
    if (a[i] != "-e" || i + 1 >= a.size())
      return fail(
          1, "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n");
    if (!script.empty()) script += "\n";
    script += a[++i];
  }
  if (script.empty())
    return fail(1,
                "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n");
  // The one statement this machine's scripts use:
  //   do shell script "<command>" [with administrator privileges]
  const std::string text = trim(script);
  constexpr std::string_view kDo = "do shell script ";
  const auto syntax_error = [&] {
    return fail(
        1, "0:" + std::to_string(text.size()) + ": syntax error: A unknown token can’t go here. (-2740)\n");
  };
  if (!text.starts_with(kDo)) return syntax_error();
  // The prefix ends in a single space and the quote must come right after it, so a second space is
  // a syntax error.
  std::size_t at = kDo.size();
  auto command = string_literal(text, at);
  if (!command) return syntax_error();
  const std::string rest = trim(std::string_view(text).substr(at));
  bool admin = false;
  if (rest == "with administrator privileges")
    admin = true;
  else if (!rest.empty())
    return syntax_error();

  std::vector<std::string> overrides = {"PATH=" + ctx.tool_search_path(),
                                        "TAVISCOR_SIM_ROOT=" + ctx.root().string()};
  // The administrator form sets the UID variable to 0 and drops the session variable below, just
  // as start_job does for a daemon. Without it, neither is altered here.
  if (admin) overrides.push_back(std::string(kUidVariable) + "=0");
  std::vector<std::string> env = environment_with(overrides);
  if (admin) {
    std::erase_if(env,
                  [](const std::string& e) { return e.starts_with(std::string(kSessionVariable) + "="); });
  }
  ChildSpec spec{"/bin/sh", {"/bin/sh", "-c", *command}, env, std::nullopt};
  auto captured = run_capturing(spec, {});
  if (!captured) return fail(1, std::string("osascript: cannot run /bin/sh: ") + std::strerror(errno) + "\n");
  // A command killed by a signal has no exit code and counts as 1.
  int status = WIFEXITED(captured->wait_status) ? WEXITSTATUS(captured->wait_status) : 1;
  // The command's own code appears only in the text, while osascript itself ends with 1. Exit code
  // 3 with "no" on standard error gives "execution error: no (3)"; the command's standard output
  // is not passed on.
  if (status != 0) {
    // do shell script reports a failed command as an execution error.
    return fail(1, "0:" + std::to_string(text.size()) + ": execution error: " + trim(captured->err) + " (" +
                       std::to_string(status) + ")\n");
  }
  // All trailing newlines are cut and one is put back: "a\n\n" becomes "a\n", and output of
  // newlines alone becomes nothing.
  std::string out = captured->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return ok(out.empty() ? std::string() : out + "\n");
}

}  // namespace taviscor::sim_macos
