/*
 * Simulates a Mac below a root folder by wrapping a base Env. Many operations first pass through
 * Impl::check, which counts them, may end the process, and may return an injected errno; otherwise
 * the call goes on to the base. Opened folders, files and sockets come back in wrappers holding a
 * reference to the same Impl, so they obey the same switches and must not outlive the SimEnv.
 * Changes not yet flushed are recorded so that crash followed by restart puts the old bytes back.
 * Owners, users and system tools are answered by the simulated Mac's own tools or state file.
 */
#include "taviscor/platform/sim_env.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <csignal>

#include "posix_env.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/tool_paths.hpp"

namespace taviscor::platform {

namespace {

// One armed failure. An empty `object_contains` matches any object of that operation; otherwise it
// is a plain substring test. With `once` set, the fault leaves the list when it fires.
struct Fault {
  Op op;
  int error;
  std::string object_contains;
  bool once;
};

// Sizes the counter array, which check indexes by the enum value. It relies on set_times being the
// last enumerator: an Op added after it would index past the end.
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::set_times) + 1;

// What a power cut stops: every operation that changes a file or folder.
bool changes_files(Op op) {
  switch (op) {
    case Op::write:
    case Op::sync:
    case Op::rename:
    case Op::make_dir:
    case Op::set_mode:
    case Op::remove:
    case Op::open:
    case Op::set_owner:
    case Op::make_link:
    case Op::set_times:
      return true;
    case Op::resolve:
    case Op::read:
    case Op::list:
    case Op::stat:
    case Op::random:
    case Op::spawn:
    case Op::signal:
    case Op::connect:
    case Op::listen:
      return false;
  }
  // Reached only by a value not listed above, which is treated as a change. The switch has no
  // default label, so a compiler can warn when a new Op is left out.
  return true;
}

std::unexpected<EnvError> failure(Op op, int code, std::string object) {
  return std::unexpected(EnvError{op, code, std::move(object), {}});
}

}  // namespace

// The state shared by the environment and the wrappers it hands out. The initialisers read
// `options_` rather than the parameter, which has been moved from by then, so `options_` has to
// stay declared before `base_` and `manual_wall_`.
struct SimEnv::Impl {
  Impl(SimEnv& self, SimEnvOptions options)
      : self_(self),
        options_(std::move(options)),
        base_(env_or_default(options_.base)),
        manual_wall_(options_.start) {}

