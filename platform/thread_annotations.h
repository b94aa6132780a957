// Clang's thread-safety analysis: capability attributes, and a mutex and lock that carry them.
// With -Wthread-safety, clang checks that every field marked GUARDED_BY is touched only with
// its capability held; other compilers see plain code.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TERN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TERN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TERN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TERN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TERN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TERN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TERN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TERN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TERN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TERN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TERN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TERN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TERN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TERN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TERN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tern {

// std::mutex with the capability attribute.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // For condition variables, through MutexLock only.
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for a scope. Condition waits go through `wait`, whose predicate is checked in
// the scope that holds the lock (write it as a loop: `while (!ready) lock.wait(cv);`).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Releases the lock while waiting and holds it again on return (spurious wake-ups too).
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <typename Clock, typename Duration>
    std::cv_status waitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Duration>& until) {
        return cv.wait_until(lock_, until);
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace tern
