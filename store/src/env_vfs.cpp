/*
 * Wraps SQLite's default VFS so that a fault source can refuse file operations and follow changes
 * to the files. vfs_open builds an EnvFile in the memory SQLite supplies, opens the default
 * layer's file right behind it and installs kMethods, through which later calls on that file
 * arrive. Calls that can be refused go through injected first and reach the real file only when no
 * fault is set. Successful flushes and removals are reported afterwards, while writes and
 * truncations are reported beforehand. Locks, sizes, shared-memory locks and time go straight to
 * the default layer.
 */
#include "env_vfs.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace taviscor::store {
namespace {

// SQLite allocates szOsFile raw bytes per open file and knows nothing of C++ objects, so path is
// constructed in vfs_open and destroyed by hand in file_close or on a failed open.
struct EnvFile {
  sqlite3_file base;  // first: SQLite sees an EnvFile as a sqlite3_file
  platform::FileFaults* faults;
  std::string path;
  sqlite3_file* real;  // the default layer's file, allocated right after
};

// Valid only for a file that vfs_open has set up, since real is assigned there.
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<EnvFile*>(file)->real; }

// SQLITE_FULL for a full disk, otherwise the I/O error of the step.
int injected(sqlite3_file* file, platform::Op op, int io_error) {
  auto* f = reinterpret_cast<EnvFile*>(file);
  auto fault = f->faults->fault(op, f->path);
  if (!fault) return SQLITE_OK;
  // With ENOSPC on a write the caller gets SQLITE_FULL; with EIO it gets SQLITE_IOERR_WRITE.
  return *fault == ENOSPC ? SQLITE_FULL : io_error;
}

int file_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  // A layer may leave pMethods null for a file it did not open, and then there is nothing to
  // close.
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  // SQLite frees the memory without running destructors, so the string's own storage would leak
  // without this call.
  reinterpret_cast<EnvFile*>(file)->path.~basic_string();
  return rc;
}
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = injected(file, platform::Op::read, SQLITE_IOERR_READ)) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}
// Writes and truncations are announced first, so a simulated crash can put
// back what the file held at its last flush.
void changing(sqlite3_file* file) {
  auto* f = reinterpret_cast<EnvFile*>(file);
  f->faults->changing(f->path);
}
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  // The fault is asked before the change is announced: a refused write leaves the file as it was
  // and is not reported as a change.
  if (int rc = injected(file, platform::Op::write, SQLITE_IOERR_WRITE)) return rc;
  changing(file);
  return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = injected(file, platform::Op::write, SQLITE_IOERR_TRUNCATE)) return rc;
  changing(file);
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  if (int rc = injected(file, platform::Op::sync, SQLITE_IOERR_FSYNC)) return rc;
  const int rc = real_of(file)->pMethods->xSync(real_of(file), flags);
  // Only a flush that succeeded is reported. After a failed one the earlier changes still count as
  // not flushed, so a simulated crash may drop them.
  if (rc == SQLITE_OK) {
    auto* f = reinterpret_cast<EnvFile*>(file);
    f->faults->synced(f->path);
  }
  return rc;
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
// Locks are the real ones, so connections through this layer and through the default layer still
// exclude each other on the same file.
int file_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int file_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int file_check_lock(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int file_device(sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); }
int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  // Only a call that may grow the shared-memory file counts as a write; mapping a region that
  // exists already uses no new disk space and is not asked about.
  if (extend != 0) {
    if (int rc = injected(file, platform::Op::write, SQLITE_IOERR_SHMSIZE)) return rc;
  }
  return real_of(file)->pMethods->xShmMap(real_of(file), page, page_size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, page);
}

// Version 3 of the method table includes the shared-memory calls that WAL mode needs and the fetch
// calls for memory-mapped pages. The order is fixed by sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_lock,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// SQLite holds the address of vfs, and vfs.zName points into name, so an EnvVfs must neither move
// nor be freed once registered. pAppData leads from the sqlite3_vfs back to this object.
struct EnvVfs {
  sqlite3_vfs vfs{};
  std::string name;
  platform::FileFaults* faults = nullptr;
};