  // Counts `op`, ends the process when a kill is due, and gives the errno
  // value it is to fail with.
  std::optional<int> check(Op op, const std::string& object) {
    // Counted before anything can fail, so count() gives attempts, including those that end in an
    // injected error.
    counts_[static_cast<std::size_t>(op)].fetch_add(1);
    common::MutexLock lock(mutex_);
    // The increment stands last so that only a matching operation on a matching object is counted.
    // With the kill armed at 2 for writes to "db", writes to "a.db", "log" and "b.db" bring the
    // count to 1, 1 and 2, and the process dies before the third write reaches the base. SIGKILL
    // cannot be caught, so no destructor runs and no buffer is flushed.
    if (kill_at_ != 0 && std::find(kill_ops_.begin(), kill_ops_.end(), op) != kill_ops_.end() &&
        (kill_object_.empty() || object.find(kill_object_) != std::string::npos) &&
        ++kill_seen_ == kill_at_) {
      ::kill(::getpid(), SIGKILL);
    }
    // Tested before the fault list, so a one-time fault is not used up by an operation that the
    // crash stops anyway.
    if (crashed_ && changes_files(op)) return EIO;
    // The first match in the order of arming wins. Two one-time write faults, ENOSPC and then EIO,
    // fail the first write with ENOSPC and the second with EIO; the third goes through.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->op != op) continue;
      if (!it->object_contains.empty() && object.find(it->object_contains) == std::string::npos) continue;
      // Copied out first, because the erase below destroys the fault and invalidates the iterator.
      const int error = it->error;
      if (it->once) faults_.erase(it);
      return error;
    }
    return std::nullopt;
  }

  // The simulated Mac's state while no fault is armed; defined with the users below.
  std::optional<nlohmann::json> machine_state_without_faults(std::string_view tool);

  // --- what was not flushed ---------------------------------------------------

  // Before `path` changes: the first change since its last flush keeps what
  // it holds now, which is what a crash leaves.
  void changing(const std::string& path) {
    // Must be called before the bytes change, since it reads the old contents from the file
    // itself. For a file holding "a", appending "b" and "c" without a flush keeps "a". With a
    // flush after "b", the record is dropped and the append of "c" records "ab".
    if (!options_.track_unsynced) return;
    common::MutexLock lock(mutex_);
    // A later change must not overwrite the record, or restart would bring back bytes that were
    // never flushed.
    if (unsynced_.contains(path)) return;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened for reading is recorded as empty, so restart leaves an empty
    // file at that path.
    unsynced_[path] = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
  }

  // Drops the record: what the file holds now would survive a crash. It also serves removals,
  // where a record left behind would make restart create the file again.
  void synced(const std::string& path) {
    common::MutexLock lock(mutex_);
    unsynced_.erase(path);
  }

  // The record follows the file to its new name, and whatever was recorded for the replaced file
  // goes. The rename itself is not undone by restart. If an unflushed temporary, recorded as
  // empty, is renamed over `conf`, a crash leaves `conf` empty, not with its old contents.
  void renamed(const std::string& from, const std::string& to) {
    common::MutexLock lock(mutex_);
    // Taken out before `to` is erased, so that a rename onto the same name keeps its record.
    auto node = unsynced_.extract(from);
    unsynced_.erase(to);
    if (!node.empty()) {
      node.key() = to;
      unsynced_.insert(std::move(node));
    }
  }

  // Sets only the flag. The files keep their new bytes until restart; meanwhile check answers EIO
  // to operations that change files.
  void crash() {
    common::MutexLock lock(mutex_);
    crashed_ = true;
  }

  void restart() {
    common::MutexLock lock(mutex_);
    // Written straight to the files, past check, which would still refuse because the crash flag
    // is set. Truncation matters where the old contents are shorter than the new.
    for (const auto& [path, contents] : unsynced_) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
    }
    unsynced_.clear();
    crashed_ = false;
  }

  // --- the simulated Mac's owners -----------------------------------------------

  // Owners on the simulated Mac are its own users: the change is recorded
  // by its chown (given the entry itself, never a link's target), not
  // applied to this machine's file.
  EnvResult<void> change_owner(const std::string& target, FileOwner owner, const std::string& object) {
    // The lock taken inside check is released when it returns. It must not be held across the
    // run_tool call below, which calls check again for the spawn.
    if (auto injected = check(Op::set_owner, object)) return failure(Op::set_owner, *injected, object);
    // Asked of the base directly, so it adds nothing to the stat count and uses up no stat fault.
    // A missing file is reported with its own errno rather than as a chown failure.
    if (auto exists = base_.stat(target); !exists) return failure(Op::set_owner, exists.error().code, object);
    // Gives "501:20" for uid 501 with gid 20, and "501" when no group is set, which leaves the
    // group as it is.
    const std::string owner_text =
        std::to_string(owner.uid) + (owner.gid ? ":" + std::to_string(*owner.gid) : "");
    auto ran = self_.run_tool(platform::tools::chown, {"-h", owner_text, target}, {});
    // A chown that could not be started is still reported as a set_owner failure, with the spawn's
    // message as detail, since the caller asked for an owner and not for a tool.
    if (!ran)
      return std::unexpected(EnvError{Op::set_owner, ran.error().code, object, ran.error().message()});
    if (ran->exit_code != 0) {
      return std::unexpected(EnvError{Op::set_owner, EPERM, object, common::trim(ran->err)});
    }
    return {};
  }

  // Does nothing on the real clock. In manual mode both clocks move by the same amount, so wall
  // time and monotonic time stay in step.
  void advance(std::chrono::nanoseconds by) {
    if (!options_.manual_clock) return;
    manual_wall_.advance(by);
    manual_monotonic_ns_.fetch_add(by.count());
  }

  // Used to run the simulated Mac's tools through the environment's own checks and path mapping.
  SimEnv& self_;
  SimEnvOptions options_;
  Env& base_;
  ManualClock manual_wall_;
  // Nanoseconds since the environment was made: it starts at zero, while the wall clock starts at
  // `options_.start`.
  std::atomic<std::int64_t> manual_monotonic_ns_{0};
  // Atomic and outside the mutex, so count() can read them without locking.
  std::array<std::atomic<std::size_t>, kOpCount> counts_{};
  mutable common::Mutex mutex_;
  std::deque<Fault> faults_ TAVISCOR_GUARDED_BY(mutex_);
  std::vector<Op> kill_ops_ TAVISCOR_GUARDED_BY(mutex_);
  std::size_t kill_at_ TAVISCOR_GUARDED_BY(mutex_) = 0;
  std::size_t kill_seen_ TAVISCOR_GUARDED_BY(mutex_) = 0;
  std::string kill_object_ TAVISCOR_GUARDED_BY(mutex_);
  bool crashed_ TAVISCOR_GUARDED_BY(mutex_) = false;
  // What each file changed since its last flush held at that flush.
  std::map<std::string, std::string> unsynced_ TAVISCOR_GUARDED_BY(mutex_);
};

namespace {

// A folder of the simulated Mac: the fault switches before each step, the
// owners recorded by its chown, the changes noted for a crash.
class SimDirectory final : public Directory {
 public:
  SimDirectory(SimEnv::Impl& sim, std::unique_ptr<Directory> inner, std::string resolved)
      : sim_(sim), inner_(std::move(inner)), resolved_(std::move(resolved)) {}

  const std::string& path() const override { return inner_->path(); }

  EnvResult<FileInfo> stat(const std::string& name) override {
    if (auto injected = sim_.check(Op::stat, full(name))) return failure(Op::stat, *injected, full(name));
    return inner_->stat(name);
  }

  EnvResult<void> append(const std::string& name, std::string_view bytes) override {
    if (auto injected = sim_.check(Op::write, full(name))) return failure(Op::write, *injected, full(name));
    // After the check, so an injected failure leaves both the file and the records untouched.
    sim_.changing(resolved(name));
    return inner_->append(name, bytes);
  }

