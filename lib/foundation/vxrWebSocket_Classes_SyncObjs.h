#pragma once
// The re-entrant lock and the locked list on which all shared state of the library rests.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Text.h"
#include "platform/rtl/ThreadSafety.h"

namespace ferrowire {

// A re-entrant mutual-exclusion lock. Acquire and Release never raise. It is also a standard
// Lockable, so std::lock_guard and std::unique_lock work with it; rtl::LockGuard holds it where
// the lock analysis is to see it held (platform/rtl/ThreadSafety.h says how a re-entrant lock
// is annotated).
class FERROWIRE_CAPABILITY("mutex") TvxrCriticalSection {
 public:
  void Acquire() noexcept FERROWIRE_ACQUIRE() { Mutex_.lock(); }
  void Release() noexcept FERROWIRE_RELEASE() { Mutex_.unlock(); }
  bool TryAcquire() noexcept FERROWIRE_TRY_ACQUIRE(true) { return Mutex_.try_lock(); }

  void lock() noexcept FERROWIRE_ACQUIRE() { Acquire(); }
  void unlock() noexcept FERROWIRE_RELEASE() { Release(); }
  bool try_lock() noexcept FERROWIRE_TRY_ACQUIRE(true) { return TryAcquire(); }

 private:
  std::recursive_mutex Mutex_;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };
enum TListDirection { FromBeginning, FromEnd };

namespace detail {
template <class T>
const void* AddressOf(const T& item)
{
  if constexpr (std::is_pointer_v<T>) {
    return item;
  } else {
    return item.get();
  }
}
}  // namespace detail

// A list guarded by its own lock. Items are values (pointers or shared pointers); the list
// itself never frees what a raw pointer points to.
template <class T = void*>
class TvxrThreadList {
 public:
  using Item = T;

  TvxrThreadList() = default;
  virtual ~TvxrThreadList() = default;
  TvxrThreadList(const TvxrThreadList&) = delete;
  TvxrThreadList& operator=(const TvxrThreadList&) = delete;

  // Takes the lock and returns the inner list; UnlockList must follow.
  std::vector<T>& LockList() FERROWIRE_ACQUIRE(Lock)
  {
    Lock.Acquire();
    return List;
  }
  void UnlockList() FERROWIRE_RELEASE(Lock) { Lock.Release(); }

  void Add(const T& item)
  {
    rtl::LockGuard guard(Lock);
    if (Duplicates != dupAccept && std::find(List.begin(), List.end(), item) != List.end()) {
      if (Duplicates == dupError) {
        throw rtl::ListError(rtl::Format(
            "List does not allow duplicates ($0%llx)",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(detail::AddressOf(item)))));
      }
      return;
    }
    List.push_back(item);
  }

  void Remove(const T& item) { RemoveItem(item, FromBeginning); }

  void RemoveItem(const T& item, TListDirection direction)
  {
    rtl::LockGuard guard(Lock);
    if (direction == FromBeginning) {
      auto it = std::find(List.begin(), List.end(), item);
      if (it != List.end()) List.erase(it);
    } else {
      auto it = std::find(List.rbegin(), List.rend(), item);
      if (it != List.rend()) List.erase(std::next(it).base());
    }
  }

  void Delete(int index)
  {
    rtl::LockGuard guard(Lock);
    if (index < 0 || index >= static_cast<int>(List.size())) {
      throw rtl::ListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    List.erase(List.begin() + index);
  }

  virtual void Clear()
  {
    rtl::LockGuard guard(Lock);
    List.clear();
  }

  bool IsEmpty()
  {
    rtl::LockGuard guard(Lock);
    return List.empty();
  }

  std::vector<T> List FERROWIRE_GUARDED_BY(Lock);
  TvxrCriticalSection Lock;
  TDuplicates Duplicates = dupIgnore;
};

// Holds a TvxrThreadList locked for a scope.
template <class L>
class FERROWIRE_SCOPED_CAPABILITY TvxrListLock {
 public:
  explicit TvxrListLock(L& list) FERROWIRE_ACQUIRE(list.Lock) : List_(list), Items(list.LockList())
  {}
  ~TvxrListLock() FERROWIRE_RELEASE() { List_.UnlockList(); }
  TvxrListLock(const TvxrListLock&) = delete;
  TvxrListLock& operator=(const TvxrListLock&) = delete;

 private:
  L& List_;

 public:
  std::vector<typename L::Item>& Items;
};

}  // namespace ferrowire
