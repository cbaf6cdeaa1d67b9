#include "taviscor/platform/sim_env.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <deque>
#include <mutex>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_env.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/tool_paths.hpp"

namespace taviscor::platform {

namespace {

struct Fault {
  Op op;
  int error;
  std::string object_contains;
  bool once;
};

constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::set_owner) + 1;

}  // namespace

struct SimEnv::Impl final : internal::PosixEnv {
  explicit Impl(SimEnvOptions options)
      : options_(std::move(options)), manual_wall_(options_.start) {}

  std::optional<int> simulated_fault(Op op, const std::string& object) override {
    counts_[static_cast<std::size_t>(op)].fetch_add(1);
    std::lock_guard lock(mutex_);
    if (kill_at_ != 0 && std::find(kill_ops_.begin(), kill_ops_.end(), op) != kill_ops_.end() &&
        ++kill_seen_ == kill_at_) {
      ::kill(::getpid(), SIGKILL);
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->op != op) continue;
      if (!it->object_contains.empty() && object.find(it->object_contains) == std::string::npos) continue;
      const int error = it->error;
      if (it->once) faults_.erase(it);
      return error;
    }
    return std::nullopt;
  }

  // A path that already lies below the root is kept, as the simulated
  // Mac's own tools keep it.
  std::filesystem::path system_path(const std::filesystem::path& absolute) const override {
    if (!absolute.is_absolute()) return absolute;
    const auto normal = absolute.lexically_normal();
    const auto relative = normal.lexically_relative(options_.root);
    if (!relative.empty() && *relative.begin() != "..") return normal;
    return options_.root / absolute.relative_path();
  }

  // Owners on the simulated Mac are its own users: the change is recorded
  // by its chown (given the entry itself, never a link's target), not
  // applied to this machine's file.
  EnvResult<void> change_owner(int dir_fd, const char* name, FileOwner owner, const std::string& object) override {
    if (auto injected = simulated_fault(Op::set_owner, object)) {
      return std::unexpected(EnvError{Op::set_owner, *injected, object, {}});
    }
    std::string target;
    if (dir_fd != AT_FDCWD) {
      const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
      std::string resolved(4096, '\0');
      const ssize_t n = ::readlink(link.c_str(), resolved.data(), resolved.size());
      if (n < 0) return std::unexpected(EnvError{Op::set_owner, errno, object, {}});
      resolved.resize(static_cast<std::size_t>(n));
      target = resolved;
    }
    if (name != nullptr) target = target.empty() ? std::string(name) : target + "/" + name;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return std::unexpected(EnvError{Op::set_owner, errno, object, {}});
    const std::string spec = std::to_string(owner.uid) + (owner.gid ? ":" + std::to_string(*owner.gid) : "");
    auto ran = run_tool(platform::tools::chown, {"-h", spec, target}, {});
    if (!ran) return std::unexpected(EnvError{Op::set_owner, ran.error().code, object, ran.error().message()});
    if (ran->exit_code != 0) {
      return std::unexpected(EnvError{Op::set_owner, EPERM, object, common::trim(ran->err)});
    }
    return {};
  }

  // The simulated Mac's users, as its id tool lists them.
  EnvResult<std::string> user_name(std::uint32_t uid) override {
    auto ran = run_tool(platform::tools::id, {"-nu", std::to_string(uid)}, {});
    if (!ran) return std::unexpected(std::move(ran).error());
    if (ran->exit_code != 0) return std::string();
    return common::trim(ran->out);
  }

  // Its users are not users of this machine, but their ids can still be
  // taken by a root process; without root the file is read as this
  // process, still never through a final link.
  EnvResult<std::string> read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                           std::size_t max_bytes) override {
    if (::geteuid() == 0) return PosixEnv::read_file_as_user(path, reader, max_bytes);
    return PosixEnv::read_file_as_user(path, FileOwner{::geteuid(), ::getegid()}, max_bytes);
  }

  // The simulated Mac's users are not users of this machine: the program
  // runs as the simulated user (TAVISCOR_SIM_UID, which its tools read),
  // and only a caller that is the simulated Mac's root may do it.
  EnvError exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                        const std::vector<std::string>& args) override {
    const std::string object = program.string();
    if (get_env("TAVISCOR_SIM_UID") != std::optional<std::string>("0")) {
      return EnvError{Op::spawn, EPERM, object, "only root can run a program as another user"};
    }
    auto name = user_name(uid);
    if (!name) return std::move(name).error();
    if (name->empty()) return EnvError{Op::spawn, ENOENT, object, "no user with id " + std::to_string(uid)};
    std::vector<std::string> env = env_snapshot();
    for (const std::string& entry : {"TAVISCOR_SIM_UID=" + std::to_string(uid), "HOME=" + system_path("/Users/" + *name).string(),
                                     "USER=" + *name, "LOGNAME=" + *name}) {
      const std::string prefix = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
      env.push_back(entry);
    }
    return exec_replacing(program, args, std::move(env));
  }

  // The simulated Mac keeps its console user in its own state: ask its
  // stat tool, as a Mac's owner of /dev/console would be asked.
  EnvResult<std::uint32_t> console_user() override {
    auto ran = run_tool(platform::tools::stat, {"-f", "%u", "/dev/console"}, {});
    if (!ran) return std::unexpected(std::move(ran).error());
    std::string text = ran->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ran->exit_code != 0 || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(EnvError{Op::stat, 0, "/dev/console", "stat gave no user id: " + ran->err});
    }
    return uid;
  }

  const Clock& wall_clock() override {
    if (options_.manual_clock) return manual_wall_;
    return PosixEnv::wall_clock();
  }

  MonotonicTime monotonic_now() override {
    if (!options_.manual_clock) return PosixEnv::monotonic_now();
    return MonotonicTime(std::chrono::nanoseconds(manual_monotonic_ns_.load()));
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    if (!options_.manual_clock) return PosixEnv::sleep_for(duration);
    advance(duration);
  }

  void advance(std::chrono::nanoseconds by) {
    if (!options_.manual_clock) return;
    manual_wall_.advance(by);
    manual_monotonic_ns_.fetch_add(by.count());
  }

  SimEnvOptions options_;
  ManualClock manual_wall_;
  std::atomic<std::int64_t> manual_monotonic_ns_{0};
  std::array<std::atomic<std::size_t>, kOpCount> counts_{};
  mutable std::mutex mutex_;
  std::deque<Fault> faults_;  // GUARDED_BY(mutex_)
  std::vector<Op> kill_ops_;   // GUARDED_BY(mutex_)
  std::size_t kill_at_ = 0;    // GUARDED_BY(mutex_)
  std::size_t kill_seen_ = 0;  // GUARDED_BY(mutex_)
};