  EnvResult<void> rename(const std::string& from, const std::string& to) override {
    if (auto injected = sim_.check(Op::rename, full(from))) return failure(Op::rename, *injected, full(from));
    auto renamed = inner_->rename(from, to);
    // Moved only once the real rename has worked; after a failure the old name still holds the
    // unflushed bytes.
    if (renamed) sim_.renamed(resolved(from), resolved(to));
    return renamed;
  }

  EnvResult<void> remove(const std::string& name) override {
    if (auto injected = sim_.check(Op::remove, full(name))) return failure(Op::remove, *injected, full(name));
    auto removed = inner_->remove(name);
    if (removed) sim_.synced(resolved(name));
    return removed;
  }

  EnvResult<std::vector<std::string>> list() override {
    if (auto injected = sim_.check(Op::list, path())) return failure(Op::list, *injected, path());
    return inner_->list();
  }

  EnvResult<void> set_mode(std::uint32_t mode) override {
    if (auto injected = sim_.check(Op::set_mode, path())) return failure(Op::set_mode, *injected, path());
    return inner_->set_mode(mode);
  }

  EnvResult<std::string> read(const std::string& name, std::size_t max_bytes) override {
    if (auto injected = sim_.check(Op::read, full(name))) return failure(Op::read, *injected, full(name));
    return inner_->read(name, max_bytes);
  }

  EnvResult<void> write_file(const std::string& name, std::string_view bytes,
                             const WriteOptions& options) override {
    // The switches for open, write and mode are passed before the inner call, so an injected
    // failure at one of them happens with no byte written. The mode is checked only when the
    // caller asked for an exact one, as the others leave no separate step to fail.
    for (const Op op : {Op::open, Op::write}) {
      if (auto injected = sim_.check(op, full(name))) return failure(op, *injected, full(name));
    }
    if (options.exact_mode) {
      if (auto injected = sim_.check(Op::set_mode, full(name)))
        return failure(Op::set_mode, *injected, full(name));
    }
    // The old contents are recorded here and nothing below drops the record, so this write stays
    // lost on a crash until a flush is reported for the file.
    sim_.changing(resolved(name));
    WriteOptions without_owner = options;
    // The owner is withheld from the inner directory, which would apply it to this machine's file.
    // It is handed to the simulated chown after the write; if that fails, the new bytes are
    // already in place.
    without_owner.owner.reset();
    if (auto written = inner_->write_file(name, bytes, without_owner); !written) return written;
    if (options.owner) return sim_.change_owner(resolved(name), *options.owner, full(name));
    return {};
  }

  EnvResult<void> set_owner(const std::string& name, FileOwner owner) override {
    // The entry itself: a link is refused, and so is a file with another
    // link, as the real system refuses them.
    auto info = inner_->stat(name);
    if (!info) return failure(Op::set_owner, info.error().code, full(name));
    if (info->type == FileType::symlink) return failure(Op::set_owner, ELOOP, full(name));
    // Directories skip the link test because they commonly have more than one link. A regular file
    // with two links is refused, and so is a socket or a pipe.
    if (info->type != FileType::directory && (info->type != FileType::regular || info->links != 1)) {
      return std::unexpected(
          EnvError{Op::set_owner, EINVAL, full(name), "not a plain file with a single link"});
    }
    return sim_.change_owner(resolved(name), owner, full(name));
  }

  EnvResult<void> set_own_owner(FileOwner owner) override {
    // Uses the resolved path because chown runs with -h: given a link to the folder, it would
    // change the link and not the folder.
    return sim_.change_owner(resolved_, owner, path());
  }

 private:
  std::string full(const std::string& name) const { return path() + "/" + name; }
  std::string resolved(const std::string& name) const { return resolved_ + "/" + name; }

  SimEnv::Impl& sim_;
  std::unique_ptr<Directory> inner_;
  std::string resolved_;  // the folder's path with its links resolved
};

// Matches faults by the socket's path, as the stream has no other name. Peer lookup, timeouts and
// close go straight through, with no switch of their own.
class SimStream final : public UnixStream {
 public:
  SimStream(SimEnv::Impl& sim, std::unique_ptr<UnixStream> inner, std::string name)
      : sim_(sim), inner_(std::move(inner)), name_(std::move(name)) {}

  EnvResult<std::size_t> read_some(std::span<char> out) override {
    if (auto injected = sim_.check(Op::read, name_)) return failure(Op::read, *injected, name_);
    return inner_->read_some(out);
  }
  EnvResult<void> write_all(std::string_view bytes) override {
    if (auto injected = sim_.check(Op::write, name_)) return failure(Op::write, *injected, name_);
    return inner_->write_all(bytes);
  }
  EnvResult<PeerCredentials> peer() const override { return inner_->peer(); }
  EnvResult<void> set_timeout(std::chrono::milliseconds timeout) override {
    return inner_->set_timeout(timeout);
  }
  void close() override { inner_->close(); }

 private:
  SimEnv::Impl& sim_;
  std::unique_ptr<UnixStream> inner_;
  std::string name_;
};

class SimListener final : public UnixListener {
 public:
  SimListener(SimEnv::Impl& sim, std::unique_ptr<UnixListener> inner) : sim_(sim), inner_(std::move(inner)) {}

