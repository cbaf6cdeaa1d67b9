#pragma once

// Lock annotations that clang checks (-Wthread-safety, which the project
// turns into errors wherever clang compiles it); under other compilers they
// are empty. Write them on every lock-guarded member and every function that
// expects a lock held:
//
//   common::Mutex mutex_;
//   std::size_t active_ TAVISCOR_GUARDED_BY(mutex_) = 0;
//   void admit() TAVISCOR_REQUIRES(mutex_);
//
// The annotated mutex and scoped locks are in taviscor/common/mutex.hpp: the
// standard library's are not annotated here, so the checker cannot see them.

#if defined(__clang__)
#define TAVISCOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVISCOR_THREAD_ANNOTATION(x)
#endif

// A type that acts as a lock ("mutex"), and a type whose objects hold one
// for their lifetime.
#define TAVISCOR_CAPABILITY(name) TAVISCOR_THREAD_ANNOTATION(capability(name))
#define TAVISCOR_SCOPED_CAPABILITY TAVISCOR_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held; PT_: the pointee.
#define TAVISCOR_GUARDED_BY(lock) TAVISCOR_THREAD_ANNOTATION(guarded_by(lock))
#define TAVISCOR_PT_GUARDED_BY(lock) TAVISCOR_THREAD_ANNOTATION(pt_guarded_by(lock))

// A function called with the lock held (exclusively, or at least shared).
#define TAVISCOR_REQUIRES(...) TAVISCOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVISCOR_REQUIRES_SHARED(...) TAVISCOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function called without the lock (it takes it itself).
#define TAVISCOR_EXCLUDES(...) TAVISCOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or give back a lock; without an argument, `this`.
#define TAVISCOR_ACQUIRE(...) TAVISCOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVISCOR_ACQUIRE_SHARED(...) TAVISCOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVISCOR_RELEASE(...) TAVISCOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVISCOR_RELEASE_SHARED(...) TAVISCOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVISCOR_RELEASE_GENERIC(...) TAVISCOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TAVISCOR_TRY_ACQUIRE(...) TAVISCOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function after whose return the caller is known to hold the lock (a
// lock taken where the checker cannot follow it, such as a guard a
// coroutine was handed).
#define TAVISCOR_ASSERT_CAPABILITY(lock) TAVISCOR_THREAD_ANNOTATION(assert_capability(lock))
#define TAVISCOR_ASSERT_SHARED_CAPABILITY(lock) TAVISCOR_THREAD_ANNOTATION(assert_shared_capability(lock))
// An accessor that returns the given lock.
#define TAVISCOR_RETURN_CAPABILITY(lock) TAVISCOR_THREAD_ANNOTATION(lock_returned(lock))

// Turns the checker off for one function; say why beside it.
#define TAVISCOR_NO_THREAD_SAFETY_ANALYSIS TAVISCOR_THREAD_ANNOTATION(no_thread_safety_analysis)
