// The server side of the WebSocket component: optimisation options, the connection cache and
// the channel index.

#include <cstddef>
#include <utility>

#include "lib/foundation/vxrWebSocket_Classes.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrWSConnections_Options::Assign(const rtl::Persistent& source)
{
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
  std::shared_ptr<TvxrWSConnection> connection = Connection_.lock();
  if (connection && connection->Freed) return nullptr;
  return connection;
}

void TvxrQueueItemConnection::SetConnection(const std::shared_ptr<TvxrWSConnection>& value)
{
  Connection_ = value;
  ID = value ? value->GetGuid() : std::string();
}

std::shared_ptr<TvxrWSConnection> TvxrCacheQueueListConnections::GetConnection(
    const std::string& aGuid)
{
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

void TvxrQueueListChannels::GetChannels(const std::string& aID, std::vector<ItemPtr>& aList)
{
  rtl::LockGuard guard(this->Lock);
  for (auto it = this->List.rbegin(); it != this->List.rend(); ++it) {
    for (const ItemPtr& item : (*it)->Snapshot()) {
      if (item->GetID() == aID) aList.push_back(item);
    }
  }
}

void TvxrQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<std::shared_ptr<TvxrWSConnection>>& aList)
{
  std::vector<ItemPtr> items;
  {
    rtl::LockGuard guard(this->Lock);
    for (const auto& named : this->List) {
      if (named->QueueName == aChannel) {
        items = named->Snapshot();
        break;
      }
    }
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (std::shared_ptr<TvxrWSConnection> connection = (*it)->GetConnection()) {
      aList.push_back(std::move(connection));
    }
  }
}

void TvxrQueueListChannels::DeleteSubscription(const std::string& aChannel, const std::string& aID)
{
  std::vector<std::shared_ptr<Named>> dropped;
  rtl::LockGuard guard(this->Lock);
  for (size_t i = this->List.size(); i-- > 0;) {
    if (this->List[i]->QueueName != aChannel) continue;
    this->List[i]->DeleteItem(aID);
    if (this->List[i]->Count() == 0) {
      dropped.push_back(std::move(this->List[i]));
      this->List.erase(this->List.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
}

void TvxrQueueListChannels::DeleteSubscriber(const std::string& aID)
{
  std::vector<std::shared_ptr<Named>> dropped;
  rtl::LockGuard guard(this->Lock);
  for (size_t i = this->List.size(); i-- > 0;) {
    this->List[i]->DeleteItem(aID);
    if (this->List[i]->Count() == 0) {
      dropped.push_back(std::move(this->List[i]));
      this->List.erase(this->List.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

int TvxrQueueListChannels::ChannelCount()
{
  rtl::LockGuard guard(this->Lock);
  return static_cast<int>(this->List.size());
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Server

TvxrWSComponent_Server::TvxrWSComponent_Server()
{
  SetNotifyEvents(DefaultNotifyEvents());
}

TvxrWSComponent_Server::~TvxrWSComponent_Server()
{
  MarkDestroying();
  DoFreeTimers();
}

TvxrCacheQueueListConnections& TvxrWSComponent_Server::GetConnectionCache()
{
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
  DoNotifyException(e.Message, &e);
}

bool TvxrWSComponent_Server::DoUnknownProtocol(const ConnectionPtr& connection)
{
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
  if (api == nullptr) return false;
  TvxrHTTPRequest request;
  request.Method = aMethod;
  request.Document = aDocument;
  request.QueryParams = aQuery;
  if (aBody != nullptr) {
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
  if (Optimizations_.Channels.Enabled) GetChannelIndex().DeleteSubscriber(guid);
  if (Optimizations_.Connections.Enabled) GetConnectionCache().DeleteItem(guid);
  TvxrWSComponent::DoNotifyDisconnect(connection);
}

}  // namespace ferrowire
