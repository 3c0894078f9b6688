#pragma once
// Containers of objects that carry a string identifier: locked lists searched by identifier, a
// bounded first-in-first-out list, a list with a small cache of recent finds in front of it, a
// list of such cached lists split into buckets by the identifier's first characters, and a
// list of named lists.
//
// Items are shared: a container holds a std::shared_ptr to each, so an item found by one thread
// stays valid while that thread holds it, even when another thread removes it meanwhile.
// OwnObjects tells whether the container is the items' owner; either way, removing an item drops
// the container's reference, and the item goes with its last holder.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

class TvxrQueueItemBase {
 public:
  TvxrQueueItemBase() = default;
  virtual ~TvxrQueueItemBase() = default;

  virtual int64_t GetOrder() const { return Order; }
  virtual std::string GetID() const { return ID; }

  std::string ID;
  int64_t Order = 0;
};

// An item of a named list: Queue names the list it belongs to.
class TvxrQueueNameItemBase : public TvxrQueueItemBase {
 public:
  std::string Queue;
};

namespace detail {
[[noreturn]] inline void QueueIndexError(int index)
{
  throw rtl::ListError("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace detail

template <class T = TvxrQueueItemBase>
class TvxrQueueCommon : public TvxrThreadList<std::shared_ptr<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  ~TvxrQueueCommon() override { Clear(); }

  // Drops every item, from the last to the first.
  void Clear() override
  {
    std::vector<ItemPtr> dropped;
    {
      rtl::LockGuard guard(this->Lock);
      dropped.swap(this->List);
    }
    while (!dropped.empty()) dropped.pop_back();
  }

  int Count()
  {
    rtl::LockGuard guard(this->Lock);
    return static_cast<int>(this->List.size());
  }

  bool OwnObjects = false;
};

template <class T = TvxrQueueItemBase>
class TvxrQueueBase : public TvxrQueueCommon<T> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  virtual ItemPtr GetItemByIndex(int index) { return GetItem(index); }

  // Appends the item (no check for an existing identifier).
  virtual void AddItem(ItemPtr item)
  {
    rtl::LockGuard guard(this->Lock);
    this->List.push_back(std::move(item));
  }

  // The first item whose ID is id; null when none.
  ItemPtr GetItem(const std::string& id)
  {
    rtl::LockGuard guard(this->Lock);
    for (const ItemPtr& item : this->List) {
      if (item->GetID() == id) return item;
    }
    return nullptr;
  }

  ItemPtr GetItem(int index)
  {
    rtl::LockGuard guard(this->Lock);
    if (index < 0) detail::QueueIndexError(index);
    if (index >= static_cast<int>(this->List.size())) return nullptr;
    return this->List[static_cast<size_t>(index)];
  }

  // Removes the first item whose ID is id; true when one was found.
  bool DeleteItem(const std::string& id)
  {
    ItemPtr removed;
    {
      rtl::LockGuard guard(this->Lock);
      for (auto it = this->List.begin(); it != this->List.end(); ++it) {
        if ((*it)->GetID() == id) {
          removed = std::move(*it);
          this->List.erase(it);
          break;
        }
      }
    }
    return removed != nullptr;
  }

  bool DeleteItem(int index)
  {
    ItemPtr removed;
    {
      rtl::LockGuard guard(this->Lock);
      if (index < 0) detail::QueueIndexError(index);
      if (index >= static_cast<int>(this->List.size())) return false;
      removed = std::move(this->List[static_cast<size_t>(index)]);
      this->List.erase(this->List.begin() + index);
    }
    return true;
  }

  // A copy of the items, taken under the lock.
  std::vector<ItemPtr> Snapshot()
  {
    rtl::LockGuard guard(this->Lock);
    return this->List;
  }
};

template <class T = TvxrQueueItemBase>
class TvxrQueue : public TvxrQueueBase<T> {
 public:
  // Sorts by Order, ascending or descending (items of equal Order in no guaranteed order).
  void SortByOrder(bool ascending)
  {
    rtl::LockGuard guard(this->Lock);
    auto& list = this->List;
    if (ascending) {
      std::sort(list.begin(), list.end(),
                [](const auto& a, const auto& b) { return a->GetOrder() < b->GetOrder(); });
    } else {
      std::sort(list.begin(), list.end(),
                [](const auto& a, const auto& b) { return a->GetOrder() > b->GetOrder(); });
    }
  }
};

template <class T = TvxrQueueItemBase>
class TvxrQueueNameBase : public TvxrQueueBase<T> {
 public:
  std::string QueueName;
};

// A list that keeps at most MaxItems items (0: no limit), dropping the oldest.
template <class T = TvxrQueueItemBase>
class TvxrFIFOQueue : public TvxrQueueBase<T> {
 public:
  using ItemPtr = std::shared_ptr<T>;

