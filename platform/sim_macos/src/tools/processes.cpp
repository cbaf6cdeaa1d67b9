// lsof, ps, pkill and killall over the processes of the simulated machine
// (those whose executable lies under the root); no other process of this
// machine is ever listed or signalled.

#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "sim.hpp"

namespace taviscor::sim_macos {

namespace {

// One row of a /proc/net table. The row names no process, so run_lsof links it to one through
// inode, which also appears in the links under /proc/<pid>/fd.
struct Socket {
  bool tcp = true;
  // Set from the table the row came from, so it says how the address is printed: IPv6 text gets
  // brackets to keep its colons apart from the port's.
  bool v6 = false;
  std::string local_address, remote_address;
  int local_port = 0, remote_port = 0;
  int state = 0;  // /proc/net/tcp state: 1 established, 10 listen
  // read_sockets drops rows with inode 0, so a stored socket has an inode a descriptor can point
  // to.
  unsigned long inode = 0;
};

std::string address_text(const std::string& hex, bool v6) {
  // Zero-filled, so a text shorter than expected leaves the remaining bytes at 0 and does not read
  // past its end.
  unsigned char bytes[16] = {};
  const std::size_t count = v6 ? 16 : 4;
  for (std::size_t i = 0; i < count && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  // The kernel prints each 32-bit word in host order.
  for (std::size_t w = 0; w < count; w += 4) {
    // Reversing the four bytes gives the network order that inet_ntop expects, on a little-endian
    // host. IPv6 repeats this for its four words; it does not reverse the 16 bytes as a whole.
    std::swap(bytes[w], bytes[w + 3]);
    std::swap(bytes[w + 1], bytes[w + 2]);
  }
  // INET6_ADDRSTRLEN is the larger of the two address lengths, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return v6 ? "[" + std::string(text) + "]" : std::string(text);
}

// Gathers the sockets of all four tables without any filter; run_lsof narrows them down and finds
// their owners.
std::vector<Socket> read_sockets() {
  std::vector<Socket> sockets;
  for (const auto& [file, tcp, v6] : {std::tuple{"/proc/net/tcp", true, false},
                                      {"/proc/net/tcp6", true, true},
                                      {"/proc/net/udp", false, false},
                                      {"/proc/net/udp6", false, true}}) {
    // A table that cannot be opened gives no lines and so adds no sockets, as on a kernel without
    // IPv6.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth column, so the nine before it have to be read even where their
      // values are not used. A row with fewer columns is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      Socket s;
      s.tcp = tcp;
      s.v6 = v6;
      // Splits "0100007F:1F90" at the colon. The port is plain hex and needs no byte swap: 1F90
      // becomes 8080.
      const auto split = [&](const std::string& both, std::string& address, int& port) {
        const auto colon = both.find(':');
        address = address_text(both.substr(0, colon), v6);
        port = static_cast<int>(std::stoul(both.substr(colon + 1), nullptr, 16));
      };
      split(local, s.local_address, s.local_port);
      split(remote, s.remote_address, s.remote_port);
      // The state is hex as well: "0A" becomes 10, the listen state, and "01" becomes 1.
      s.state = static_cast<int>(std::stoul(state, nullptr, 16));
      s.inode = std::stoul(inode);
      // Inode 0 means that no open descriptor stands behind the row, for example a connection in
      // TIME_WAIT, so it could not be matched to a process.
      if (s.inode != 0) sockets.push_back(std::move(s));
    }
  }
  return sockets;
}

// The socket inodes a process holds, with their descriptor numbers.
std::map<unsigned long, int> socket_fds(pid_t pid) {
  // Keyed by inode for the lookup in run_lsof. When several descriptors share one socket, emplace
  // keeps the first one met, so the socket is listed once per process.
  std::map<unsigned long, int> out;
  std::error_code ec;
  // With the error code passed, a process that has already ended or whose directory may not be
  // read yields an empty map, not an exception.
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // Files, pipes and other descriptors have different link targets. A link that vanished since
    // the directory was read is skipped too.
    if (link_ec || !target.starts_with("socket:[")) continue;
    // The prefix is 8 characters long, and stoul stops at the closing bracket: "socket:[4711]"
    // gives 4711.
    const unsigned long inode = std::stoul(target.substr(8));
    if (auto fd = parse_number(entry.path().filename().string(), 0, 1 << 30))
      out.emplace(inode, static_cast<int>(*fd));
  }
  return out;
}

// The filter of lsof's -i option. An empty member sets no limit, so a default-constructed value
// accepts every socket.
struct InternetSpec {
  std::optional<bool> tcp;  // nullopt: any protocol
  std::optional<int> port;
};

// Reads the protocol and then the port: "4TCP:8080" loses the "4", sets tcp to true and port to
// 8080. "UDP" sets the protocol alone, ":53" the port alone. Returns nullopt when the text does
// not fit this form.
std::optional<InternetSpec> parse_internet_spec(std::string_view spec) {
  InternetSpec out;
  if (spec.starts_with("4") || spec.starts_with("6")) spec.remove_prefix(1);
  if (spec.starts_with("TCP") || spec.starts_with("tcp")) {
    out.tcp = true;
    spec.remove_prefix(3);
  } else if (spec.starts_with("UDP") || spec.starts_with("udp")) {
    out.tcp = false;
    spec.remove_prefix(3);
  }
  // Nothing after the protocol is valid and leaves the port open; an empty spec therefore matches
  // all sockets.
  if (spec.empty()) return out;
  // Whatever follows the protocol has to be a port, so a host such as "@localhost:80" is refused
  // here.
  if (spec.front() != ':') return std::nullopt;
  auto port = parse_number(spec.substr(1), 0, 65535);
  if (!port) return std::nullopt;
  out.port = static_cast<int>(*port);
  return out;
}

// Also supplies the text that run_lsof appends to its message about an unacceptable Internet
// address.
Outcome lsof_usage() {
  return fail(1,
              "lsof: usage: [-?abhKlnNoOPRtUvVX] [+|-c c] [+|-d s] [+D D] [+|-E] [+|-e s] [+|-f[gG]]\n"
              " [-F [f]] [-g [s]] [-i [i]] [+|-L [l]] [+m [m]] [+|-M] [-o [o]] [-p s]\n"
              " [+|-r [t]] [-s [p:s]] [-S [t]] [-T [t]] [-u s] [+|-w] [-x [fl]] [--] [names]\n");
}

}  // namespace