  EnvResult<std::unique_ptr<UnixStream>> accept() override {
    auto stream = inner_->accept();
    if (!stream) return std::unexpected(std::move(stream).error());
    // An accepted stream takes the listener's path as its name, so one fault text covers both ends
    // of a connection when they use the same path. The accept itself has no switch; a listen fault
    // fires earlier, in listen_unix.
    return std::unique_ptr<UnixStream>(new SimStream(sim_, std::move(*stream), inner_->path().string()));
  }
  const std::filesystem::path& path() const override { return inner_->path(); }
  void close() override { inner_->close(); }

 private:
  SimEnv::Impl& sim_;
  std::unique_ptr<UnixListener> inner_;
};

// Files read and written in pieces: the fault switches before each step.
class SimReadableFile final : public ReadableFile {
 public:
  SimReadableFile(SimEnv::Impl& sim, std::unique_ptr<ReadableFile> inner, std::string name)
      : sim_(sim), inner_(std::move(inner)), name_(std::move(name)) {}

  EnvResult<std::size_t> read_some(std::span<char> out) override {
    if (auto injected = sim_.check(Op::read, name_)) return failure(Op::read, *injected, name_);
    // Checked for each piece, not once per file, so a kill or fault can strike partway through a
    // long read.
    return inner_->read_some(out);
  }

 private:
  SimEnv::Impl& sim_;
  std::unique_ptr<ReadableFile> inner_;
  std::string name_;
};

class SimWritableFile final : public WritableFile {
 public:
  SimWritableFile(SimEnv::Impl& sim, std::unique_ptr<WritableFile> inner, std::string name)
      : sim_(sim), inner_(std::move(inner)), name_(std::move(name)) {}

  EnvResult<void> append(std::string_view bytes) override {
    if (auto injected = sim_.check(Op::write, name_)) return failure(Op::write, *injected, name_);
    // Called for each append, though only the first after a flush records anything. The name is
    // the path as given to create_new_file, which lets a later SimEnv::rename with the same
    // spelling find the record.
    sim_.changing(name_);
    return inner_->append(bytes);
  }
  // Closing is not a flush: the record stays, and a crash after close still loses the appended
  // bytes.
  EnvResult<void> close() override { return inner_->close(); }

 private:
  SimEnv::Impl& sim_;
  std::unique_ptr<WritableFile> inner_;
  std::string name_;
};

// SQLite's file layer over the simulated Mac.
class SimFileFaults final : public FileFaults {
 public:
  explicit SimFileFaults(SimEnv::Impl& sim) : sim_(sim) {}
  std::optional<int> fault(Op op, const std::string& path) override { return sim_.check(op, path); }
  void changing(const std::string& path) override { sim_.changing(path); }
  void synced(const std::string& path) override { sim_.synced(path); }
  void removed(const std::string& path) override { sim_.synced(path); }

 private:
  SimEnv::Impl& sim_;
};

}  // namespace

// Impl only stores the reference to this object, which is still under construction here. The fault
// layer is built from `*impl_`, so `impl_` has to be initialised first.
SimEnv::SimEnv(SimEnvOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))),
      file_faults_(std::make_unique<SimFileFaults>(*impl_)) {}
SimEnv::~SimEnv() = default;

const std::filesystem::path& SimEnv::root() const { return impl_->options_.root; }

void SimEnv::fail_next(Op op, int error, std::string object_contains) {
  common::MutexLock lock(impl_->mutex_);
  impl_->faults_.push_back(Fault{op, error, std::move(object_contains), true});
}

// Stays armed until clear_faults. One-time faults armed after it for the same operation and object
// are never reached, because check stops at the first match.
void SimEnv::fail_always(Op op, int error, std::string object_contains) {
  common::MutexLock lock(impl_->mutex_);
  impl_->faults_.push_back(Fault{op, error, std::move(object_contains), false});
}

// Empties the fault list alone; an armed kill point and the crashed state remain.
void SimEnv::clear_faults() {
  common::MutexLock lock(impl_->mutex_);
  impl_->faults_.clear();
}

// Replaces any earlier kill point and starts the count afresh. `nth` counts from 1, and 0 disarms
// it. The operations in `ops` share one count: with write and rename listed, a write followed by a
// rename reaches 2.
void SimEnv::kill_at(std::vector<Op> ops, std::size_t nth, std::string object_contains) {
  common::MutexLock lock(impl_->mutex_);
  impl_->kill_ops_ = std::move(ops);
  impl_->kill_at_ = nth;
  impl_->kill_seen_ = 0;
  impl_->kill_object_ = std::move(object_contains);
}

std::size_t SimEnv::count(Op op) const { return impl_->counts_[static_cast<std::size_t>(op)].load(); }

void SimEnv::crash() { impl_->crash(); }
void SimEnv::restart() { impl_->restart(); }
FileFaults& SimEnv::file_faults() { return *file_faults_; }

void SimEnv::advance(std::chrono::nanoseconds by) { impl_->advance(by); }

// --- files ----------------------------------------------------------------------

EnvResult<std::string> SimEnv::read_file(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::read, path.string()))
    return failure(Op::read, *injected, path.string());
  return impl_->base_.read_file(path);
}

