// Laying out a simulated root, and the files tests read.

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {

namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs work: it closes
// the string, adds an escaped quote and opens a new string. The text it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

Json user_entry(int uid, const std::string& name, int gid, const std::string& home,
                const std::string& shell) {
  return {{"uid", uid}, {"name", name}, {"gid", gid}, {"home", home}, {"shell", shell}};
}

Json keychain(int owner) {
  return {{"owner_uid", owner}, {"certificates", Json::array()}, {"generic_passwords", Json::array()}};
}

Json proxy() { return {{"server", ""}, {"port", 0}, {"enabled", false}, {"authenticated", false}}; }

}  // namespace

// Builds the state of a fresh machine with two users: root, and the console user in group 20. The
// login keychain and the home directory's owner entry are keyed by paths built from the user's
// name, so the same home string must serve for all of them. Without the default route option,
// default_route is present but null rather than absent.
Json initial_state(const LayoutOptions& options) {
  const SimUser& user = options.console_user;
  const std::string home = "/Users/" + user.name;
  Json state = {
      {"version", 1},
      {"console_uid", user.uid},
      {"users", Json::array({user_entry(0, "root", 0, "/var/root", "/bin/sh"),
                             user_entry(user.uid, user.name, 20, home, user.shell)})},
      {"network_services", Json::array()},
      {"default_route",
       options.default_route ? Json{{"gateway", "192.168.1.1"}, {"interface", "en0"}} : Json()},
      {"pf", {{"enabled", false}, {"anchors", Json::object()}}},
      {"keychains",
       {{"/Library/Keychains/System.keychain", keychain(0)},
        {home + "/Library/Keychains/login.keychain-db", keychain(user.uid)}}},
      {"launchd", {{"jobs", Json::object()}, {"disabled", Json::object()}, {"user_env", Json::object()}}},
      {"system_daemons", {{"mDNSResponder", {{"running", true}, {"signals", Json::array()}}}}},
      {"file_owners", {{home, {{"uid", user.uid}, {"gid", 20}}}}},
      {"dns_cache_flushes", 0},
  };
  // Both proxy records are separate values, so changing a service's web proxy leaves its secure
  // one alone.
  for (const std::string& name : options.network_services) {
    state["network_services"].push_back(
        {{"name", name}, {"web_proxy", proxy()}, {"secure_web_proxy", proxy()}, {"ipv6", "automatic"}});
  }
  return state;
}

