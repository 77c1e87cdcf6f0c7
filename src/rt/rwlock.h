#pragma once
// Writer-preferring read-write lock, and a value guarded by one.
//
// glibc's std::shared_mutex lets new readers in past a waiting writer; the
// deck model needs the opposite so that a non-blocking read fails while a
// writer holds or waits for the lock. Never hold a guard across a co_await:
// copy out, release, then send.

#include <pthread.h>

#include <optional>
#include <utility>

namespace rt {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

template <typename T>
class RwLocked;

// Shared (read) access; movable, releases on destruction.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_) lock_->unlock_shared();
  }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class RwLocked<T>;
  ReadGuard(RwLock* l, const T* v) : lock_(l), value_(v) {}
  RwLock* lock_;
  const T* value_;
};

// Exclusive (write) access; movable, releases on destruction.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_) lock_->unlock();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class RwLocked<T>;
  WriteGuard(RwLock* l, T* v) : lock_(l), value_(v) {}
  RwLock* lock_;
  T* value_;
};

template <typename T>
class RwLocked {
 public:
  template <typename... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadGuard<T> read() const {
    lock_.lock_shared();
    return ReadGuard<T>(&lock_, &value_);
  }
  // Nothing while a writer holds or waits for the lock.
  std::optional<ReadGuard<T>> try_read() const {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(&lock_, &value_);
  }
  WriteGuard<T> write() {
    lock_.lock();
    return WriteGuard<T>(&lock_, &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!lock_.try_lock()) return std::nullopt;
    return WriteGuard<T>(&lock_, &value_);
  }

 private:
  mutable RwLock lock_;
  T value_;
};

}  // namespace rt