SimEnv::SimEnv(SimEnvOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SimEnv::~SimEnv() = default;

const std::filesystem::path& SimEnv::root() const { return impl_->options_.root; }

void SimEnv::fail_next(Op op, int error, std::string object_contains) {
  std::lock_guard lock(impl_->mutex_);
  impl_->faults_.push_back(Fault{op, error, std::move(object_contains), true});
}

void SimEnv::fail_always(Op op, int error, std::string object_contains) {
  std::lock_guard lock(impl_->mutex_);
  impl_->faults_.push_back(Fault{op, error, std::move(object_contains), false});
}

void SimEnv::clear_faults() {
  std::lock_guard lock(impl_->mutex_);
  impl_->faults_.clear();
}

void SimEnv::kill_at(std::vector<Op> ops, std::size_t nth) {
  std::lock_guard lock(impl_->mutex_);
  impl_->kill_ops_ = std::move(ops);
  impl_->kill_at_ = nth;
  impl_->kill_seen_ = 0;
}

std::size_t SimEnv::count(Op op) const { return impl_->counts_[static_cast<std::size_t>(op)].load(); }

void SimEnv::advance(std::chrono::nanoseconds by) { impl_->advance(by); }

EnvResult<std::string> SimEnv::read_file(const std::filesystem::path& path) { return impl_->read_file(path); }
EnvResult<void> SimEnv::write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                          std::uint32_t mode) {
  return impl_->write_file_atomic(path, contents, mode);
}
EnvResult<bool> SimEnv::create_private_file(const std::filesystem::path& path, std::uint32_t mode) {
  return impl_->create_private_file(path, mode);
}
EnvResult<void> SimEnv::make_private_dir(const std::filesystem::path& path, std::uint32_t mode) {
  return impl_->make_private_dir(path, mode);
}
EnvResult<void> SimEnv::make_dirs(const std::filesystem::path& path) { return impl_->make_dirs(path); }
EnvResult<void> SimEnv::set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  return impl_->set_mode(path, mode);
}
EnvResult<FileInfo> SimEnv::stat(const std::filesystem::path& path) { return impl_->stat(path); }
EnvResult<std::vector<std::string>> SimEnv::list_dir(const std::filesystem::path& path) {
  return impl_->list_dir(path);
}
EnvResult<void> SimEnv::remove(const std::filesystem::path& path) { return impl_->remove(path); }
EnvResult<void> SimEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return impl_->rename(from, to);
}
EnvResult<std::unique_ptr<Directory>> SimEnv::open_directory(const std::string& path, bool create) {
  return impl_->open_directory(path, create);
}
const Clock& SimEnv::wall_clock() { return impl_->wall_clock(); }
MonotonicTime SimEnv::monotonic_now() { return impl_->monotonic_now(); }
void SimEnv::sleep_for(std::chrono::nanoseconds duration) { impl_->sleep_for(duration); }
EnvResult<void> SimEnv::random_bytes(std::span<unsigned char> out) { return impl_->random_bytes(out); }
EnvResult<Child> SimEnv::spawn(const ChildCommand& command, ChildEventHandler on_event) {
  return impl_->spawn(command, std::move(on_event));
}
EnvResult<ToolResult> SimEnv::run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const ToolOptions& options) {
  return impl_->run_tool(program, args, options);
}
EnvResult<void> SimEnv::signal_process(int pid, Signal signal) { return impl_->signal_process(pid, signal); }
bool SimEnv::process_exists(int pid) { return impl_->process_exists(pid); }
std::optional<std::string> SimEnv::process_path(int pid) { return impl_->process_path(pid); }
EnvError SimEnv::exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
  return impl_->exec_as_user(uid, program, args);
}
EnvResult<void> SimEnv::probe_tcp(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  return impl_->probe_tcp(ipv4, port, limit);
}
EnvResult<std::unique_ptr<UnixListener>> SimEnv::listen_unix(const std::filesystem::path& path) {
  return impl_->listen_unix(path);
}
EnvResult<std::unique_ptr<UnixStream>> SimEnv::connect_unix(const std::filesystem::path& path) {
  return impl_->connect_unix(path);
}
EnvResult<PeerCredentials> SimEnv::peer_credentials(int socket_fd) { return impl_->peer_credentials(socket_fd); }
EnvResult<std::uint32_t> SimEnv::console_user() { return impl_->console_user(); }
EnvResult<std::string> SimEnv::user_name(std::uint32_t uid) { return impl_->user_name(uid); }
EnvResult<void> SimEnv::set_owner(const std::filesystem::path& path, FileOwner owner) {
  return impl_->set_owner(path, owner);
}
EnvResult<std::string> SimEnv::read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                                 std::size_t max_bytes) {
  return impl_->read_file_as_user(path, reader, max_bytes);
}
std::filesystem::path SimEnv::system_path(const std::filesystem::path& absolute) const {
  return impl_->system_path(absolute);
}

std::optional<int> SimEnv::simulated_fault(Op op, const std::string& object) {
  return impl_->simulated_fault(op, object);
}

std::shared_ptr<Env> process_env_from_environment() {
  if (auto root = get_env("TAVISCOR_SIM_ROOT"); root) {
    const auto first = root->find_first_not_of(" \t\r\n");
    if (first != std::string::npos) return std::make_shared<SimEnv>(SimEnvOptions{.root = *root});
  }
  return std::shared_ptr<Env>(&default_env(), [](Env*) {});
}

}  // namespace taviscor::platform