EnvResult<std::unique_ptr<ReadableFile>> SimEnv::open_readable(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::open, path.string()))
    return failure(Op::open, *injected, path.string());
  auto inner = impl_->base_.open_readable(path);
  if (!inner) return std::unexpected(std::move(inner).error());
  // The open is checked once above; from here on each piece is checked as a read by the wrapper.
  return std::unique_ptr<ReadableFile>(new SimReadableFile(*impl_, std::move(*inner), path.string()));
}

EnvResult<std::unique_ptr<WritableFile>> SimEnv::create_new_file(const std::filesystem::path& path,
                                                                 std::uint32_t mode) {
  if (auto injected = impl_->check(Op::open, path.string()))
    return failure(Op::open, *injected, path.string());
  auto inner = impl_->base_.create_new_file(path, mode);
  if (!inner) return std::unexpected(std::move(inner).error());
  return std::unique_ptr<WritableFile>(new SimWritableFile(*impl_, std::move(*inner), path.string()));
}

EnvResult<void> SimEnv::write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                          std::uint32_t mode) {
  // The steps of the real write in their order: the temporary's name, the
  // temporary, its bytes, their flush, the rename over `path`. A step that
  // fails here leaves the old file as it is, as a real failure does.
  if (auto injected = impl_->check(Op::random, "the random source")) {
    return failure(Op::random, *injected, "the random source");
  }
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Has no random suffix, unlike a real temporary, so a fault can name it: `a/conf` gives
  // `a/.conf.tmp`. Only the open step is checked under this name; write, sync and rename are
  // checked under the final path.
  const std::string temporary = (folder / ("." + path.filename().string() + ".tmp")).string();
  if (auto injected = impl_->check(Op::open, temporary)) return failure(Op::open, *injected, temporary);
  // A fault at sync has already counted the write but not the rename, as in a real write that
  // stops there. A kill in this loop comes before the base is called, so the old file is still
  // whole and no temporary is left.
  for (const Op op : {Op::write, Op::sync, Op::rename}) {
    if (auto injected = impl_->check(op, path.string())) return failure(op, *injected, path.string());
  }
  auto written = impl_->base_.write_file_atomic(path, contents, mode);
  // The new contents were flushed by the write. An older record must go, or restart would put back
  // bytes from before it.
  if (written) impl_->synced(path.string());
  return written;
}

EnvResult<bool> SimEnv::create_private_file(const std::filesystem::path& path, std::uint32_t mode) {
  if (auto injected = impl_->check(Op::open, path.string()))
    return failure(Op::open, *injected, path.string());
  return impl_->base_.create_private_file(path, mode);
}

EnvResult<void> SimEnv::make_private_dir(const std::filesystem::path& path, std::uint32_t mode) {
  if (auto injected = impl_->check(Op::make_dir, path.string()))
    return failure(Op::make_dir, *injected, path.string());
  return impl_->base_.make_private_dir(path, mode);
}

EnvResult<void> SimEnv::make_dirs(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::make_dir, path.string()))
    return failure(Op::make_dir, *injected, path.string());
  return impl_->base_.make_dirs(path);
}

EnvResult<void> SimEnv::set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  if (auto injected = impl_->check(Op::set_mode, path.string()))
    return failure(Op::set_mode, *injected, path.string());
  return impl_->base_.set_mode(path, mode);
}

EnvResult<FileInfo> SimEnv::stat(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::stat, path.string()))
    return failure(Op::stat, *injected, path.string());
  return impl_->base_.stat(path);
}

EnvResult<FileInfo> SimEnv::stat_target(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::stat, path.string()))
    return failure(Op::stat, *injected, path.string());
  return impl_->base_.stat_target(path);
}

EnvResult<std::string> SimEnv::read_link(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::read, path.string()))
    return failure(Op::read, *injected, path.string());
  return impl_->base_.read_link(path);
}

EnvResult<std::filesystem::path> SimEnv::canonical(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::resolve, path.string()))
    return failure(Op::resolve, *injected, path.string());
  return impl_->base_.canonical(path);
}

EnvResult<void> SimEnv::make_symlink(const std::string& target, const std::filesystem::path& link) {
  if (auto injected = impl_->check(Op::make_link, link.string()))
    return failure(Op::make_link, *injected, link.string());
  return impl_->base_.make_symlink(target, link);
}

EnvResult<void> SimEnv::set_modified(const std::filesystem::path& path, TimePoint when) {
  if (auto injected = impl_->check(Op::set_times, path.string()))
    return failure(Op::set_times, *injected, path.string());
  return impl_->base_.set_modified(path, when);
}

EnvResult<std::vector<std::string>> SimEnv::list_dir(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::list, path.string()))
    return failure(Op::list, *injected, path.string());
  return impl_->base_.list_dir(path);
}

EnvResult<void> SimEnv::remove(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::remove, path.string()))
    return failure(Op::remove, *injected, path.string());
  auto removed = impl_->base_.remove(path);
  // Only after success: a file that could not be removed still has its unflushed changes.
  if (removed) impl_->synced(path.string());
  return removed;
}

EnvResult<void> SimEnv::sync_folder(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::sync, path.string()))
    return failure(Op::sync, *injected, path.string());
  // Flushes the folder only. Records of the files in it stay, as their contents are not flushed by
  // this.
  return impl_->base_.sync_folder(path);
}