// Filters the sockets first, then walks the simulated processes and prints those that hold a
// remaining socket. The filters combine with "and": protocol, port and state must all fit.
Outcome run_lsof(Context& ctx) {
  const Args& a = ctx.args();
  std::optional<InternetSpec> internet;
  std::optional<std::string> fields;
  std::optional<int> wanted_state;
  bool terse = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg.starts_with("-i")) {
      std::string spec = arg.substr(2);
      // The value may be attached ("-iTCP:80") or be the next argument. An argument starting with
      // "-" is left alone, so in "-i -n" the -i stands without a value and selects all sockets.
      if (spec.empty() && i + 1 < a.size() && !a[i + 1].starts_with("-")) spec = a[++i];
      internet = parse_internet_spec(spec);
      if (!internet) return fail(1, "lsof: unacceptable Internet address: " + spec + "\n" + lsof_usage().err);
    } else if (arg.starts_with("-s")) {
      // Unlike -i, this option needs a value, so the next argument is taken whatever it starts
      // with.
      std::string spec = arg.substr(2);
      if (spec.empty() && i + 1 < a.size()) spec = a[++i];
      if (spec == "TCP:ESTABLISHED")
        wanted_state = 1;
      else if (spec == "TCP:LISTEN")
        wanted_state = 10;
      else
        return fail(1, "lsof: unknown protocol state name: " + spec + "\n");
    } else if (arg.starts_with("-F")) {
      // A bare "-F" stores an empty string, which still selects field output; that is why the
      // later test asks whether fields is set and not whether it has letters.
      fields = arg.substr(2);
      for (char c : *fields) {
        if (std::string_view("pcnfLu0").find(c) == std::string_view::npos) return lsof_usage();
      }
    } else if (arg.starts_with("-") && arg.size() > 1 &&
               arg.find_first_not_of("nPt", 1) == std::string::npos) {
      if (arg.find('t') != std::string::npos) terse = true;
    } else {
      return lsof_usage();
    }
  }
  // Without -i there is no socket selection to work from, so the call ends as a usage error.
  if (!internet) return lsof_usage();
  const std::vector<Socket> sockets = read_sockets();
  // Holds pointers into sockets, which therefore has to outlive this map and must not grow once
  // the map is filled.
  std::map<unsigned long, const Socket*> by_inode;
  for (const Socket& s : sockets) {
    if (internet->tcp && *internet->tcp != s.tcp) continue;
    // A port matches at either end, so ":8080" finds both the listener on 8080 and a client
    // connected to it.
    if (internet->port && s.local_port != *internet->port && s.remote_port != *internet->port) continue;
    // The state names accepted above belong to TCP, so a state filter also removes every UDP
    // socket.
    if (wanted_state && (!s.tcp || s.state != *wanted_state)) continue;
    by_inode.emplace(s.inode, &s);
  }
  std::string out;
  for (const SimProcess& process : sim_processes(ctx.root())) {
    // Starts anew for each process and collects the sockets that passed the filters, with the
    // descriptor each is held by.
    std::vector<std::pair<int, const Socket*>> open;
    for (const auto& [inode, fd] : socket_fds(process.pid)) {
      if (auto it = by_inode.find(inode); it != by_inode.end()) open.emplace_back(fd, it->second);
    }
    if (open.empty()) continue;
    // socket_fds is ordered by inode, so the rows have to be sorted to appear in descriptor order.
    std::sort(open.begin(), open.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // Tested before fields, so -t wins when both are given. A process with several matching
    // sockets still prints its id once.
    if (terse) {
      out += std::to_string(process.pid) + "\n";
      continue;
    }
    const auto name = [](const Socket& s) {
      std::string text = s.local_address + ":" + std::to_string(s.local_port);
      if (s.remote_port != 0) text += "->" + s.remote_address + ":" + std::to_string(s.remote_port);
      return text;
    };
    // One value per line, marked by its first letter. The "p" and "f" lines come out whatever
    // letters were asked for, since they separate processes and descriptors; "c" and "n" lines
    // need their letter.
    if (fields) {
      out += "p" + std::to_string(process.pid) + "\n";
      if (fields->find('c') != std::string::npos) out += "c" + process.name + "\n";
      for (const auto& [fd, s] : open) {
        out += "f" + std::to_string(fd) + "\n";
        if (fields->find('n') != std::string::npos) out += "n" + name(*s) + "\n";
      }
      continue;
    }
    // Printed just before the first row, so a search without a match has no header and out stays
    // empty for the test below.
    if (out.empty()) out = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
    for (const auto& [fd, s] : open) {
      out += process.name.substr(0, 9) + " " + std::to_string(process.pid) + " user " + std::to_string(fd) +
             "u IPv" + (s->v6 ? "6" : "4") + " 0x0 0t0 " + (s->tcp ? "TCP " : "UDP ") + name(*s) +
             (s->tcp && s->state == 1    ? " (ESTABLISHED)"
              : s->tcp && s->state == 10 ? " (LISTEN)"
                                         : "") +
             "\n";
    }
  }
  // No match is reported by status 1 alone, without a message.
  if (out.empty()) return fail(1, {});
  return ok(out);
}

