// The client side of the WebSocket component: the delayed freeing of the last connection, the
// client API objects and the connection settings of a WebSocket client.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

constexpr char ErrorAPINotSupported[] = "Error API: %s not supported.";

// The object's class name without namespaces.
std::string ClassNameOf(const TvxrWSAPI& object)
{
  // The object is passed by reference to a polymorphic type, so typeid yields its dynamic class,
  // not TvxrWSAPI.
  const char* mangled = typeid(object).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr frees it with std::free; on
  // failure status is non-zero and the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Everything up to the last "::" is dropped, e.g. "a::b::Name" gives "Name"; a name without "::"
  // is returned whole.
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Returns aAPI as a client API object or throws; a null pointer is reported as "nil" in the
// message.
TvxrWSAPI_client* ClientAPI(TvxrWSAPI* aAPI)
{
  auto* client = dynamic_cast<TvxrWSAPI_client*>(aAPI);
  if (client == nullptr) {
    throw Exception(
        rtl::Format(ErrorAPINotSupported, aAPI != nullptr ? ClassNameOf(*aAPI).c_str() : "nil"));
  }
  return client;
}

}  // namespace

TvxrWSComponent_Client::TvxrWSComponent_Client()
{
  // Called from this constructor, the call resolves to this class's SetNotifyEvents, so
  // FreeConnectionOnDestroy is set from the default mode as well.
  SetNotifyEvents(DefaultNotifyEvents());
}

TvxrWSComponent_Client::~TvxrWSComponent_Client()
{
  // Marked first so timer callbacks that fire meanwhile do nothing; the timers go before the held
  // connection is freed.
  MarkDestroying();
  DoFreeTimers();
  std::shared_ptr<TvxrSocketConnection_Base> delayed;
  {
    std::lock_guard lock(DelayedLock_);
    // Taken out under the lock and freed outside it, as DoFreeConnection does.
    delayed = std::move(Delayed_);
  }
  TvxrWSComponent::DoFreeConnection(delayed);
}

void TvxrWSComponent_Client::SetNotifyEvents(TwsNotifyEvent value)
{
  TvxrWSComponent::SetNotifyEvents(value);
  // The last connection is held back from freeing only in the neNoSync mode.
  FreeConnectionOnDestroy = value == neNoSync;
}

void TvxrWSComponent_Client::SetWatchDog(const TvxrWSWatchDogClient_Options& value)
{
  WatchDog.Assign(value);
}

std::shared_ptr<TvxrSocketConnection_Base> TvxrWSComponent_Client::GetDelayedConnection() const
{
  std::lock_guard lock(DelayedLock_);
  // A copy of the shared pointer is returned, so the connection stays alive for the caller even if
  // it is replaced meanwhile.
  return Delayed_;
}

// With the delay on, the newest connection is held and the one held before it is freed: after A
// then B, Delayed_ is B and A is freed. Passing the held connection again does nothing, so it is
// never freed while still held.
void TvxrWSComponent_Client::DoFreeConnection(
    const std::shared_ptr<TvxrSocketConnection_Base>& connection)
{
  if (!FreeConnectionOnDestroy) {
    TvxrWSComponent::DoFreeConnection(connection);
    return;
  }
  std::shared_ptr<TvxrSocketConnection_Base> previous;
  {
    std::lock_guard lock(DelayedLock_);
    if (Delayed_ == connection) return;
    previous = std::exchange(Delayed_, connection);
  }
  TvxrWSComponent::DoFreeConnection(previous);
}

void TvxrWSComponent_Client::DoEventConnect(const ConnectionPtr& connection)
{
  // The watchdog stops before the connect event runs and its count restarts from zero after it.
  DoStopWatchDog();
  TvxrWSComponent::DoEventConnect(connection);
  WatchDogAttempts = 0;
}

void TvxrWSComponent_Client::RegisterAPI(TvxrWSAPI* aAPI)
{
  TvxrWSAPI_client* api = ClientAPI(aAPI);
  // After SetClient returns, an object already registered by that nested call is not registered a
  // second time. While loading or designing, SetClient only stores the client, so registration
  // goes on below.
  if (api->GetClient() != this) {
    // Binding the object registers it with this client through this method again.
    api->SetClient(this);
    if (GetAPI() == aAPI) return;
  }
  TvxrWSComponent::RegisterAPI(aAPI);
  const std::string url = api->GetURL();
  // A non-empty URL of the API object replaces the component's URL; an empty one leaves it.
  if (!url.empty()) SetURL(url);
}

void TvxrWSComponent_Client::UnRegisterAPI(TvxrWSAPI* aAPI)
{
  // Called only for its check: objects that are not client API objects throw before anything is
  // unregistered.
  ClientAPI(aAPI);
  TvxrWSComponent::UnRegisterAPI(aAPI);
}

void TvxrWSComponent_WSClient::SetActive(bool value)
{
  // Only switching on from inactive gives the API object its DoBeforeConnect hook; switching off
  // does nothing here.
  if (!value) return;
  auto* api = dynamic_cast<TvxrWSAPI_client*>(GetAPI());
  if (api != nullptr && !GetActive()) api->DoBeforeConnect();
}

}  // namespace ferrowire
