#pragma once
// A value that several threads read and write: every access takes the value's own lock, and a
// read hands out a copy (for a shared pointer, a holder of its own).

#include <mutex>
#include <utility>

namespace ferrowire::rtl {

template <class T>
class Locked {
 public:
  Locked() = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T Get() const
  {
    std::lock_guard lock(Mutex_);
    return Value_;
  }
  void Set(T value)
  {
    std::lock_guard lock(Mutex_);
    Value_ = std::move(value);
  }
  // Puts value in and returns what was there.
  T Exchange(T value)
  {
    std::lock_guard lock(Mutex_);
    return std::exchange(Value_, std::move(value));
  }
  // Takes the value out, leaving an empty one.
  T Take() { return Exchange(T{}); }
  // The value; an empty one is first replaced by make().
  template <class Make>
  T GetOrMake(Make&& make)
  {
    std::lock_guard lock(Mutex_);
    if (!Value_) Value_ = make();
    return Value_;
  }
  // Runs f(value) under the lock (for a test and a change that must not be split) and returns
  // what f returns. f must not take this value's lock again.
  template <class F>
  decltype(auto) With(F&& f)
  {
    std::lock_guard lock(Mutex_);
    return f(Value_);
  }

 private:
  mutable std::mutex Mutex_;
  T Value_{};
};

}  // namespace ferrowire::rtl
