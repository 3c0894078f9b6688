/*
 * Provides each thread's message-hold slot, the plain-TCP disconnect event and the deep copies of
 * two option classes. DoRaiseEvent either delivers a disconnect at once and then frees the
 * connection, or queues it on DisconnectList_ for DoAsyncDisconnect to drain.
 */
#include "lib/foundation/vxrTCP_Classes.h"

namespace ferrowire {

std::shared_ptr<TvxrMessageHold>& RaisingMessageHold()
{
  // thread_local gives each reader thread its own slot, so holds set on different threads never
  // meet.
  thread_local std::shared_ptr<TvxrMessageHold> hold;
  return hold;
}

// ---------------------------------------------------------------------------------------------
// The disconnect event

TvxrTCPComponent::TvxrTCPComponent() = default;

TvxrTCPComponent::~TvxrTCPComponent()
{
  // Marked first, so no event is raised or drained while this class's members are torn down.
  MarkDestroying();
}

void TvxrTCPComponent::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (!RaisesEventsOf(connection)) return;
  // The first two lambdas run before DoRaiseEvent returns, so capturing by reference holds; the
  // drain runs later and captures only this.
  DoRaiseEvent([&] { DoDeliverDisconnect(connection, [&] { DoEventDisconnect(connection); }); },
               [&] { DisconnectList_->AddNotifyObject(connection); },
               [this] { DoAsyncDisconnect(); });
}

void TvxrTCPComponent::DoEventDisconnect(const ConnectionPtr& connection)
{
  if (OnDisconnect) OnDisconnect(connection.get());
}

void TvxrTCPComponent::DoAsyncDisconnect()
{
  DoDrainDisconnects([&](TvxrTCPNotifyObject& item) { DoEventDisconnect(item.Connection); });
}

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrTCPWatchDog_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrTCPWatchDog_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Attempts = s->Attempts;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrOpenSSLServer_Options::Assign(const rtl::Persistent& source)
{
  // ECDHE is copied only from another server options object; other sources leave it unchanged.
  TvxrTCPOpenSSL_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrOpenSSLServer_Options*>(&source)) ECDHE = s->ECDHE;
}

}  // namespace ferrowire
