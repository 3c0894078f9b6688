/*
 * Checks the sync objects: reentrancy of the critical section and TryAcquire from other threads,
 * the duplicate policies of the thread list, its removal calls, and a lock its holder may keep
 * across its own calls. Each cross-thread check starts a thread and joins it inline, so it runs
 * while the main thread either holds the lock or has released it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"

namespace ferrowire {
namespace {

TEST(CriticalSectionTest, ReentrantAndTryAcquire)
{
  TvxrCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // the holder may take it again
  bool other = true;
  std::thread([&] { other = cs.TryAcquire(); }).join();
  EXPECT_FALSE(other);
  // Two acquisitions need two releases before another thread can take the section.
  cs.Release();
  cs.Release();
  std::thread([&] {
    other = cs.TryAcquire();
    if (other) cs.Release();
  }).join();
  EXPECT_TRUE(other);
}

TEST(ThreadListTest, Duplicates)
{
  int a = 0;
  // By default a repeated pointer is ignored. dupAccept stores it twice. dupError throws a
  // ListError whose message begins with the text checked below and leaves the list at one entry.
  TvxrThreadList<> ignore;
  ignore.Add(&a);
  ignore.Add(&a);
  EXPECT_EQ(ignore.List.size(), 1u);

  TvxrThreadList<> accept;
  accept.Duplicates = dupAccept;
  accept.Add(&a);
  accept.Add(&a);
  EXPECT_EQ(accept.List.size(), 2u);

  TvxrThreadList<> error;
  error.Duplicates = dupError;
  error.Add(&a);
  try {
    error.Add(&a);
    FAIL();
  } catch (const rtl::ListError& e) {
    EXPECT_EQ(e.Message.rfind("List does not allow duplicates ($0", 0), 0u);
  }
  EXPECT_EQ(error.List.size(), 1u);
  // the lock was released before the exception left
  std::thread([&] { error.Add(reinterpret_cast<void*>(0x10)); }).join();
  EXPECT_EQ(error.List.size(), 2u);
}

TEST(ThreadListTest, RemoveDeleteClearAndIsEmpty)
{
  int a = 0, b = 0;
  TvxrThreadList<> list;
  list.Duplicates = dupAccept;
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  // FromEnd removes the last matching pointer, so the first &a stays ahead of &b.
  list.RemoveItem(&a, FromEnd);
  EXPECT_EQ(list.List, (std::vector<void*>{&a, &b}));
  list.Remove(&b);
  list.Remove(&b);  // absent: nothing
  // Only &a is left at this point, so index 5 is out of range and throws.
  EXPECT_THROW(list.Delete(5), rtl::ListError);
  EXPECT_FALSE(list.IsEmpty());
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(ThreadListTest, HolderOfTheLockMayCallBackIn)
{
  int a = 0;
  TvxrThreadList<> list;
  // LockList hands out the vector and keeps the lock. Add, Remove and Clear from the same thread
  // then re-enter instead of blocking. UnlockList must follow.
  auto& items = list.LockList();
  list.Add(&a);
  list.Remove(&a);
  list.Add(&a);
  EXPECT_EQ(items.size(), 1u);
  list.Clear();
  list.UnlockList();
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace ferrowire
