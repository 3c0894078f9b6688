// The WebSocket component: subprotocol and API objects, timers, write-queue flush and the
// handshake hand-over; the authentication option bases.

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Subprotocol with its own handling: listed first in GetSupportedProtocols and used as the
// fallback target of a disconnect.
constexpr char BrokerProtocol[] = "broker.tramwel";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrWSDrafts::Assign(const rtl::Persistent& source)
{
  // A source of the same class copies its field; any other source goes to the base Assign.
  if (const auto* s = dynamic_cast<const TvxrWSDrafts*>(&source)) {
    Hixie76 = s->Hixie76;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSSpecifications::Assign(const rtl::Persistent& source)
{
  // The nested Drafts object is copied through its own Assign, not replaced.
  if (const auto* s = dynamic_cast<const TvxrWSSpecifications*>(&source)) {
    RFC6455 = s->RFC6455;
    RFC8441 = s->RFC8441;
    Drafts.Assign(s->Drafts);
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthentication_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthentication_Options*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthentication_Session::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthentication_Session*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthentication_URL::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthentication_URL*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthentication_Basic::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthentication_Basic*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthentication_Token::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthentication_Token*>(&source)) {
    Enabled = s->Enabled;
    // Besides Enabled, the token options also copy the name and the token.
    AuthName = s->AuthName;
    AuthToken = s->AuthToken;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// Subprotocol and API objects

TvxrWSProtocol::~TvxrWSProtocol()
{
  // Marked before members go so notifications raised during destruction can see it.
  MarkDestroying();
}

bool TvxrWSProtocol::DoRawMessage(TvxrWSConnection* connection, const std::string& text)
{
  // A handler that leaves the flag untouched counts as not handled, as does no handler at all.
  bool handled = false;
  if (OnRawMessage) OnRawMessage(connection, text, handled);
  return handled;
}

std::string TvxrWSProtocol::DoHTTPPost(TvxrWSConnection*, const std::string&, const std::string&)
{
  // Base answer to a POST: an empty string.
  return {};
}

TvxrWSAPI::~TvxrWSAPI()
{
  MarkDestroying();
}

bool TvxrWSAPI::DoRawMessage(const std::string&)
{
  return false;
}

bool TvxrWSAPI::DoHTTPRequest(const TvxrHTTPRequest&, TvxrHTTPResponse&)
{
  return false;
}

TvxrWSAPI_client::~TvxrWSAPI_client()
{
  MarkDestroying();
}

// Client_ and ClientBase_ always hold the same client. Outside loading and design, a change
// unregisters the object from the old client and registers it with the new one; storing comes
// first, so RegisterAPI finds GetClient() equal to itself and does not call back here. An
// unchanged client does nothing but refresh the free notification.
void TvxrWSAPI_client::SetClient(TvxrWSComponent* value)
{
  TvxrWSComponent* previous = Client_.load();
  if (previous != nullptr) RemoveFreeNotification(previous);
  auto store = [&](TvxrWSComponent* client) {
    Client_ = client;
    ClientBase_ = client;
  };
  if (IsLoading() || IsDesigning()) {
    // While loading or designing only the pointer is stored; Loaded registers it later.
    store(value);
  } else if (previous == nullptr && value != nullptr) {
    store(value);
    value->RegisterAPI(this);
  } else if (previous != nullptr && value == nullptr) {
    previous->UnRegisterAPI(this);
    store(nullptr);
  } else if (previous != value) {
    previous->UnRegisterAPI(this);
    store(value);
    value->RegisterAPI(this);
  }
  // Lets Notification clear the pointers when the client is removed first.
  if (TvxrWSComponent* client = Client_.load()) FreeNotification(client);
}

// Hook run by the client component just before it connects; it does nothing at this level.
void TvxrWSAPI_client::DoBeforeConnect() {}

std::string TvxrWSAPI_client::GetURL()
{
  // An empty URL leaves the component's own URL in place (see RegisterAPI).
  return {};
}

void TvxrWSAPI_client::Loaded()
{
  TvxrWSAPI::Loaded();
  // Finishes the registration that SetClient skipped while loading.
  if (TvxrWSComponent* client = Client_.load()) client->RegisterAPI(this);
}

void TvxrWSAPI_client::Notification(rtl::Component* component, rtl::ComponentOperation operation)
{
  TvxrWSAPI::Notification(component, operation);
  if (operation != rtl::ComponentOperation::Remove) return;
  if (component != nullptr && component == ClientBase_.load()) {
    // The client is being removed: the pointers are cleared, not unregistered, since the client is
    // going away.
    Client_ = nullptr;
    ClientBase_ = nullptr;
  }
}

void TvxrWSAPI_client::DoNotifyConnect(const ConnectionPtr& connection)
{
  TvxrWSComponent* client = Client_.load();
  // With RawMessages the component sends the event to its own handlers instead, so nothing happens
  // here.
  if (client == nullptr || RawMessages) return;
  client->DoStopWatchDog();
  // A connection that got through ends the reconnect attempts and starts their count again.
  client->WatchDogAttempts = 0;
  TvxrWSAPI::DoNotifyConnect(connection);
}

void TvxrWSAPI_client::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  TvxrWSComponent* client = Client_.load();
  if (client == nullptr || RawMessages) return;
  client->DoStopHeartBeatTimeout();
  client->DoStopHeartBeat();
  // Attempts of 0 means no limit. With Attempts 3 and three attempts made, the watchdog is not
  // started again.
  const int32_t attempts = client->GetWatchDog().Attempts;
  if (attempts == 0 || client->WatchDogAttempts.load() < attempts) client->DoStartWatchDog();
  TvxrWSAPI::DoNotifyDisconnect(connection);
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: construction

struct TvxrWSComponent::HandshakeItem {
  // Shared by the waiting thread and the main thread, so the item outlives either side's use of
  // it.
  ConnectionPtr Connection;
  std::exception_ptr Error;  // written on the main thread, read by the waiting thread
};

TvxrWSComponent::TvxrWSComponent()
{
  // Keep-alive is off by default; Time and Interval are only stored here for when it is enabled.
  TCPKeepAlive_.Enabled = false;
  TCPKeepAlive_.Time = 7200000;
  TCPKeepAlive_.Interval = 1000;
}

TvxrWSComponent::~TvxrWSComponent()
{
  MarkDestroying();
  DoFreeTimers();
  std::vector<std::unique_ptr<TvxrWSProtocol>> owned;
  {
    std::lock_guard lock(ProtocolsLock_);
    // The list is cleared first, so notifications from the owned objects destroyed below find no
    // entry to remove.
    Protocols_.clear();
    owned.swap(Owned_);
  }
  // Destroyed outside ProtocolsLock_: destruction notifies this component, whose Notification
  // takes the lock.
  owned.clear();
  API_ = nullptr;
  APIBase_ = nullptr;
  std::lock_guard lock(HandshakeLock_);
  HandshakeList_.clear();
}

void TvxrWSComponent::DoFreeTimers()
{
  // The timers are moved out under TimerLock_ and freed outside it, so a timer callback that needs
  // the lock cannot block the wait.
  std::unique_ptr<TvxrTimer> timers[3];
  {
    std::lock_guard lock(TimerLock_);
    timers[0] = std::move(HeartBeatTimer_);
    timers[1] = std::move(HeartBeatTimeoutTimer_);
    timers[2] = std::move(WatchDogTimer_);
  }
  for (auto& timer : timers) FreeTimerAndWait(timer);
}

void TvxrWSComponent::Notification(rtl::Component* component, rtl::ComponentOperation operation)
{
  TvxrWSComponent_Base::Notification(component, operation);
  // Only the removal of a non-null component matters: it is dropped from the subprotocol list and,
  // if it is the API object, from the API pointers.
  if (operation != rtl::ComponentOperation::Remove || component == nullptr) return;
  {
    std::lock_guard lock(ProtocolsLock_);
    std::erase_if(Protocols_, [&](const ProtocolEntry& e) { return e.Base == component; });
  }
  if (APIBase_.load() == component) {
    API_ = nullptr;
    APIBase_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: subprotocol and API objects

bool TvxrWSComponent::IsProtocol(const std::string& aName, const TvxrWSProtocol& aProtocol) const
{
  // Case-insensitive match of aName against the subprotocol name, bare or prefixed with the Guid.
  // With Protocol "chat, echo" and Guid "g", "g.echo" and "ECHO" both match, through the comma
  // list.
  const std::string& guid = aProtocol.Guid;
  auto matches = [&](const std::string& name) {
    return rtl::SameText(aName, guid + "." + name) || rtl::SameText(aName, name);
  };
  if (matches(aProtocol.Protocol)) return true;
  // A single name that did not match whole has nothing more to try.
  if (aProtocol.Protocol.find(',') == std::string::npos) return false;
  TvxrDelimitedStringList parts;
  parts.SetDelimitedText(aProtocol.Protocol);
  for (const std::string& part : parts) {
    // A blank after a comma belongs to no subprotocol name.
    if (matches(rtl::Trim(part))) return true;
  }
  return false;
}

// The object takes the component's notify mode and is watched for removal, which drops its entry.
void TvxrWSComponent::DoRegisterProtocol(TvxrWSProtocol* aProtocol)
{
  if (aProtocol == nullptr) return;
  aProtocol->SetNotifyEvents(GetNotifyEvents());
  {
    std::lock_guard lock(ProtocolsLock_);
    // The entry keeps the object both as a subprotocol and as a component, the view Notification
    // compares against.
    Protocols_.push_back({aProtocol, aProtocol});
  }
  aProtocol->FreeNotification(this);
}

// The new object copies the component's handlers as they are now; later changes to the component's
// handlers do not reach it.
TvxrWSProtocol* TvxrWSComponent::DoRegisterProtocol(const std::string& aName)
{
  auto owned = std::make_unique<TvxrWSProtocol>();
  TvxrWSProtocol* object = owned.get();
  object->Protocol = aName;
  object->OnConnect = OnConnect;
  object->OnDisconnect = OnDisconnect;
  object->OnMessage = OnMessage;
  object->OnBinary = OnBinary;
  object->OnFragmented = OnFragmented;
  object->OnError = OnError;
  object->OnException = OnException;
  {
    std::lock_guard lock(ProtocolsLock_);
    Owned_.push_back(std::move(owned));
  }
  DoRegisterProtocol(object);
  return object;
}

// Only the entry is removed: an object the component made stays in Owned_ until it is unregistered
// by name or the component is destroyed.
void TvxrWSComponent::DoUnRegisterProtocol(TvxrWSProtocol* aProtocol)
{
  std::lock_guard lock(ProtocolsLock_);
  std::erase_if(Protocols_, [&](const ProtocolEntry& e) { return e.Object == aProtocol; });
}

// Unlike IsProtocol, the name is compared exactly and case-sensitively, and every entry with that
// name is removed.
void TvxrWSComponent::DoUnRegisterProtocol(const std::string& aName)
{
  std::vector<std::unique_ptr<TvxrWSProtocol>> freed;
  {
    std::lock_guard lock(ProtocolsLock_);
    // The walk runs backwards so that erasing an entry does not skip the next one.
    for (size_t i = Protocols_.size(); i-- > 0;) {
      TvxrWSProtocol* object = Protocols_[i].Object;
      if (object->Protocol != aName) continue;
      Protocols_.erase(Protocols_.begin() + static_cast<ptrdiff_t>(i));
      // Only the objects the component made are its to free.
      auto it = std::find_if(Owned_.begin(), Owned_.end(),
                             [&](const auto& o) { return o.get() == object; });
      if (it != Owned_.end()) {
        freed.push_back(std::move(*it));
        Owned_.erase(it);
      }
    }
  }
  freed.clear();  // outside the list lock: their destruction notifies this component
}

// One API object at a time: the pointers are replaced outright, and a null aAPI clears them.
void TvxrWSComponent::RegisterAPI(TvxrWSAPI* aAPI)
{
  if (aAPI != nullptr) {
    aAPI->SetNotifyEvents(GetNotifyEvents());
    aAPI->FreeNotification(this);
  }
  API_ = aAPI;
  APIBase_ = aAPI;
}

// The argument is not looked at: whatever API object is registered is cleared.
void TvxrWSComponent::UnRegisterAPI(TvxrWSAPI*)
{
  API_ = nullptr;
  APIBase_ = nullptr;
}

// A copy taken under the lock; the pointers in it are not guarded once it is returned.
std::vector<TvxrWSProtocol*> TvxrWSComponent::GetProtocols() const
{
  std::vector<TvxrWSProtocol*> result;
  std::lock_guard lock(ProtocolsLock_);
  for (const ProtocolEntry& e : Protocols_) result.push_back(e.Object);
  return result;
}

// Matching objects in registration order; with aFirstOnly at most one.
std::vector<TvxrWSProtocol*> TvxrWSComponent::Matching(const std::string& aName,
                                                       bool aFirstOnly) const
{
  std::vector<TvxrWSProtocol*> result;
  std::lock_guard lock(ProtocolsLock_);
  for (const ProtocolEntry& e : Protocols_) {
    if (!IsProtocol(aName, *e.Object)) continue;
    result.push_back(e.Object);
    if (aFirstOnly) break;
  }
  return result;
}

// Builds a comma list: BrokerProtocol once, first, if any object has it, then each other object's
// names in order, each prefixed with its Guid when it has one. Objects "chat,echo" with Guid "g"
// and "news" with none give "g.chat,g.echo,news" after any BrokerProtocol.
std::string TvxrWSComponent::GetSupportedProtocols() const
{
  rtl::StringList list;
  std::lock_guard lock(ProtocolsLock_);
  for (const ProtocolEntry& e : Protocols_) {
    if (e.Object->Protocol == BrokerProtocol) {
      list.Add(BrokerProtocol);
      break;
    }
  }
  for (const ProtocolEntry& e : Protocols_) {
    const TvxrWSProtocol& object = *e.Object;
    if (object.Protocol == BrokerProtocol) continue;
    rtl::StringList parts;
    if (object.Protocol.find(',') != std::string::npos) {
      parts.SetCommaText(object.Protocol);
    } else {
      parts.Add(object.Protocol);
    }
    for (const std::string& part : parts) {
      list.Add(object.Guid.empty() ? part : object.Guid + "." + part);
    }
  }
  return list.CommaText();
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: settings

TvxrWSSpecifications& TvxrWSComponent::GetSpecifications()
{
  return Specifications_;
}

// The setters copy into the component's own option objects through Assign rather than replacing
// them.
void TvxrWSComponent::SetSpecifications(const TvxrWSSpecifications& value)
{
  GetSpecifications().Assign(value);
}

TvxrWSLogFile& TvxrWSComponent::GetLogFile()
{
  return LogFile_;
}

void TvxrWSComponent::SetLogFile(const TvxrWSLogFile& value)
{
  GetLogFile().Assign(value);
}

TvxrWSHeartBeat_Options& TvxrWSComponent::GetHeartBeat()
{
  return HeartBeat_;
}

void TvxrWSComponent::SetHeartBeat(const TvxrWSHeartBeat_Options& value)
{
  GetHeartBeat().Assign(value);
}

TvxrWSExtensions& TvxrWSComponent::GetExtensions()
{
  return Extensions_;
}

void TvxrWSComponent::SetExtensions(const TvxrWSExtensions& value)
{
  GetExtensions().Assign(value);
}

void TvxrWSComponent::SetNotifyEvents(TwsNotifyEvent value)
{
  TvxrWSComponent_Base::SetNotifyEvents(value);
  // Timers already made take the new mode now; timers made later take it in StartTimer.
  std::lock_guard lock(TimerLock_);
  for (auto* timer : {&HeartBeatTimer_, &HeartBeatTimeoutTimer_, &WatchDogTimer_}) {
    if (*timer) (*timer)->NotifyEvents = value;
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: timers

void TvxrWSComponent::StartTimer(std::unique_ptr<TvxrTimer>& timer, const char* name,
                                 int32_t seconds, void (TvxrWSComponent::*tick)(TvxrTimer*),
                                 void (TvxrWSComponent::*error)(TvxrTimer*, const Exception&))
{
  // No timer is started once destruction has begun, and each callback checks again, since a tick
  // can arrive after that.
  if (IsDestroying()) return;
  std::lock_guard lock(TimerLock_);
  StartComponentTimer(
      timer, name, GetNotifyEvents(), seconds,
      [this, tick](TvxrTimer* sender) {
        if (!IsDestroying()) (this->*tick)(sender);
      },
      [this, error](TvxrTimer* sender, const Exception& e) {
        if (!IsDestroying()) (this->*error)(sender, e);
      });
}

// Only disables: the timer object stays for the next start.
void TvxrWSComponent::StopTimer(std::unique_ptr<TvxrTimer>& timer)
{
  std::lock_guard lock(TimerLock_);
  if (timer) timer->SetEnabled(false);
}

void TvxrWSComponent::DoStartHeartBeat()
{
  const TvxrWSHeartBeat_Options& options = GetHeartBeat();
  // The heartbeat runs only when enabled, its time-out only for a Timeout of at least 1.
  if (!options.Enabled) return;
  StartTimer(HeartBeatTimer_, "HeartBeat", options.Interval, &TvxrWSComponent::OnHeartBeatEvent,
             &TvxrWSComponent::OnHeartBeatExceptionEvent);
}

void TvxrWSComponent::DoStopHeartBeat()
{
  StopTimer(HeartBeatTimer_);
}

void TvxrWSComponent::DoStartHeartBeatTimeout()
{
  const TvxrWSHeartBeat_Options& options = GetHeartBeat();
  if (options.Timeout < 1) return;
  StartTimer(HeartBeatTimeoutTimer_, "HeartBeatTimeout", options.Timeout,
             &TvxrWSComponent::OnHeartBeatTimeoutEvent,
             &TvxrWSComponent::OnHeartBeatTimeoutExceptionEvent);
}

void TvxrWSComponent::DoStopHeartBeatTimeout()
{
  StopTimer(HeartBeatTimeoutTimer_);
}

void TvxrWSComponent::DoStartWatchDog()
{
  const TvxrWSWatchDog_Options& options = GetWatchDog();
  if (!options.Enabled) return;
  StartTimer(WatchDogTimer_, "WatchDog", options.Interval, &TvxrWSComponent::OnWatchDogEvent,
             &TvxrWSComponent::OnWatchDogExceptionEvent);
}

// Unlike the other stops, the watchdog timer is freed, not just disabled.
void TvxrWSComponent::DoStopWatchDog()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(TimerLock_);
    timer = std::move(WatchDogTimer_);
  }
  // Outside the lock: freeing from another thread joins the timer's thread.
  FreeTimer(timer);
}

void TvxrWSComponent::OnWatchDogEvent(TvxrTimer*)
{
  // Attempts below 1 mean no limit: ticks are not counted. With Attempts 3, the third tick stops
  // the watchdog.
  const int32_t attempts = GetWatchDog().Attempts;
  if (attempts < 1) return;
  if (++WatchDogAttempts >= attempts) DoStopWatchDog();
}

void TvxrWSComponent::DoFlushWriteQueues(const ConnectionPtr& connection)
{
  // A null connection is ignored.
  if (connection) connection->DoFlushWriteQueues();
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: handshake event

void TvxrWSComponent::DoEventHandshake(const ConnectionPtr& connection, rtl::StringList& headers)
{
  if (OnHandshake) OnHandshake(connection.get(), headers);
}

void TvxrWSComponent::DoNotifyHandshake(const ConnectionPtr& connection)
{
  if (!connection || IsDestroying()) return;
  // In neNoSync mode the handler runs on the calling thread, and its exceptions go straight to the
  // caller.
  if (GetNotifyEvents() == neNoSync) {
    DoEventHandshake(connection, connection->HeadersResponse);
    return;
  }
  // Otherwise the work is queued for the main thread, and an exception the handler threw there is
  // thrown again on this thread.
  auto item = std::make_shared<HandshakeItem>();
  item->Connection = connection;
  {
    std::lock_guard lock(HandshakeLock_);
    HandshakeList_.push_back(item);
  }
  // False: the component is being destroyed and dropped the work; nothing of it may be touched.
  if (!SynchronizeWithMainThread([this] { DoSyncHandshake(); }, Owner())) return;
  if (item->Error) std::rethrow_exception(item->Error);
}

// Runs on the main thread and takes the whole queue at once, so one call serves every thread that
// queued meanwhile; a later call may then find the queue empty.
void TvxrWSComponent::DoSyncHandshake()
{
  if (IsDestroying()) return;
  // Taken before the handlers run, so a handler that destroys the component stops the loop at 705.
  const AliveToken alive = GetAliveToken();
  std::vector<std::shared_ptr<HandshakeItem>> batch;
  {
    std::lock_guard lock(HandshakeLock_);
    batch.swap(HandshakeList_);
  }
  // Each waiting thread gets its own handler's exception.
  for (const std::shared_ptr<HandshakeItem>& item : batch) {
    try {
      DoEventHandshake(item->Connection, item->Connection->HeadersResponse);
    } catch (...) {
      item->Error = std::current_exception();
    }
    if (!IsLive(alive, this)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent: routing

void TvxrWSComponent::DoNotifyConnect(const ConnectionPtr& connection)
{
  // A connection with a subprotocol goes to every matching object and to nothing else, even when
  // none matches. Without one it goes to the API object, and also to the component's own handlers
  // when RawMessages is set; with no API object, to the handlers alone.
  if (IsDestroying()) return;
  if (!connection) {
    TvxrWSComponent_Base::DoNotifyConnect(connection);
    return;
  }
  if (!connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyConnect(connection);
    }
    return;
  }
  if (TvxrWSAPI* api = GetAPI()) {
    api->DoNotifyConnect(connection);
    if (api->RawMessages) TvxrWSComponent_Base::DoNotifyConnect(connection);
    return;
  }
  TvxrWSComponent_Base::DoNotifyConnect(connection);
}

void TvxrWSComponent::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  if (!connection) {
    TvxrWSComponent_Base::DoNotifyDisconnect(connection);
    return;
  }
  if (!connection->Protocol.empty()) {
    // Only the first match gets the disconnect; when none matches and the name contains
    // BrokerProtocol, the BrokerProtocol object gets it; failing both, the component's handlers.
    std::vector<TvxrWSProtocol*> objects = Matching(connection->Protocol, true);
    const bool broker = rtl::PosText(BrokerProtocol, connection->Protocol) != std::string::npos;
    if (objects.empty() && broker) {
      objects = Matching(BrokerProtocol, true);
    }
    if (!objects.empty()) {
      objects.front()->DoNotifyDisconnect(connection);
    } else {
      TvxrWSComponent_Base::DoNotifyDisconnect(connection);
    }
    return;
  }
  if (TvxrWSAPI* api = GetAPI()) {
    api->DoNotifyDisconnect(connection);
    if (api->RawMessages) TvxrWSComponent_Base::DoNotifyDisconnect(connection);
    return;
  }
  TvxrWSComponent_Base::DoNotifyDisconnect(connection);
}

void TvxrWSComponent::DoNotifyMessage(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  if (connection && !connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyMessage(connection);
    }
    return;
  }
  // A raw-messages API object gets the text through DoRawMessage, and the component's handlers get
  // the message as well.
  if (TvxrWSAPI* api = connection ? GetAPI() : nullptr) {
    if (!api->RawMessages) {
      api->DoNotifyMessage(connection);
      return;
    }
    api->DoRawMessage(connection->MsgReceived);
  }
  TvxrWSComponent_Base::DoNotifyMessage(connection);
}

void TvxrWSComponent::DoNotifyBinary(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  if (connection && !connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyBinary(connection);
    }
    return;
  }
  // With RawMessages, binary messages go only to the component's handlers.
  TvxrWSAPI* api = connection ? GetAPI() : nullptr;
  if (api != nullptr && !api->RawMessages) {
    api->DoNotifyBinary(connection);
    return;
  }
  TvxrWSComponent_Base::DoNotifyBinary(connection);
}

void TvxrWSComponent::DoNotifyFragmented(const ConnectionPtr& connection, rtl::Stream& stream,
                                         TOpcode opcode, bool continuation)
{
  if (IsDestroying()) return;
  if (connection && !connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyFragmented(connection, stream, opcode, continuation);
    }
    return;
  }
  // Same routing as DoNotifyBinary.
  TvxrWSAPI* api = connection ? GetAPI() : nullptr;
  if (api != nullptr && !api->RawMessages) {
    api->DoNotifyFragmented(connection, stream, opcode, continuation);
    return;
  }
  TvxrWSComponent_Base::DoNotifyFragmented(connection, stream, opcode, continuation);
}

void TvxrWSComponent::DoNotifyError(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  if (connection && !connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyError(connection);
    }
    return;
  }
  // Same routing as DoNotifyBinary.
  TvxrWSAPI* api = connection ? GetAPI() : nullptr;
  if (api != nullptr && !api->RawMessages) {
    api->DoNotifyError(connection);
    return;
  }
  TvxrWSComponent_Base::DoNotifyError(connection);
}

void TvxrWSComponent::DoNotifyException(const ConnectionPtr& connection)
{
  if (IsDestroying()) return;
  if (connection && !connection->Protocol.empty()) {
    for (TvxrWSProtocol* object : Matching(connection->Protocol, false)) {
      object->DoNotifyException(connection);
    }
    return;
  }
  // Same routing as DoNotifyBinary.
  TvxrWSAPI* api = connection ? GetAPI() : nullptr;
  if (api != nullptr && !api->RawMessages) {
    api->DoNotifyException(connection);
    return;
  }
  TvxrWSComponent_Base::DoNotifyException(connection);
}

}  // namespace ferrowire