  void AddItem(ItemPtr item) override
  {
    rtl::LockGuard guard(this->Lock);
    if (MaxItems > 0 && static_cast<int>(this->List.size()) >= MaxItems) {
      const std::string oldest = this->List.front()->GetID();
      this->DeleteItem(oldest);
    }
    this->List.push_back(std::move(item));
  }

  int MaxItems = 0;
};

// A list with a cache of the last CacheSize items found in front of it. Every operation holds
// the cache queue's own lock for its whole length, so the cache never holds an item that the
// list no longer has.
template <class T = TvxrQueueItemBase>
class TvxrCacheQueue {
 public:
  using ItemPtr = std::shared_ptr<T>;

  virtual ~TvxrCacheQueue() { Clear(); }

  virtual ItemPtr GetItemByIndex(int index) { return Queue_.GetItemByIndex(index); }

  virtual void AddItem(ItemPtr item)
  {
    std::lock_guard guard(Lock_);
    Queue_.AddItem(std::move(item));
  }

  ItemPtr GetItem(const std::string& id)
  {
    std::lock_guard guard(Lock_);
    if (CacheSize <= 0) return Queue_.GetItem(id);
    if (ItemPtr hit = Cache_.GetItem(id)) return hit;
    ItemPtr found = Queue_.GetItem(id);
    if (found) {
      Cache_.MaxItems = CacheSize;
      Cache_.AddItem(found);
    }
    return found;
  }

  bool DeleteItem(const std::string& id)
  {
    std::lock_guard guard(Lock_);
    if (CacheSize > 0) Cache_.DeleteItem(id);
    return Queue_.DeleteItem(id);
  }

  void Clear()
  {
    std::lock_guard guard(Lock_);
    Cache_.Clear();
    Queue_.Clear();
  }

  int Count() { return Queue_.Count(); }
  bool GetOwnObjects() const { return Queue_.OwnObjects; }
  void SetOwnObjects(bool value) { Queue_.OwnObjects = value; }
  std::vector<ItemPtr> Snapshot() { return Queue_.Snapshot(); }

  int CacheSize = 0;
  std::string QueueName;

 private:
  TvxrCriticalSection Lock_;
  TvxrFIFOQueue<T> Cache_;
  TvxrQueue<T> Queue_;
};

// Cached lists split into buckets by the first GroupLevel characters of the identifier.
template <class T = TvxrQueueItemBase>
class TvxrCacheQueueListBase : public TvxrQueueCommon<TvxrCacheQueue<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;
  using Bucket = TvxrCacheQueue<T>;

  TvxrCacheQueueListBase() { this->OwnObjects = true; }

  virtual void AddItem(ItemPtr item) { BucketOf(item->GetID())->AddItem(std::move(item)); }
  ItemPtr GetItem(const std::string& id) { return BucketOf(id)->GetItem(id); }
  bool DeleteItem(const std::string& id) { return BucketOf(id)->DeleteItem(id); }

  int Count()
  {
    rtl::LockGuard guard(this->Lock);
    int total = 0;
    for (const auto& bucket : this->List) total += bucket->Count();
    return total;
  }

  // Every item of every bucket.
  std::vector<ItemPtr> Snapshot()
  {
    rtl::LockGuard guard(this->Lock);
    std::vector<ItemPtr> all;
    for (const auto& bucket : this->List) {
      auto items = bucket->Snapshot();
      all.insert(all.end(), items.begin(), items.end());
    }
    return all;
  }

