/*
 * Exercises the queue templates through their public calls: lookup by identifier and by index,
 * deletion, ownership on Clear and sorting by Order in the plain queue; the cap of the FIFO queue;
 * cached lookups in the cache queue, also under a concurrent reader; the bucketed cache list; and
 * the list of named queues. Each test builds items with the helpers below. Contents are checked
 * through Ids, which joins the identifiers in snapshot order, so "BA" means B and then A.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/foundation/vxrWebSocket_Classes_Queues.h"

namespace ferrowire {
namespace {

// Order defaults to 0 for the tests that never sort.
std::shared_ptr<TvxrQueueItemBase> Item(const std::string& id, int64_t order = 0)
{
  auto item = std::make_shared<TvxrQueueItemBase>();
  item->ID = id;
  item->Order = order;
  return item;
}

// Single-letter identifiers keep the joined string unambiguous, so a whole queue compares as one
// string.
template <class Q>
std::string Ids(Q& q)
{
  std::string out;
  for (const auto& item : q.Snapshot()) out += item->GetID();
  return out;
}

TEST(QueueTest, LookupAndDelete)
{
  TvxrQueue<> q;
  q.AddItem(Item("A"));
  q.AddItem(Item("B"));
  q.AddItem(Item("A"));  // no check for an existing identifier
  EXPECT_EQ(q.Count(), 3);
  // GetItem has a string overload and an index overload. An index past the end yields nullptr,
  // while a negative index throws ListError.
  EXPECT_EQ(q.GetItem(std::string("B"))->GetID(), "B");
  EXPECT_EQ(q.GetItem(std::string("a")), nullptr);  // identifiers compare exactly
  EXPECT_EQ(q.GetItem(3), nullptr);
  EXPECT_THROW(q.GetItem(-1), rtl::ListError);
  // Deleting by identifier removes only the first "A", so the later duplicate stays behind B.
  EXPECT_TRUE(q.DeleteItem(std::string("A")));
  EXPECT_EQ(Ids(q), "BA");
  // An index past the end makes DeleteItem return false instead of throwing.
  EXPECT_FALSE(q.DeleteItem(5));
  EXPECT_TRUE(q.DeleteItem(0));
  EXPECT_EQ(Ids(q), "A");
}

TEST(QueueTest, RemovedItemStaysValidForItsHolder)
{
  TvxrQueue<> q;
  q.OwnObjects = true;
  q.AddItem(Item("X"));
  auto held = q.GetItem(std::string("X"));
  // Even with OwnObjects set, Clear only drops the queue's shared_ptr. The use_count of 1 shows
  // the test's copy is then the sole owner.
  q.Clear();
  EXPECT_EQ(held->GetID(), "X");
  EXPECT_EQ(held.use_count(), 1);
}

TEST(QueueTest, SortByOrder)
{
  TvxrQueue<> q;
  q.AddItem(Item("5", 5));
  q.AddItem(Item("1", 1));
  q.AddItem(Item("3", 3));
  // true sorts by ascending Order, and false sorts by descending Order.
  q.SortByOrder(true);
  EXPECT_EQ(Ids(q), "135");
  q.SortByOrder(false);
  EXPECT_EQ(Ids(q), "531");
}

TEST(FIFOQueueTest, DropsTheOldest)
{
  TvxrFIFOQueue<> q;
  // With MaxItems 2, the third AddItem evicts the first-added item, so A goes and B, C remain.
  q.MaxItems = 2;
  for (const char* id : {"A", "B", "C"}) q.AddItem(Item(id));
  EXPECT_EQ(Ids(q), "BC");
}

TEST(CacheQueueTest, FoundItemsAreCached)
{
  TvxrCacheQueue<> q;
  // With CacheSize 1, the second lookup of X returns the same pointer. After DeleteItem, neither
  // the queue nor its cache yields X, and a second delete returns false.
  q.CacheSize = 1;
  q.AddItem(Item("X"));
  q.AddItem(Item("Y"));
  auto first = q.GetItem("X");
  auto second = q.GetItem("X");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(q.DeleteItem("X"));
  EXPECT_EQ(q.GetItem("X"), nullptr);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_FALSE(q.DeleteItem("X"));
}

TEST(CacheQueueTest, ConcurrentGetAndDeleteNeverReviveAnItem)
{
  TvxrCacheQueue<> q;
  q.CacheSize = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> revived{0};
  // The reader keeps looking up ids 0 to 7, so the cache keeps refilling while the main thread
  // adds, deletes and re-checks. Any hit right after DeleteItem counts as a revival. 2000 rounds
  // over 8 ids reuse each id 250 times.
  std::thread reader([&] {
    while (!stop.load()) {
      for (int i = 0; i < 8; ++i) q.GetItem(std::to_string(i));
    }
  });
  for (int round = 0; round < 2000; ++round) {
    const std::string id = std::to_string(round % 8);
    q.AddItem(Item(id));
    q.DeleteItem(id);
    if (q.GetItem(id) != nullptr) ++revived;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(revived.load(), 0);
  EXPECT_EQ(q.Count(), 0);
}

TEST(CacheQueueListTest, Buckets)
{
  TvxrCacheQueueListBase<> list;
  // With GroupLevel 1, ids sharing their first character share a bucket, so BucketOf("A9") finds
  // the bucket holding A1 and A2.
  list.GroupLevel = 1;
  list.CacheSize = 2;
  for (const char* id : {"A1", "A2", "B1"}) list.AddItem(Item(id));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.BucketOf("A9")->Count(), 2);
  EXPECT_EQ(list.GetItem("B1")->GetID(), "B1");
  // a lookup in a bucket that does not exist leaves an empty bucket behind
  EXPECT_EQ(list.GetItem("C1"), nullptr);
  // The qualified call reaches the base class's Count, which the list's own Count hides.
  EXPECT_EQ(list.TvxrQueueCommon<TvxrCacheQueue<>>::Count(), 3);
  EXPECT_TRUE(list.DeleteItem("A1"));
  EXPECT_EQ(list.Count(), 2);

  TvxrCacheQueueList<> component;
  component.SetGroupLevel(0);  // one bucket for everything
  component.AddItem(Item("Z"));
  component.AddItem(Item("Q"));
  EXPECT_EQ(component.GetCount(), 2);
}

// Queue names the list the item is added to, and ID identifies it there.
std::shared_ptr<TvxrQueueNameItemBase> Named(const std::string& queue, const std::string& id)
{
  auto item = std::make_shared<TvxrQueueNameItemBase>();
  item->Queue = queue;
  item->ID = id;
  return item;
}

TEST(QueueNameListTest, NamedLists)
{
  TvxrQueueNameListBase<> list;
  // A repeated identifier in the same named queue is refused, while the same identifier in another
  // named queue is accepted.
  EXPECT_TRUE(list.AddItem(Named("room1", "a")));
  EXPECT_FALSE(list.AddItem(Named("room1", "a")));
  EXPECT_TRUE(list.AddItem(Named("room2", "a")));
  EXPECT_TRUE(list.AddItem(Named("room2", "b")));
  EXPECT_EQ(list.Count(), 3);
  // The names come out comma-separated, with room2 ahead of room1.
  EXPECT_EQ(list.GetQueuesDelimitedText(), "room2,room1");

  list.DeleteItem(std::string("a"));  // from every named list
  EXPECT_EQ(list.Count(), 1);
  // With a queue name given, DeleteItem returns true for an existing queue even when the
  // identifier is absent, and false for an unknown queue name.
  EXPECT_TRUE(list.DeleteItem("room2", "missing"));
  EXPECT_FALSE(list.DeleteItem("room9", "b"));
  EXPECT_EQ(list.GetQueueByName("room1")->Count(), 0);  // stays when empty
}

}  // namespace
}  // namespace ferrowire
