#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety, the "thread-safety"
// preset), and a plain mutex with its scoped lock that carry them. Other compilers see nothing.
//
// A capability is a lock; data marked GUARDED_BY(lock) may only be touched while lock is held,
// a function marked REQUIRES(lock) only be called while it is held. The analysis looks at one
// function at a time and knows nothing of re-entrance: it treats every capability as held or
// not held. The library's re-entrant lock (TvxrCriticalSection) is annotated all the same, with
// two rules that keep the annotations true for it:
//  - no EXCLUDES on it: a thread that holds it may take it again, so "must not be held" would
//    be false;
//  - a function that takes it does not also take it again itself; one that needs it held says
//    REQUIRES and leaves the taking to its caller.

#include <mutex>

#if defined(__clang__)
#define FERROWIRE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FERROWIRE_THREAD_ANNOTATION(x)
#endif

#define FERROWIRE_CAPABILITY(name) FERROWIRE_THREAD_ANNOTATION(capability(name))
#define FERROWIRE_SCOPED_CAPABILITY FERROWIRE_THREAD_ANNOTATION(scoped_lockable)
#define FERROWIRE_GUARDED_BY(lock) FERROWIRE_THREAD_ANNOTATION(guarded_by(lock))
#define FERROWIRE_PT_GUARDED_BY(lock) FERROWIRE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define FERROWIRE_REQUIRES(...) FERROWIRE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FERROWIRE_ACQUIRE(...) FERROWIRE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FERROWIRE_RELEASE(...) FERROWIRE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FERROWIRE_TRY_ACQUIRE(...) FERROWIRE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FERROWIRE_RETURN_CAPABILITY(lock) FERROWIRE_THREAD_ANNOTATION(lock_returned(lock))
#define FERROWIRE_NO_THREAD_SAFETY_ANALYSIS FERROWIRE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ferrowire::rtl {

// std::mutex as a capability (the standard library's own carries no annotations).
class FERROWIRE_CAPABILITY("mutex") Mutex {
 public:
  void lock() FERROWIRE_ACQUIRE() { Mutex_.lock(); }
  void unlock() FERROWIRE_RELEASE() { Mutex_.unlock(); }
  bool try_lock() FERROWIRE_TRY_ACQUIRE(true) { return Mutex_.try_lock(); }

 private:
  std::mutex Mutex_;
};

// Holds a lock (any Lockable annotated as a capability) for a scope: taken here, or one the
// caller already took (std::adopt_lock).
template <class Lock>
class FERROWIRE_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) FERROWIRE_ACQUIRE(lock) : Lock_(lock) { Lock_.lock(); }
  LockGuard(Lock& lock, std::adopt_lock_t) FERROWIRE_REQUIRES(lock) : Lock_(lock) {}
  ~LockGuard() FERROWIRE_RELEASE() { Lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& Lock_;
};

}  // namespace ferrowire::rtl
