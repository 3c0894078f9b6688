// The server side of the WebSocket component: optimisation options, the connection cache, the
// channel index and the deferred freeing of connections.

#include <algorithm>
#include <climits>
#include <utility>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/rtl/MainThread.h"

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
  const std::vector<ItemPtr> items = GetQueueByName(aChannel)->Snapshot();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (std::shared_ptr<TvxrWSConnection> connection = (*it)->GetConnection()) {
      aList.push_back(std::move(connection));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Server

TvxrWSComponent_Server::TvxrWSComponent_Server()
{
  Deferred_.Duplicates = dupIgnore;
  SetNotifyEvents(DefaultNotifyEvents());
}

TvxrWSComponent_Server::~TvxrWSComponent_Server()
{
  MarkDestroying();
  DoReleaseDeferredFreeing();
  DoFreeTimers();
}

void TvxrWSComponent_Server::DoReleaseDeferredFreeing()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(FreeTimerLock_);
    timer = std::move(ConnectionsFreeTimer_);
  }
  FreeTimerAndWait(timer);
  FreeDeferred();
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

int TvxrWSComponent_Server::DeferredConnections()
{
  TvxrListLock lock(Deferred_);
  return static_cast<int>(lock.Items.size());
}

void TvxrWSComponent_Server::SetNotifyEvents(TwsNotifyEvent value)
{
  TvxrWSComponent::SetNotifyEvents(value);
  std::lock_guard lock(FreeTimerLock_);
  if (ConnectionsFreeTimer_) ConnectionsFreeTimer_->NotifyEvents = value;
}

void TvxrWSComponent_Server::SetWatchDog(const TvxrWSWatchDogServer_Options& value)
{
  WatchDog.Assign(value);
}

void TvxrWSComponent_Server::DoFreeConnection(
    const std::shared_ptr<TvxrSocketConnection_Base>& connection)
{
  if (!connection) return;
  if (Optimizations_.ConnectionsFree.Enabled && !IsDestroying()) {
    Deferred_.Add(connection);
    return;
  }
  TvxrWSComponent::DoFreeConnection(connection);
}

void TvxrWSComponent_Server::FreeDeferred() noexcept
{
  std::vector<std::shared_ptr<TvxrSocketConnection_Base>> waiting;
  {
    TvxrListLock lock(Deferred_);
    waiting.swap(lock.Items);
  }
  while (!waiting.empty()) {
    try {
      TvxrWSComponent::DoFreeConnection(waiting.back());
    } catch (...) {
    }
    waiting.pop_back();
  }
}

void TvxrWSComponent_Server::DoStartConnectionsFree()
{
  if (!Optimizations_.ConnectionsFree.Enabled || IsDestroying()) return;
  std::lock_guard lock(FreeTimerLock_);
  if (!ConnectionsFreeTimer_) {
    auto timer = std::make_unique<TvxrTimer>();
    timer->DebugName = "ConnectionsFree";
    timer->NotifyEvents = GetNotifyEvents();
    timer->OnTimer = [this](TvxrTimer* sender) {
      if (!IsDestroying()) OnConnectionsFreeEvent(sender);
    };
    timer->OnException = [this](TvxrTimer* sender, const Exception& e) {
      if (!IsDestroying()) OnConnectionsFreeExceptionEvent(sender, e);
    };
    const int64_t ms = static_cast<int64_t>(Optimizations_.ConnectionsFree.Interval) * 1000;
    timer->Interval = static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
    ConnectionsFreeTimer_ = std::move(timer);
  }
  if (!ConnectionsFreeTimer_->GetEnabled()) ConnectionsFreeTimer_->SetEnabled(true);
}

void TvxrWSComponent_Server::DoStopConnectionsFree()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(FreeTimerLock_);
    if (!ConnectionsFreeTimer_ || !ConnectionsFreeTimer_->GetEnabled()) return;
    ConnectionsFreeTimer_->SetEnabled(false);
    timer = std::move(ConnectionsFreeTimer_);
  }
  FreeTimerAndWait(timer);
  FreeDeferred();
}

void TvxrWSComponent_Server::OnConnectionsFreeEvent(TvxrTimer*)
{
  FreeDeferred();
}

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
  if (Optimizations_.Channels.Enabled) GetChannelIndex().DeleteItem(guid);
  if (Optimizations_.Connections.Enabled) GetConnectionCache().DeleteItem(guid);
  TvxrWSComponent::DoNotifyDisconnect(connection);
}

}  // namespace ferrowire