EnvResult<void> SimEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto injected = impl_->check(Op::rename, from.string()))
    return failure(Op::rename, *injected, from.string());
  auto renamed = impl_->base_.rename(from, to);
  if (renamed) impl_->renamed(from.string(), to.string());
  return renamed;
}

EnvResult<std::unique_ptr<Directory>> SimEnv::open_directory(const std::string& path, bool create) {
  // Checked as make_dir when the folder may be created, so a fault on open does not touch such a
  // call, nor the other way round.
  const Op op = create ? Op::make_dir : Op::open;
  if (auto injected = impl_->check(op, path)) return failure(op, *injected, path);
  auto inner = impl_->base_.open_directory(path, create);
  if (!inner) return std::unexpected(std::move(inner).error());
  std::error_code ec;
  // Resolved after the open, because with `create` the folder may not have existed before. If it
  // cannot be resolved, the path is used as given.
  const auto resolved = std::filesystem::canonical(path, ec);
  return std::unique_ptr<Directory>(
      new SimDirectory(*impl_, std::move(*inner), ec ? path : resolved.string()));
}

// Owners on the simulated Mac are its own users: see Impl::change_owner.
EnvResult<void> SimEnv::set_owner(const std::filesystem::path& path, FileOwner owner) {
  return impl_->change_owner(path.string(), owner, path.string());
}

// Its users are not users of this machine, but their ids can still be
// taken by a root process; without root the file is read as this process,
// still never through a final link.
EnvResult<std::string> SimEnv::read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                                 std::size_t max_bytes) {
  if (auto injected = impl_->check(Op::read, path.string()))
    return failure(Op::read, *injected, path.string());
  if (::geteuid() == 0) return impl_->base_.read_file_as_user(path, reader, max_bytes);
  return impl_->base_.read_file_as_user(path, FileOwner{::geteuid(), ::getegid()}, max_bytes);
}

// --- time and randomness --------------------------------------------------------------

const Clock& SimEnv::wall_clock() {
  if (impl_->options_.manual_clock) return impl_->manual_wall_;
  return impl_->base_.wall_clock();
}

MonotonicTime SimEnv::monotonic_now() {
  if (!impl_->options_.manual_clock) return impl_->base_.monotonic_now();
  return MonotonicTime(std::chrono::nanoseconds(impl_->manual_monotonic_ns_.load()));
}

// In manual mode time jumps ahead at once and the thread does not wait, so a loop that sleeps
// until a deadline finishes without real delay.
void SimEnv::sleep_for(std::chrono::nanoseconds duration) {
  if (!impl_->options_.manual_clock) return impl_->base_.sleep_for(duration);
  impl_->advance(duration);
}

EnvResult<void> SimEnv::random_bytes(std::span<unsigned char> out) {
  if (auto injected = impl_->check(Op::random, "the random source")) {
    return failure(Op::random, *injected, "the random source");
  }
  return impl_->base_.random_bytes(out);
}

// --- processes -------------------------------------------------------------------

EnvResult<Child> SimEnv::spawn(const ChildCommand& command, ChildEventHandler on_event) {
  const std::string program = command.program.string();
  if (auto injected = impl_->check(Op::spawn, program)) return failure(Op::spawn, *injected, program);
  // The program is started at the path given, without the mapping run_tool does; a caller that
  // means a tool of the simulated Mac passes its mapped path.
  return impl_->base_.spawn(command, std::move(on_event));
}

EnvResult<ToolResult> SimEnv::run_tool(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const ToolOptions& options) {
  // system_path returns a relative path unchanged, so without this test such a tool would be
  // looked up outside the simulated root.
  if (!program.is_absolute()) {
    return std::unexpected(
        EnvError{Op::spawn, EINVAL, program.string(), "a system tool is run by its absolute path"});
  }
  const std::filesystem::path resolved = system_path(program);
  // Faults see the mapped path. The text "usr/bin/pkill" matches, and so does the whole path with
  // the root in front.
  if (auto injected = impl_->check(Op::spawn, resolved.string()))
    return failure(Op::spawn, *injected, resolved.string());
  return impl_->base_.run_tool(resolved, args, options);
}

EnvResult<void> SimEnv::kill_processes_matching(const std::string& pattern) {
  // Runs the simulated Mac's own pkill, so this is counted and failed as a spawn, not as a signal.
  auto ran = run_tool(platform::tools::pkill, {"-9", "-f", pattern});
  if (!ran) return std::unexpected(std::move(ran).error());
  // pkill ends with 1 when nothing matched.
  if (ran->exit_code > 1)
    return std::unexpected(
        EnvError{Op::signal, 0, std::string(platform::tools::pkill), common::trim(ran->err)});
  return {};
}

EnvResult<void> SimEnv::signal_process(int pid, Signal signal) {
  const std::string object = "process " + std::to_string(pid);
  if (auto injected = impl_->check(Op::signal, object)) return failure(Op::signal, *injected, object);
  return impl_->base_.signal_process(pid, signal);
}