// May be run again on an existing root: directories, placeholder files and the certificate bundle
// are kept, while shell links and launchers are replaced. The state comes last, so an earlier
// failure leaves an old state untouched. The first failure that is reported ends the work and is
// returned as text.
std::expected<void, std::string> lay_out_root(const fs::path& root_in, const LayoutOptions& options) {
  std::error_code ec;
  fs::create_directories(root_in, ec);
  if (ec) return std::unexpected("cannot create " + root_in.string() + ": " + ec.message());
  // The launchers embed this path, so it is made absolute and free of links once, here. The
  // directory has to be created first, because canonical fails on a path that does not exist.
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) return std::unexpected("cannot resolve " + root_in.string() + ": " + ec.message());
  const fs::path program = options.program.empty() ? fs::path(TAVISCOR_SIM_MACOS_PROGRAM) : options.program;
  if (!fs::exists(program, ec))
    return std::unexpected("the stand-in program is missing: " + program.string());
  const SimUser& user = options.console_user;
  // The name becomes a path component, and uid 0 and the name root already belong to the fixed
  // root entry. The explicit length 4 is needed because the character set contains a NUL: without
  // it the set would end there and the space after it would not be refused.
  if (user.uid <= 0 || user.name.empty() || user.name == "root" ||
      user.name.find_first_of("/\n\0 ", 0, 4) != std::string::npos) {
    return std::unexpected("the console user must be a named user other than root");
  }
  const std::string home = "Users/" + user.name;
  for (const std::string& dir : std::vector<std::string>{"Applications",
                                                         "Library/Keychains",
                                                         "Library/LaunchDaemons",
                                                         "Library/PrivilegedHelperTools",
                                                         "Library/Logs",
                                                         home + "/Library/Keychains",
                                                         home + "/Library/Logs",
                                                         home + "/Applications",
                                                         "var/run",
                                                         "var/log",
                                                         "var/root/Library/Keychains",
                                                         "tmp",
                                                         "dev",
                                                         "etc/ssl",
                                                         "bin",
                                                         "sbin",
                                                         "usr/bin",
                                                         "usr/sbin",
                                                         "usr/libexec",
                                                         ".sim_macos"}) {
    fs::create_directories(root / dir, ec);
    if (ec) return std::unexpected("cannot create " + (root / dir).string() + ": " + ec.message());
  }
  fs::permissions(root / ".sim_macos", fs::perms::owner_all, ec);
  // Files that stand for devices and keychain databases; their content lives
  // in the state.
  for (const std::string& file : std::vector<std::string>{"dev/console", "Library/Keychains/System.keychain",
                                                          home + "/Library/Keychains/login.keychain-db"}) {
    // The unnamed stream creates an empty file and closes it at once. The check matters because
    // opening an existing file this way would truncate it.
    if (!fs::exists(root / file, ec)) std::ofstream(root / file, std::ios::binary);
  }
  // The shells scripts name by path run the machine's own shells.
  for (const char* shell : {"bin/sh", "bin/bash"}) {
    // Creating a link fails when the name is taken, so the one from an earlier layout is removed
    // first.
    fs::remove(root / shell, ec);
    fs::create_symlink(fs::path("/") / shell, root / shell, ec);
    if (ec) return std::unexpected("cannot link " + (root / shell).string() + ": " + ec.message());
  }
  // The system's root certificates, read by tools that build CA bundles.
  if (!fs::exists(root / "etc/ssl/cert.pem", ec)) {
    // A host without a bundle at this place gets an empty cert.pem, so the path can still be
    // opened.
    fs::copy_file("/etc/ssl/certs/ca-certificates.crt", root / "etc/ssl/cert.pem", ec);
    if (ec) std::ofstream(root / "etc/ssl/cert.pem", std::ios::binary);
  }
  for (const ToolPath& tool : tool_paths()) {
    const fs::path launcher = root / fs::path(tool.mac_path).relative_path();
    // Written beside its final name and renamed, so a tool started during a new layout finds
    // either the old launcher or the new one, not half a script.
    const fs::path temp = launcher.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      // The script passes the tool's name and the root as the first two options, then the caller's
      // arguments untouched through "$@". With exec the program takes over the shell's process, so
      // the caller sees its pid and exit status directly.
      out << "#!/bin/sh\nexec " << shell_quote(program.string()) << " --sim-tool=" << tool.tool
          << " --sim-root=" << shell_quote(root.string()) << " \"$@\"\n";
      if (!out) return std::unexpected("cannot write " + temp.string());
    }
    // A rename keeps the mode, so the execute bits are set before the launcher appears under its
    // final name.
    fs::permissions(temp,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    fs::rename(temp, launcher, ec);
    if (ec) return std::unexpected("cannot install " + launcher.string() + ": " + ec.message());
  }
  // The lock file lives in .sim_macos, so the lock can be taken only after the directories are
  // made.
  StateLock lock(root);
  if (!lock.held()) return std::unexpected("cannot lock the state of " + root.string());
  // When a readable state is kept, the call log and the faults are kept with it. A missing or
  // damaged state is replaced even when keep_state is set.
  if (options.keep_state && load_state(root)) return {};
  if (!store_state(root, initial_state(options)))
    return std::unexpected("cannot write " + state_file(root).string());
  // A fresh state starts without recorded calls or faults. Removing a file that is not there is no
  // error.
  fs::remove(call_log_file(root), ec);
  fs::remove(faults_file(root), ec);
  return {};
}

// The result is a copy, so it can be used after the lock is released, though other processes may
// have changed the file by then.
std::expected<Json, std::string> read_state(const fs::path& root) {
  StateLock lock(root);
  if (!lock.held()) return std::unexpected("cannot lock the state of " + root.string());
  auto state = load_state(root);
  if (!state) return std::unexpected("cannot read " + state_file(root).string());
  return *state;
}

// A missing log means no calls so far and gives an empty list. One line that does not parse fails
// the whole read, and a blank line counts as such.
std::expected<std::vector<Json>, std::string> read_call_log(const fs::path& root) {
  std::vector<Json> lines;
  std::ifstream in(call_log_file(root), std::ios::binary);
  if (!in) return lines;
  for (std::string line; std::getline(in, line);) {
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded()) return std::unexpected("a call log line is not JSON: " + line);
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Replaces the whole list rather than adding to it. A value that is not an array is refused before
// any file is touched.
std::expected<void, std::string> write_faults(const fs::path& root, const Json& faults) {
  if (!faults.is_array()) return std::unexpected("the faults must be a JSON array");
  StateLock lock(root);
  const fs::path file = faults_file(root);
  const fs::path temp = file.string() + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed into place.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << faults.dump(2) << "\n";
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());
  return {};
}

}  // namespace taviscor::sim_macos