  std::string KeyOf(const std::string& id) const
  {
    if (GroupLevel <= 0) return {};
    return id.substr(0, static_cast<size_t>(GroupLevel));
  }

  // The bucket of the identifier, created when missing.
  std::shared_ptr<Bucket> BucketOf(const std::string& id)
  {
    const std::string key = KeyOf(id);
    rtl::LockGuard guard(this->Lock);
    for (const auto& bucket : this->List) {
      if (bucket->QueueName == key) return bucket;
    }
    auto bucket = std::make_shared<Bucket>();
    bucket->CacheSize = CacheSize;
    bucket->QueueName = key;
    bucket->SetOwnObjects(true);
    this->List.push_back(bucket);
    return bucket;
  }

  int CacheSize = 0;
  int GroupLevel = 1;
};

// The component form of a bucketed cache list.
template <class T = TvxrQueueItemBase>
class TvxrCacheQueueList {
 public:
  using ItemPtr = std::shared_ptr<T>;

  virtual ~TvxrCacheQueueList() = default;

  virtual int GetCount() { return List_.Count(); }
  virtual void AddItem(ItemPtr item) { List_.AddItem(std::move(item)); }
  virtual bool DeleteItem(const std::string& id) { return List_.DeleteItem(id); }
  ItemPtr GetItem(const std::string& id) { return List_.GetItem(id); }
  std::vector<ItemPtr> Snapshot() { return List_.Snapshot(); }
  void Clear() { List_.Clear(); }

  int GetCacheSize() const { return List_.CacheSize; }
  void SetCacheSize(int value) { List_.CacheSize = value; }
  int GetGroupLevel() const { return List_.GroupLevel; }
  void SetGroupLevel(int value) { List_.GroupLevel = value; }

 private:
  TvxrCacheQueueListBase<T> List_;
};

// A list of named lists; items go to the list their Queue names.
template <class T = TvxrQueueNameItemBase>
class TvxrQueueNameListBase : public TvxrQueueCommon<TvxrQueueNameBase<T>> {
 public:
  using ItemPtr = std::shared_ptr<T>;
  using Named = TvxrQueueNameBase<T>;

  TvxrQueueNameListBase() { this->OwnObjects = true; }

  // The named list, created (empty, owning) when missing; never null.
  std::shared_ptr<Named> GetQueueByName(const std::string& name)
  {
    rtl::LockGuard guard(this->Lock);
    for (const auto& named : this->List) {
      if (named->QueueName == name) return named;
    }
    auto named = std::make_shared<Named>();
    named->QueueName = name;
    named->OwnObjects = true;
    this->List.push_back(named);
    return named;
  }

  // Adds the item to its named list unless that list holds an item of the same ID.
  virtual bool AddItem(ItemPtr item)
  {
    rtl::LockGuard guard(this->Lock);
    auto named = GetQueueByName(item->Queue);
    rtl::LockGuard inner(named->Lock);
    if (named->GetItem(item->GetID())) return false;
    named->AddItem(std::move(item));
    return true;
  }

  // Removes the item with that ID from every named list, from the last to the first.
  void DeleteItem(const std::string& id)
  {
    rtl::LockGuard guard(this->Lock);
    for (auto it = this->List.rbegin(); it != this->List.rend(); ++it) (*it)->DeleteItem(id);
  }

  // Removes the item from the last named list called name; true when such a list exists.
  bool DeleteItem(const std::string& name, const std::string& id)
  {
    rtl::LockGuard guard(this->Lock);
    for (auto it = this->List.rbegin(); it != this->List.rend(); ++it) {
      if ((*it)->QueueName == name) {
        (*it)->DeleteItem(id);
        return true;
      }
    }
    return false;
  }

  int Count()
  {
    rtl::LockGuard guard(this->Lock);
    int total = 0;
    for (const auto& named : this->List) total += named->Count();
    return total;
  }

  // The names of all named lists from the last to the first, comma-delimited.
  std::string GetQueuesDelimitedText()
  {
    rtl::LockGuard guard(this->Lock);
    rtl::StringList names;
    for (auto it = this->List.rbegin(); it != this->List.rend(); ++it) names.Add((*it)->QueueName);
    return names.CommaText();
  }
};

}  // namespace ferrowire