// Needs at least one -p and one -o. Both may be repeated and add to their lists, and the rows
// follow the order in which the ids were given.
Outcome run_ps(Context& ctx) {
  const Args& a = ctx.args();
  std::vector<pid_t> pids;
  std::vector<std::pair<std::string, std::optional<std::string>>> columns;
  const auto usage = [] {
    return fail(1,
                "usage: ps [-AaCcEefhjlMmrSTvwXx] [-O fmt | -o fmt] [-G gid[,gid...]]\n          [-p "
                "pid[,pid...]]\n");
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == "-p" || a[i] == "-o") && i + 1 < a.size()) {
      const bool is_pid = a[i] == "-p";
      std::istringstream list(a[++i]);
      // The ids are split at commas, while a format is read whole because its commas may belong to
      // a title. The delimiter \x01 stands for a character not expected in a format.
      for (std::string item; std::getline(list, item, is_pid ? ',' : '\x01');) {
        if (is_pid) {
          auto pid = parse_number(item, 0, 0x7fffffff);
          if (!pid) return fail(1, "ps: illegal process id: " + item + "\n");
          pids.push_back(static_cast<pid_t>(*pid));
        } else {
          // "comm=", "pid=TITLE" or a comma list of names with default titles.
          const auto eq = item.find('=');
          // With an equals sign the rest of the argument is the title: "pid=A,B" is one column
          // titled "A,B", and "comm=" has an empty title. Without one, "pid,comm" becomes two
          // columns without a title of their own.
          if (eq != std::string::npos) {
            columns.emplace_back(item.substr(0, eq), item.substr(eq + 1));
          } else {
            std::istringstream names(item);
            for (std::string n; std::getline(names, n, ',');) columns.emplace_back(n, std::nullopt);
          }
        }
      }
    } else {
      return usage();
    }
  }
  if (pids.empty() || columns.empty()) return usage();
  // Unknown columns are refused before any process is looked up; the last branch of the row code
  // relies on this and treats what remains as args or command.
  for (const auto& [column, title] : columns) {
    if (column != "comm" && column != "pid" && column != "args" && column != "command" && column != "ppid" &&
        column != "uid") {
      return fail(1, "ps: " + column + ": keyword not found\n");
    }
  }
  std::string out;
  bool header = false;
  std::string titles;
  for (const auto& [column, title] : columns) {
    // One column without a title of its own is enough for a header line. "pid,comm" prints "PID
    // COMM", while "pid=" and "comm=" together print no header.
    if (!title) header = true;
    std::string upper = column;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    titles += (titles.empty() ? "" : " ") + title.value_or(upper);
  }
  if (header) out += titles + "\n";
  bool any = false;
  for (pid_t pid : pids) {
    auto process = sim_process(ctx.root(), pid);
    // Ids outside the simulated machine are passed over silently, and so are those of processes
    // that have ended.
    if (!process) continue;
    any = true;
    std::string line;
    for (const auto& [column, title] : columns) {
      if (!line.empty()) line += " ";
      if (column == "comm") {
        line += process->exe;
      } else if (column == "pid") {
        line += std::to_string(process->pid);
      } else if (column == "uid") {
        // A process without a recorded simulated user counts as belonging to the console user.
        line += std::to_string(process->sim_uid.value_or(console_uid(ctx.snapshot())));
      } else if (column == "ppid") {
        std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name in the stat line stands in parentheses and may itself hold spaces or
        // ")", so the search goes for the last one. "42 (a) b) S 7" leaves "S 7", and the parent
        // is 7.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        line += ppid;
      } else {
        // The path of the executable takes the place of argv[0], so the arguments are joined from
        // index 1.
        std::string joined = process->exe;
        for (std::size_t k = 1; k < process->argv.size(); ++k) joined += " " + process->argv[k];
        line += joined;
      }
    }
    out += line + "\n";
  }
  // Status 1 means that none of the ids was found; the header, if there is one, is printed even
  // then.
  return Outcome{any ? 0 : 1, out, {}};
}

