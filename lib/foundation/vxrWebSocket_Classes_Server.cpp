// The server side of the WebSocket component: optimisation options, the connection cache and
// the channel index.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "lib/foundation/vxrWebSocket_Classes.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrWSConnections_Options::Assign(const rtl::Persistent& source)
{
  // Only a source of this same option class has its three fields copied; any other source is
  // handed to the base Assign.
  if (const auto* s = dynamic_cast<const TvxrWSConnections_Options*>(&source)) {
    Enabled = s->Enabled;
    CacheSize = s->CacheSize;
    GroupLevel = s->GroupLevel;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSChannels_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSChannels_Options*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSConnectionsFree_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSConnectionsFree_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSOptimization_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSOptimization_Options*>(&source)) {
    // The nested option groups are copied through their own Assign, so each group keeps its own
    // copy rules.
    Connections.Assign(s->Connections);
    Channels.Assign(s->Channels);
    ConnectionsFree.Assign(s->ConnectionsFree);
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// Index entries

std::shared_ptr<TvxrWSConnection> TvxrQueueItemConnection::GetConnection() const
{
  // lock() gives null once the connection is gone, and a connection that is still alive but marked
  // Freed is reported as null too, so a caller makes one test.
  std::shared_ptr<TvxrWSConnection> connection = Connection_.lock();
  if (connection && connection->Freed) return nullptr;
  return connection;
}

void TvxrQueueItemConnection::SetConnection(const std::shared_ptr<TvxrWSConnection>& value)
{
  // The entry keeps the connection only weakly, since it is read back through lock(), so the index
  // never keeps a connection alive; ID follows the connection's guid, or becomes empty for null.
  Connection_ = value;
  ID = value ? value->GetGuid() : std::string();
}

std::shared_ptr<TvxrWSConnection> TvxrCacheQueueListConnections::GetConnection(
    const std::string& aGuid)
{
  // The lookup runs through the bucketed cache by guid; the result is null when there is no entry,
  // or when the connection is gone or freed.
  const ItemPtr item = GetItem(aGuid);
  return item ? item->GetConnection() : nullptr;
}

std::shared_ptr<TvxrWSConnection> TvxrQueueItemChannel::GetConnection() const
{
  std::shared_ptr<TvxrWSConnection> connection = Connection_.lock();
  if (connection && connection->Freed) return nullptr;
  return connection;
}

void TvxrQueueItemChannel::SetConnection(const std::shared_ptr<TvxrWSConnection>& value)
{
  Connection_ = value;
  ID = value ? value->GetGuid() : std::string();
}

// Returns false for a null item, a dead or freed connection, a closed subscriber, or an ID already
// subscribed to that channel.
bool TvxrQueueListChannels::AddItem(ItemPtr item)
{
  if (!item) return false;
  const std::shared_ptr<TvxrWSConnection> connection = item->GetConnection();
  if (!connection) return false;
  const std::string id = item->GetID();
  rtl::LockGuard guard(Lock_);
  // The flag is read under the lock that CloseSubscriber sets it under: a subscription either
  // comes before the close (and goes with it) or is refused.
  if (connection->ChannelsClosed) return false;
  // try_emplace creates the channel on its first subscription; Made stamps it from a rising
  // counter, which GetChannels uses to order channels from newest to oldest.
  auto [at, made] = Channels_.try_emplace(item->Queue);
  TChannel& channel = at->second;
  if (made) channel.Made = NextMade_++;
  // Slots maps the ID to the index the item will take in Items; a second subscription of the same
  // ID to the same channel is refused here.
  if (!channel.Slots.try_emplace(id, channel.Items.size()).second) return false;
  // Subscribed_ lists each ID's channel names in order of subscription, so RemoveAll and
  // GetChannels reach them without scanning every channel.
  Subscribed_[id].push_back(item->Queue);
  channel.Items.push_back(std::move(item));
  ++Count_;
  return true;
}

// Takes no lock itself, and every caller shown already holds Lock_; Subscribed_ is left for the
// caller to update.
TvxrQueueListChannels::ItemPtr TvxrQueueListChannels::Remove(const std::string& aChannel,
                                                             const std::string& aID)
{
  const auto at = Channels_.find(aChannel);
  if (at == Channels_.end()) return nullptr;
  TChannel& channel = at->second;
  const auto slot = channel.Slots.find(aID);
  if (slot == channel.Slots.end()) return nullptr;
  // Moving the item out leaves a null hole in Items, so the other subscribers' slot indexes stay
  // valid without any shifting.
  ItemPtr removed = std::move(channel.Items[slot->second]);
  channel.Slots.erase(slot);
  --Count_;
  // When the last subscriber leaves, the channel is dropped; a later subscription creates a new
  // one with a new Made stamp.
  if (channel.Slots.empty()) {
    Channels_.erase(at);
    return removed;
  }
  // The places left empty are closed up once they are as many as the subscribers (and a few):
  // each removal costs the same on average, and the order of subscription is kept.
  constexpr size_t FewHoles = 16;
  const size_t holes = channel.Items.size() - channel.Slots.size();
  // With 10 subscribers left, compaction waits for 17 holes (more than 16 and more than 10); with
  // 40 left it waits for 41; every remaining slot is rewritten to its new index.
  if (holes > FewHoles && holes > channel.Slots.size()) {
    size_t kept = 0;
    for (ItemPtr& entry : channel.Items) {
      if (!entry) continue;
      channel.Slots[entry->GetID()] = kept;
      channel.Items[kept++] = std::move(entry);
    }
    channel.Items.resize(kept);
  }
  return removed;
}

void TvxrQueueListChannels::RemoveAll(const std::string& aID)
{
  const auto at = Subscribed_.find(aID);
  if (at == Subscribed_.end()) return;
  // Subscribed_ is left alone while looping over its names and is erased in one step afterwards.
  for (const std::string& name : at->second) Remove(name, aID);
  Subscribed_.erase(at);
}

// Appends to aList without clearing it, one item per channel of the ID, newest channel first; adds
// nothing when the ID has no subscriptions.
void TvxrQueueListChannels::GetChannels(const std::string& aID, std::vector<ItemPtr>& aList)
{
  std::vector<std::pair<uint64_t, ItemPtr>> found;
  {
    rtl::LockGuard guard(Lock_);
    const auto at = Subscribed_.find(aID);
    if (at == Subscribed_.end()) return;
    for (const std::string& name : at->second) {
      const TChannel& channel = Channels_.at(name);
      // at() relies on every name in Subscribed_ naming a live channel that still holds aID, a
      // pairing that AddItem, DeleteSubscription and RemoveAll keep together.
      found.emplace_back(channel.Made, channel.Items[channel.Slots.at(aID)]);
    }
  }
  // Sorting happens after Lock_ is released, on the copied pairs.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [made, item] : found) aList.push_back(std::move(item));
}

void TvxrQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<std::shared_ptr<TvxrWSConnection>>& aList)
{
  // Live items are copied under the lock and their connections resolved outside it; connections
  // are appended latest subscriber first, skipping gone or freed ones.
  std::vector<ItemPtr> items;
  {
    rtl::LockGuard guard(Lock_);
    const auto at = Channels_.find(aChannel);
    if (at == Channels_.end()) return;
    items.reserve(at->second.Slots.size());
    for (const ItemPtr& item : at->second.Items) {
      if (item) items.push_back(item);
    }
  }
  aList.reserve(aList.size() + items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (std::shared_ptr<TvxrWSConnection> connection = (*it)->GetConnection()) {
      aList.push_back(std::move(connection));
    }
  }
}

void TvxrQueueListChannels::DeleteSubscription(const std::string& aChannel, const std::string& aID)
{
  // removed is declared before the guard, so if it holds the item's last reference, that reference
  // is dropped only after Lock_ is released.
  ItemPtr removed;
  rtl::LockGuard guard(Lock_);
  removed = Remove(aChannel, aID);
  if (!removed) return;
  const auto at = Subscribed_.find(aID);
  std::vector<std::string>& names = at->second;
  // Remove found the subscription, so aChannel is in this ID's list.
  names.erase(std::find(names.begin(), names.end(), aChannel));
  if (names.empty()) Subscribed_.erase(at);
}

void TvxrQueueListChannels::DeleteSubscriber(const std::string& aID)
{
  rtl::LockGuard guard(Lock_);
  RemoveAll(aID);
}

void TvxrQueueListChannels::CloseSubscriber(TvxrWSConnection& aConnection)
{
  // Marking and removing in one locked step leaves no gap in which a new subscription could slip
  // in.
  rtl::LockGuard guard(Lock_);
  aConnection.ChannelsClosed = true;
  RemoveAll(aConnection.GetGuid());
}

int TvxrQueueListChannels::Count()
{
  rtl::LockGuard guard(Lock_);
  return Count_;
}

int TvxrQueueListChannels::ChannelCount()
{
  rtl::LockGuard guard(Lock_);
  return static_cast<int>(Channels_.size());
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Server

TvxrWSComponent_Server::TvxrWSComponent_Server()
{
  SetNotifyEvents(DefaultNotifyEvents());
}

TvxrWSComponent_Server::~TvxrWSComponent_Server()
{
  // Marking first makes DoNotifyConnect and DoNotifyDisconnect return early while the timers are
  // freed.
  MarkDestroying();
  DoFreeTimers();
}

TvxrCacheQueueListConnections& TvxrWSComponent_Server::GetConnectionCache()
{
  // The cache is created once, on first use, with the sizes the options hold at that moment; later
  // changes to CacheSize or GroupLevel do not reach a cache that already exists.
  std::call_once(CacheMade_, [this] {
    auto cache = std::make_unique<TvxrCacheQueueListConnections>();
    cache->SetCacheSize(Optimizations_.Connections.CacheSize);
    cache->SetGroupLevel(Optimizations_.Connections.GroupLevel);
    ConnectionCache_ = std::move(cache);
  });
  return *ConnectionCache_;
}

TvxrQueueListChannels& TvxrWSComponent_Server::GetChannelIndex()
{
  std::call_once(ChannelsMade_,
                 [this] { ChannelIndex_ = std::make_unique<TvxrQueueListChannels>(); });
  return *ChannelIndex_;
}

void TvxrWSComponent_Server::SetWatchDog(const TvxrWSWatchDogServer_Options& value)
{
  WatchDog.Assign(value);
}

void TvxrWSComponent_Server::DoStartConnectionsFree() {}

void TvxrWSComponent_Server::DoStopConnectionsFree() {}

void TvxrWSComponent_Server::OnConnectionsFreeEvent(TvxrTimer*) {}

void TvxrWSComponent_Server::OnConnectionsFreeExceptionEvent(TvxrTimer*, const Exception& e)
{
  // The timer's exception goes on to the component's exception notification, message and object
  // together.
  DoNotifyException(e.Message, &e);
}

bool TvxrWSComponent_Server::DoUnknownProtocol(const ConnectionPtr& connection)
{
  // The connection is refused unless an OnUnknownProtocol handler sets accept to true.
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(connection.get(), accept);
  return accept;
}

bool TvxrWSComponent_Server::DoHTTPRequestAPI(const std::string& aMethod,
                                              const std::string& aDocument,
                                              TvxrHTTPResponse& aResponse, rtl::Stream* aBody,
                                              const std::string& aQuery)
{
  TvxrWSAPI* api = GetAPI();
  // Without an API object the request is left unhandled and false is returned.
  if (api == nullptr) return false;
  TvxrHTTPRequest request;
  request.Method = aMethod;
  request.Document = aDocument;
  request.QueryParams = aQuery;
  if (aBody != nullptr) {
    // The body is copied whole from position 0 and its position restored afterwards, so the
    // caller's stream reads on from where it was.
    const int64_t position = aBody->Position();
    rtl::MemoryStream copy;
    copy.CopyFrom(*aBody, 0);
    aBody->SetPosition(position);
    const TBytes& bytes = copy.Bytes();
    request.Content.assign(bytes.begin(), bytes.end());
  }
  return api->DoHTTPRequest(request, aResponse);
}

void TvxrWSComponent_Server::DoNotifyConnect(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  // The connection is registered in the cache only while connection optimisation is enabled.
  if (Optimizations_.Connections.Enabled && connection) {
    auto item = std::make_shared<TvxrQueueItemConnection>();
    item->SetConnection(connection);
    GetConnectionCache().AddItem(std::move(item));
  }
  TvxrWSComponent::DoNotifyConnect(connection);
}

void TvxrWSComponent_Server::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const std::string guid = connection->GetGuid();
  // Channel subscriptions are closed first, then the cache entry is removed, and only then does
  // the base notification run.
  if (Optimizations_.Channels.Enabled) GetChannelIndex().CloseSubscriber(*connection);
  if (Optimizations_.Connections.Enabled) GetConnectionCache().DeleteItem(guid);
  TvxrWSComponent::DoNotifyDisconnect(connection);
}

}  // namespace ferrowire