bool SimEnv::process_exists(int pid) {
  // There is no way to return an error here, so an injected signal fault reads as a process that
  // is gone. The call also uses up a one-time fault.
  if (impl_->check(Op::signal, "process " + std::to_string(pid))) return false;
  return impl_->base_.process_exists(pid);
}

std::optional<std::string> SimEnv::process_path(int pid) { return impl_->base_.process_path(pid); }

// The simulated Mac's users are not users of this machine: the program runs
// as the simulated user (TAVISCOR_SIM_UID, which its tools read), and only a
// caller that is the simulated Mac's root may do it.
EnvError SimEnv::exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
  const std::string object = program.string();
  // An unset variable is refused as well: it does not compare equal to "0".
  if (get_env("TAVISCOR_SIM_UID") != std::optional<std::string>("0")) {
    return EnvError{Op::spawn, EPERM, object, "only root can run a program as another user"};
  }
  auto name = user_name(uid);
  if (!name) return std::move(name).error();
  // user_name gives an empty name for an unknown user, which is not an error there but must stop
  // the call here, before a home folder is built from it.
  if (name->empty()) return EnvError{Op::spawn, ENOENT, object, "no user with id " + std::to_string(uid)};
  std::vector<std::string> env = env_snapshot();
  // For uid 501 named "demo" this sets TAVISCOR_SIM_UID=501, HOME to Users/demo below the root,
  // and USER and LOGNAME to demo.
  for (const std::string& entry :
       {"TAVISCOR_SIM_UID=" + std::to_string(uid), "HOME=" + system_path("/Users/" + *name).string(),
        "USER=" + *name, "LOGNAME=" + *name}) {
    // The prefix keeps its equals sign, so "USER=" removes the old USER entry but not one called
    // USERNAME. Old entries are erased before the new one is added, which leaves one value for
    // each name.
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(entry);
  }
  // Calls the static function and not the base's exec_as_user, which would try to take a user id
  // this machine does not have. It returns only when the exec failed.
  return internal::PosixEnv::exec_replacing(program, args, std::move(env));
}

// --- sockets ----------------------------------------------------------------------

EnvResult<void> SimEnv::probe_tcp(const std::string& ipv4, std::uint16_t port,
                                  std::chrono::milliseconds limit) {
  const std::string object = ipv4 + ":" + std::to_string(port);
  if (auto injected = impl_->check(Op::connect, object)) return failure(Op::connect, *injected, object);
  return impl_->base_.probe_tcp(ipv4, port, limit);
}

EnvResult<std::unique_ptr<UnixListener>> SimEnv::listen_unix(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::listen, path.string()))
    return failure(Op::listen, *injected, path.string());
  auto listener = impl_->base_.listen_unix(path);
  if (!listener) return std::unexpected(std::move(listener).error());
  return std::unique_ptr<UnixListener>(new SimListener(*impl_, std::move(*listener)));
}

EnvResult<std::unique_ptr<UnixStream>> SimEnv::connect_unix(const std::filesystem::path& path) {
  if (auto injected = impl_->check(Op::connect, path.string()))
    return failure(Op::connect, *injected, path.string());
  auto stream = impl_->base_.connect_unix(path);
  if (!stream) return std::unexpected(std::move(stream).error());
  return std::unique_ptr<UnixStream>(new SimStream(*impl_, std::move(*stream), path.string()));
}

EnvResult<PeerCredentials> SimEnv::peer_credentials(int socket_fd) {
  return impl_->base_.peer_credentials(socket_fd);
}

// --- the simulated Mac's users -------------------------------------------------------

// On a Mac the console user and the user database are system calls (the
// owner of /dev/console, the password database), not tool runs: the
// simulated Mac answers them from its state at about their cost, as the
// tool `tool` that stands for them would. While a fault is armed (for its
// tools or for this environment), or the tool is gone, they are asked of
// the tool instead, so that the fault or its absence still shows.
std::optional<nlohmann::json> SimEnv::Impl::machine_state_without_faults(std::string_view tool) {
  // Asked of the base, past check, so that looking for the tool neither counts as an operation nor
  // sets off a fault.
  if (!base_.stat(self_.system_path(std::filesystem::path(tool)))) return std::nullopt;
  {
    common::MutexLock lock(mutex_);
    // A kill point and a crash count as faults too. The lock covers only this test and is released
    // before any file is read.
    if (!faults_.empty() || kill_at_ != 0 || crashed_) return std::nullopt;
  }
  const std::filesystem::path sim = options_.root / ".sim_macos";
  std::error_code ec;
  // The simulated tools have a fault file of their own; if it exists, or that cannot be
  // determined, the tool has to run.
  if (std::filesystem::exists(sim / "faults.json", ec) || ec) return std::nullopt;
  // The simulated Mac replaces its state file whole (a rename), so a read
  // sees one state or the other, never a mix.
  std::ifstream in(sim / "state.json", std::ios::binary);
  if (!in) return std::nullopt;
  // Parsed without exceptions: malformed text gives a discarded value, which falls back to the
  // tool.
  auto state = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  return state;
}

