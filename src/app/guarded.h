// A value behind its own mutex. Every shared field of the program's state that is not an
// atomic is one of these: the lock is taken for a copy, a replacement or a short change and
// released again; nothing waits for another thread while it holds one.
#pragma once

#include <mutex>
#include <utility>

namespace quillbox {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access for as long as the returned object lives.
  class Locked {
   public:
    explicit Locked(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(*this); }

  // Takes the lock, copies the value and releases the lock.
  T get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // Takes the lock, replaces the value and releases the lock.
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quillbox
