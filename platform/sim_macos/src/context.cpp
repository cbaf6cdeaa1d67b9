/*
 * Keeps the JSON state of a simulated machine in files under its root directory, and translates
 * between the paths tools name and the host paths behind them. A change runs through
 * Context::update, which holds a StateLock while it loads the state, lets a callback edit the copy
 * and stores the result. Readers go through snapshot, which copies the state and releases the lock
 * before returning. The .sim_macos directory must exist first, because neither the lock nor a
 * store creates it. The user lookups at the end work on a state already loaded and take no lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {

namespace {

// Compares whole components, so /a/root2 is not under /a/root, while a path does count as under
// itself. Dots are compared literally, so pass normalized paths.
bool under(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

}  // namespace

fs::path sim_dir(const fs::path& root) { return root / ".sim_macos"; }
fs::path state_file(const fs::path& root) { return sim_dir(root) / "state.json"; }
fs::path call_log_file(const fs::path& root) { return sim_dir(root) / "calls.jsonl"; }
fs::path faults_file(const fs::path& root) { return sim_dir(root) / "faults.json"; }

// The flock belongs to this open descriptor, so a second StateLock on the same root blocks even
// within one process. On failure fd_ is negative, which the destructor checks before closing.
StateLock::StateLock(const fs::path& root) {
  const fs::path file = sim_dir(root) / "state.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::optional<Json> load_state(const fs::path& root) {
  std::ifstream in(state_file(root), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, so a
  // missing, damaged or non-object file all end as nullopt.
  Json state = Json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  return state;
}

// The temporary name is fixed, so callers must hold the StateLock: two writers at once would
// truncate each other's text.
bool store_state(const fs::path& root, const Json& state) {
  const fs::path file = state_file(root);
  const fs::path temp = file.string() + ".tmp";
  const std::string text = state.dump(2) + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename makes the new state whole or absent for every reader; the
  // simulated machine needs no durability across a crash of this one, so no
  // fsync (which stalls for seconds on a busy disk).
  if (::close(fd) != 0) return false;
  return ::rename(temp.c_str(), file.c_str()) == 0;
}

Context::Context(fs::path root, std::string tool, Args args)
    : root_(std::move(root)), tool_(std::move(tool)), args_(std::move(args)) {}

// A variable that is empty, not plain digits or above 0x7fffffff is ignored: "501" gives 501,
// while "-1" falls through to the console user.
int Context::caller_uid() {
  if (const char* uid = std::getenv(kUidVariable); uid && *uid) {
    if (auto value = parse_number(uid, 0, 0x7fffffff)) return static_cast<int>(*value);
  }
  return console_uid(snapshot());
}

int Context::session_uid() {
  if (const char* uid = std::getenv(kSessionVariable); uid && *uid) {
    if (auto value = parse_number(uid, 0, 0x7fffffff)) return static_cast<int>(*value);
  }
  return caller_uid();
}

// With root /tmp/r, /etc/hosts becomes /tmp/r/etc/hosts, and a path already under /tmp/r is not
// prefixed twice. Normalizing first turns /../x into /x, so the dots are gone before the root is
// put in front. Relative paths pass through unchanged.
fs::path Context::host_path(std::string_view mac_path) const {
  const fs::path path(mac_path);
  if (!path.is_absolute()) return path;
  const fs::path normal = path.lexically_normal();
  if (under(root_, normal)) return normal;
  // A caller may name the root through a link (the root itself is canonical).
  std::error_code ec;
  // The weak form resolves the part that exists and keeps the rest, so a file about to be created
  // can be named through a link too.
  const fs::path real = fs::weakly_canonical(normal, ec);
  if (!ec && under(root_, real)) return real;
  return root_ / normal.relative_path();
}

// Undoes host_path: with root /tmp/r, /tmp/r/etc/hosts gives /etc/hosts and the root itself gives
// "/". Paths outside the root come back merely normalized.
std::string Context::mac_path(const fs::path& path) const {
  const fs::path normal = path.lexically_normal();
  if (!normal.is_absolute() || !under(root_, normal)) return normal.string();
  const fs::path rest = normal.lexically_relative(root_);
  if (rest.empty() || rest == ".") return "/";
  return "/" + rest.string();
}

// Standard input can be drained only once, so the first call reads it to the end and later calls
// return the kept string.
const std::string& Context::input() {
  if (!input_) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    input_ = std::move(data);
  }
  return *input_;
}

// The lock is held while the callback runs, so the callback must not call snapshot() or anything
// else that locks this root; it would wait forever on its own process.
Outcome Context::update(const std::function<Outcome(Json&)>& change) {
  StateLock lock(root_);
  if (!lock.held()) return fail(70, "sim_macos: cannot lock the simulated state\n");
  auto state = load_state(root_);
  if (!state) return fail(70, "sim_macos: the simulated state is missing or unreadable\n");
  Outcome outcome = change(*state);
  // A nonzero status skips the store, so a callback may edit the state halfway and still leave the
  // file as it was.
  if (outcome.status == 0 && !store_state(root_, *state)) {
    return fail(70, "sim_macos: cannot write the simulated state\n");
  }
  return outcome;
}

Json Context::snapshot() {
  StateLock lock(root_);
  auto state = load_state(root_);
  return state ? *state : Json::object();
}

std::string Context::tool_search_path() const {
  std::string path;
  // The root's directories come before the inherited PATH, so a launcher installed there wins over
  // a host program of the same name.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    path += (root_ / fs::path(dir).relative_path()).string() + ":";
  }
  const char* inherited = std::getenv("PATH");
  path += inherited && *inherited ? inherited : "/usr/bin:/bin";
  return path;
}

// The result points into the given state and is valid only while that state lives unmodified.
const Json* find_user_by_uid(const Json& state, int uid) {
  if (!state.contains("users")) return nullptr;
  for (const Json& user : state["users"]) {
    if (user.value("uid", -1) == uid) return &user;
  }
  return nullptr;
}

const Json* find_user_by_name(const Json& state, std::string_view name) {
  if (!state.contains("users")) return nullptr;
  for (const Json& user : state["users"]) {
    if (user.value("name", "") == name) return &user;
  }
  return nullptr;
}

int console_uid(const Json& state) {
  const auto it = state.find("console_uid");
  return it != state.end() && it->is_number_integer() ? it->get<int>() : 0;
}

namespace {
struct Group {
  std::string_view name;
  int gid;
};
constexpr Group kGroups[] = {{"wheel", 0}, {"daemon", 1}, {"staff", 20}, {"everyone", 12}, {"admin", 80}};
}  // namespace

// Names are tried before digits: "staff" gives 20, "501" gives 501, and an unknown word gives
// nullopt.
std::optional<int> group_id(std::string_view group) {
  for (const Group& g : kGroups) {
    if (g.name == group) return g.gid;
  }
  if (auto number = parse_number(group, 0, 0x7fffffff)) return static_cast<int>(*number);
  return std::nullopt;
}

std::string group_name(int gid) {
  for (const Group& g : kGroups) {
    if (g.gid == gid) return std::string(g.name);
  }
  return std::to_string(gid);
}

std::optional<long long> parse_number(std::string_view text, long long low, long long high) {
  // Eighteen digits at most stay below the long long limit of about 9.2e18. The digit loop also
  // refuses a minus sign, which from_chars would accept.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

}  // namespace taviscor::sim_macos