EnvResult<std::uint32_t> SimEnv::console_user() {
  if (auto state = impl_->machine_state_without_faults(platform::tools::stat);
      state && impl_->base_.stat(impl_->options_.root / "dev/console")) {
    const auto uid = state->find("console_uid");
    if (uid == state->end() || !uid->is_number_integer()) return 0;  // as the stat tool answers
    // A value below 0 or above 0x7fffffff is not cast, which could turn it into another user's id.
    // It falls through to the tool run below.
    if (const auto value = uid->get<std::int64_t>(); value >= 0 && value <= 0x7fffffff)
      return static_cast<std::uint32_t>(value);
  }
  auto ran = run_tool(platform::tools::stat, {"-f", "%u", "/dev/console"}, {});
  if (!ran) return std::unexpected(std::move(ran).error());
  std::string text = ran->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::uint32_t uid = 0;
  // The whole text must be a number. "501" followed by a newline is trimmed and gives 501; "501x"
  // stops at the x, so `end` falls short and the answer is an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ran->exit_code != 0 || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(EnvError{Op::stat, 0, "/dev/console", "stat gave no user id: " + ran->err});
  }
  return uid;
}

// The simulated Mac's users, as its id tool lists them; the empty name for
// an unknown user.
EnvResult<std::string> SimEnv::user_name(std::uint32_t uid) {
  if (auto state = impl_->machine_state_without_faults(platform::tools::id)) {
    // When the state holds no user list, or no entry matches, the result is the empty name and the
    // tool is not asked.
    if (const auto users = state->find("users"); users != state->end() && users->is_array()) {
      for (const auto& user : *users) {
        // An entry without a uid counts as -1, which no unsigned id widened to 64 bits can equal.
        if (!user.is_object() || user.value("uid", std::int64_t{-1}) != static_cast<std::int64_t>(uid))
          continue;
        const auto name = user.find("name");
        return name != user.end() && name->is_string() ? common::trim(name->get<std::string>())
                                                       : std::string();
      }
    }
    return std::string();
  }
  auto ran = run_tool(platform::tools::id, {"-nu", std::to_string(uid)}, {});
  if (!ran) return std::unexpected(std::move(ran).error());
  // A failing id tool is taken to mean an unknown user and not an error; only a tool that could
  // not be run is one.
  if (ran->exit_code != 0) return std::string();
  return common::trim(ran->out);
}

// A path that already lies below the root is kept, as the simulated Mac's
// own tools keep it.
std::filesystem::path SimEnv::system_path(const std::filesystem::path& absolute) const {
  if (!absolute.is_absolute()) return absolute;
  const auto normal = absolute.lexically_normal();
  const auto relative = normal.lexically_relative(impl_->options_.root);
  if (!relative.empty() && *relative.begin() != "..") return normal;
  return impl_->options_.root / absolute.relative_path();
}

std::optional<std::filesystem::path> simulated_root_from_environment() {
  auto root = get_env("TAVISCOR_SIM_ROOT");
  // A value of nothing but whitespace counts as unset, so it cannot select a simulated root by
  // accident.
  if (!root || root->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return std::filesystem::path(*root);
}

namespace {

struct KillPoint {
  Op op;
  std::size_t nth;
  std::string object_contains;
};

// "OP:N:TEXT", N from 1; TEXT may hold colons of its own.
std::optional<KillPoint> parse_kill_point(std::string_view text) {
  const std::size_t first = text.find(':');
  // When the first colon is missing, `first` is already npos and is passed on, so the single test
  // below covers both colons.
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, first);
  const std::string_view count = text.substr(first + 1, second - first - 1);
  constexpr std::pair<std::string_view, Op> kOps[] = {
      {"write", Op::write}, {"rename", Op::rename}, {"remove", Op::remove}};
  const auto found =
      std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& entry) { return entry.first == name; });
  std::size_t nth = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), nth);
  // Reading into an unsigned number rejects a sign, and the `end` test rejects trailing text. Zero
  // is refused because it would disarm the kill point without a word.
  if (found == std::end(kOps) || error != std::errc() || end != count.data() + count.size() || nth == 0)
    return std::nullopt;
  // "write:3:/a:b" gives the third write to an object containing "/a:b", since only the first two
  // colons separate. "rename:1:" has an empty text and matches the first rename of anything.
  return KillPoint{found->second, nth, std::string(text.substr(second + 1))};
}

}  // namespace

std::shared_ptr<Env> process_env_from_environment() {
  auto root = simulated_root_from_environment();
  // The deleter does nothing because the default environment is not owned by this pointer.
  if (!root) return std::shared_ptr<Env>(&default_env(), [](Env*) {});
  auto env = std::make_shared<SimEnv>(SimEnvOptions{.root = *root});
  if (auto kill = get_env("TAVISCOR_SIM_KILL_AT")) {
    // Removed before it is parsed, so a kill point is taken up once, and a process that inherits
    // this environment afterwards does not arm it again.
    unset_env("TAVISCOR_SIM_KILL_AT");
    if (auto point = parse_kill_point(*kill)) {
      env->kill_at({point->op}, point->nth, std::move(point->object_contains));
    } else {
      // A malformed value is reported and the environment is still returned, with no kill point
      // armed.
      std::fprintf(stderr,
                   "TAVISCOR_SIM_KILL_AT ignored: \"%s\" is not OP:N:TEXT (OP write, rename or remove)\n",
                   kill->c_str());
    }
  }
  return env;
}

}  // namespace taviscor::platform
