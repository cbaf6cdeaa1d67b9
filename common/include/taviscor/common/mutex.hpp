#pragma once

// A mutex and a reader-writer mutex with their scoped locks, annotated so
// that clang checks what they guard (see thread_annotations.hpp); they
// behave as std::mutex and std::shared_mutex do.
//
//   mutable common::Mutex mutex_;
//   std::deque<Job> jobs_ TAVISCOR_GUARDED_BY(mutex_);
//   std::condition_variable changed_;
//
//   common::MutexLock lock(mutex_);
//   while (jobs_.empty()) lock.wait(changed_);   // the checker sees jobs_ read under the lock
//
// A wait is written as a loop over the guarded state rather than with a
// predicate: a lambda is checked as a function of its own, which does not
// hold the lock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::common {

class TAVISCOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TAVISCOR_ACQUIRE() { mutex_.lock(); }
  void unlock() TAVISCOR_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; may let it go and take it
// again in between, and waits on a condition variable with it.
class TAVISCOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TAVISCOR_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() TAVISCOR_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TAVISCOR_RELEASE() { lock_.unlock(); }
  void lock() TAVISCOR_ACQUIRE() { lock_.lock(); }

  // Lets the mutex go until `changed` is notified (or wakes spuriously),
  // then holds it again: check the state again after each wait.
  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  // The same up to `deadline`; false once it has passed.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& changed,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class TAVISCOR_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TAVISCOR_ACQUIRE() { mutex_.lock(); }
  void unlock() TAVISCOR_RELEASE() { mutex_.unlock(); }
  void lock_shared() TAVISCOR_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() TAVISCOR_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its lifetime.
class TAVISCOR_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) TAVISCOR_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() TAVISCOR_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared for its lifetime.
class TAVISCOR_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) TAVISCOR_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() TAVISCOR_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace taviscor::common