namespace {

// "-9", "-KILL", "-SIGKILL": the signal of a leading option.
std::optional<int> signal_option(std::string_view arg) {
  // A lone "-" has no signal part and is refused before parse_signal sees an empty text.
  if (!arg.starts_with("-") || arg.size() < 2) return std::nullopt;
  return parse_signal(arg.substr(1));
}

}  // namespace

// Signals each simulated process that fits the pattern and, with -U, the user. Status 0 means at
// least one was signalled, 1 none, and 2 a wrong call.
Outcome run_pkill(Context& ctx) {
  const Args& a = ctx.args();
  int signal = SIGTERM;
  bool full = false, exact = false;
  std::optional<std::string> pattern;
  std::optional<std::string> real_user;  // -U: only processes of this user (id or name)
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // The pattern has to be the last argument: anything after it, even an option, ends in the
    // usage error.
    if (pattern)
      return fail(2,
                  "usage: pkill [-signal] [-ILfilnovx] [-F pidfile] [-G gid]\n             [-P ppid] [-U "
                  "uid] [-g pgrp] [-t tty] [-u euid] pattern ...\n");
    if (arg == "-f")
      full = true;
    else if (arg == "-x")
      exact = true;
    else if (arg == "-U") {
      if (i + 1 >= a.size()) return fail(2, "pkill: option requires an argument -- U\n");
      real_user = a[++i];
    } else if (auto s = signal_option(arg))
      signal = *s;
    else if (arg.starts_with("-"))
      return fail(2, "pkill: illegal option -- " + arg.substr(1) + "\n");
    else
      pattern = arg;
  }
  if (!pattern) return fail(2, "usage: pkill [-signal] [-ILfilnovx] pattern ...\n");
  std::regex expression;
  try {
    // The parentheses make the anchors cover the whole pattern: for "a|b" the result is "^(a|b)$",
    // whereas "^a|b$" would also match "ax".
    expression = std::regex(exact ? "^(" + *pattern + ")$" : *pattern, std::regex::extended);
  } catch (const std::regex_error& e) {
    return fail(2, "pkill: Cannot compile regular expression `" + *pattern + "' (" + e.what() + ")\n");
  }
  std::optional<int> user_id;
  int console = 0;
  // The user is resolved before the first signal goes out, so an unknown user leaves all processes
  // untouched.
  if (real_user) {
    Json state = ctx.snapshot();
    console = console_uid(state);
    const Json* user = nullptr;
    // A number is tried as a user id first. If no user has that id, the same text is still looked
    // up as a name.
    if (auto number = parse_number(*real_user, 0, 0x7fffffff))
      user = find_user_by_uid(state, static_cast<int>(*number));
    if (!user) user = find_user_by_name(state, *real_user);
    if (!user) return fail(2, "pkill: invalid user name: " + *real_user + "\n");
    user_id = user->value("uid", -1);
  }
  int matched = 0;
  for (const SimProcess& process : sim_processes(ctx.root())) {
    // A process without a simulated user belongs to the console user. The value of console matters
    // only when -U was given, which is also when it is set.
    if (user_id && process.sim_uid.value_or(console) != *user_id) continue;
    std::string subject = process.name;
    // With -f the whole argument list, joined by spaces, is searched; otherwise just the process
    // name.
    if (full) {
      subject.clear();
      for (const std::string& arg : process.argv) subject += (subject.empty() ? "" : " ") + arg;
    }
    if (!std::regex_search(subject, expression)) continue;
    // A process that ended in the meantime makes kill fail and is not counted.
    if (::kill(process.pid, signal) == 0) ++matched;
  }
  return Outcome{matched > 0 ? 0 : 1, {}, {}};
}