// Finds the default layer by asking SQLite for it, which works only as long as no EnvVfs is made
// the default.
sqlite3_vfs* default_vfs() { return sqlite3_vfs_find(nullptr); }

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* self = static_cast<EnvVfs*>(vfs->pAppData);
  auto* f = reinterpret_cast<EnvFile*>(file);
  // SQLite calls xClose on a file whose pMethods is set, even when the open failed. It stays null
  // until the open has succeeded, so the failure paths below clean up themselves.
  f->base.pMethods = nullptr;
  f->faults = self->faults;
  // SQLite passes a null name for temporary files; the fault source then sees an empty path.
  new (&f->path) std::string(name != nullptr ? name : "");
  // The default layer's file starts directly after this struct, in the extra szOsFile bytes
  // requested at registration.
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(EnvFile));
  if (auto fault = self->faults->fault(platform::Op::open, f->path)) {
    f->path.~basic_string();
    return *fault == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  }
  sqlite3_vfs* real = default_vfs();
  // out_flags is filled by the default layer, so a file it could open only for reading is still
  // reported as read-only, which check_writable relies on.
  const int rc = real->xOpen(real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // A failed open can still leave pMethods set, and such a file has to be closed.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->path.~basic_string();
    return rc;
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync) {
  auto* faults = static_cast<EnvVfs*>(vfs->pAppData)->faults;
  const std::string path = name != nullptr ? name : "";
  // Any fault gives the same code here, ENOSPC included, and the file stays in place.
  if (auto fault = faults->fault(platform::Op::remove, path)) return SQLITE_IOERR_DELETE;
  const int rc = default_vfs()->xDelete(default_vfs(), name, sync);
  if (rc == SQLITE_OK) faults->removed(path);
  return rc;
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return default_vfs()->xAccess(default_vfs(), name, flags, out);
}
int vfs_full_path(sqlite3_vfs*, const char* name, int size, char* out) {
  return default_vfs()->xFullPathname(default_vfs(), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return default_vfs()->xDlOpen(default_vfs(), name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { default_vfs()->xDlError(default_vfs(), size, out); }
// Returns a pointer to a function, the symbol looked up in the library that handle stands for.
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) {
  return default_vfs()->xDlSym(default_vfs(), handle, name);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { default_vfs()->xDlClose(default_vfs(), handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return default_vfs()->xRandomness(default_vfs(), size, out);
}
// SQLite's busy handler waits here in real time; the pauses in enable_wal go through Env instead.
int vfs_sleep(sqlite3_vfs*, int micros) { return default_vfs()->xSleep(default_vfs(), micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return default_vfs()->xCurrentTime(default_vfs(), out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return default_vfs()->xGetLastError(default_vfs(), size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return default_vfs()->xCurrentTimeInt64(default_vfs(), out);
}

}  // namespace

const char* env_vfs_name(platform::FileFaults* faults) {
  if (faults == nullptr) return nullptr;
  static std::mutex mutex;
  // One layer per fault source, never unregistered: SQLite keeps pointers
  // to registered layers. A later source at the same address takes the
  // layer over.
  static auto* layers = new std::map<const platform::FileFaults*, std::unique_ptr<EnvVfs>>();
  // Held through lookup and registration, so two threads asking for the same source cannot both
  // register a layer.
  std::lock_guard lock(mutex);
  auto& layer = (*layers)[faults];
  if (layer) {
    layer->faults = faults;
    return layer->name.c_str();
  }
  layer = std::make_unique<EnvVfs>();
  layer->faults = faults;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(faults));
  // The address keeps names apart, so two fault sources alive at once get separate layers. The
  // name must be final before zName takes its pointer below.
  layer->name = std::string("taviscor-env-") + address;
  sqlite3_vfs* real = default_vfs();
  // szOsFile covers both file objects: with an EnvFile of 56 bytes and a default file of 120,
  // SQLite would allocate 176. Version 2 is what makes SQLite use xCurrentTimeInt64.
  layer->vfs = sqlite3_vfs{
      .iVersion = 2,
      .szOsFile = static_cast<int>(sizeof(EnvFile)) + real->szOsFile,
      .mxPathname = real->mxPathname,
      .pNext = nullptr,
      .zName = layer->name.c_str(),
      .pAppData = layer.get(),
      .xOpen = vfs_open,
      .xDelete = vfs_delete,
      .xAccess = vfs_access,
      .xFullPathname = vfs_full_path,
      .xDlOpen = vfs_dl_open,
      .xDlError = vfs_dl_error,
      .xDlSym = vfs_dl_sym,
      .xDlClose = vfs_dl_close,
      .xRandomness = vfs_randomness,
      .xSleep = vfs_sleep,
      .xCurrentTime = vfs_current_time,
      .xGetLastError = vfs_last_error,
      .xCurrentTimeInt64 = vfs_current_time_int64,
  };
  // The 0 keeps the default layer as it is. Were this one the default, default_vfs would return it
  // and each forwarded call would call itself without end.
  sqlite3_vfs_register(&layer->vfs, 0);
  return layer->name.c_str();
}

}  // namespace taviscor::store