// Names are compared whole, not as patterns. It works in two steps: system daemons in the state
// first, real processes second, with one shared count of matches.
Outcome run_killall(Context& ctx) {
  const Args& a = ctx.args();
  int signal = SIGTERM;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // Options end at the first name; from there on even an argument starting with "-" is taken as
    // a name.
    if (!names.empty() || !arg.starts_with("-")) {
      names.push_back(arg);
    } else if (arg == "-s" || arg == "-d" || arg == "-v" || arg == "-m") {
      return fail(1, "killall: option " + arg + " is not supported by the simulated killall\n");
    } else if (auto s = signal_option(arg)) {
      signal = *s;
    } else {
      return fail(1, "killall: unknown signal " + arg.substr(1) +
                         "; valid signals:\nHUP INT QUIT ABRT KILL ALRM TERM USR1 USR2\n");
    }
  }
  if (names.empty())
    return fail(1,
                "usage: killall [-delmsvqz] [-help] [-I] [-u user] [-t tty] [-c cmd] [-SIGNAL] [cmd]...\n");
  int matched = 0;
  const bool root = ctx.caller_uid() == 0;
  // The system's own daemons exist only in the state; signalling one is recorded.
  Outcome recorded = ctx.update([&](Json& state) {
    for (auto& [name, daemon] : state["system_daemons"].items()) {
      // A daemon without a "running" entry counts as stopped and cannot be signalled.
      if (std::find(names.begin(), names.end(), name) == names.end() || !daemon.value("running", false))
        continue;
      // For a caller other than root the daemon is passed over without being counted, so naming
      // nothing else ends in the "No matching processes" message.
      if (!root) continue;
      daemon["signals"].push_back(signal);
      ++matched;
    }
    return ok();
  });
  // If the state could not be updated, the call ends before any real process is signalled.
  if (recorded.status != 0) return recorded;
  for (const SimProcess& process : sim_processes(ctx.root())) {
    // Each process is visited once, so a name given twice does not signal it twice.
    if (std::find(names.begin(), names.end(), process.name) == names.end()) continue;
    if (::kill(process.pid, signal) == 0) ++matched;
  }
  if (matched == 0) return fail(1, "No matching processes belonging to you were found\n");
  return ok();
}

}  // namespace taviscor::sim_macos
