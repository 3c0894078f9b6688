/*
 * Implements the shared behaviour of socket connections and components, and the Assign methods of
 * the option classes. A connection makes its GUID once, on first request. A component hands drain
 * work to the main thread, either waiting for it or queuing it. The work carries a copy of the
 * component's alive token, which the destructor clears, so drains that run after destruction do
 * nothing. Each option class copies its fields from a source of its own type and otherwise defers
 * to rtl::Persistent::Assign.
 */
#include "lib/foundation/vxrSocket_Classes.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"

namespace ferrowire {

// Dynamic-library builds start components in neNoSync, all others in neAsynchronous; the component
// constructor takes this value as its initial NotifyEvents_.
TwsNotifyEvent DefaultNotifyEvents()
{
#ifdef FERROWIRE_DYNAMIC_LIBRARY
  return neNoSync;
#else
  return neAsynchronous;
#endif
}

// ---------------------------------------------------------------------------------------------
// Connections

std::string TvxrSocketConnection_Base::GetGuid()
{
  return MadeGuid();
}

const std::string& TvxrSocketConnection_Base::MadeGuid()
{
  // call_once builds the GUID at most once, even when several threads ask at the same moment; a
  // Guid_ that was set before the first request is kept rather than replaced.
  std::call_once(GuidMade_, [this] {
    if (Guid_.empty()) Guid_ = NewGuidHex();
  });
  return Guid_;
}

// ---------------------------------------------------------------------------------------------
// Components

TvxrSocketComponent_Base::TvxrSocketComponent_Base() : NotifyEvents_(DefaultNotifyEvents()) {}

TvxrSocketComponent_Base::~TvxrSocketComponent_Base()
{
  // Marking the component as destroying, then clearing the shared flag, lets queued work that
  // holds its own copy of the flag see through IsLive that the component is gone.
  MarkDestroying();
  AliveFlag_->store(false);
}

void TvxrSocketComponent_Base::DoFreeConnection(
    const std::shared_ptr<TvxrSocketConnection_Base>& connection)
{
  // Only flags the connection as freed; a null connection is ignored.
  if (connection) connection->Freed = true;
}

void TvxrSocketComponent_Base::DoDrainOnMainThread(TwsNotifyEvent mode, std::function<void()> drain)
{
  // The token is copied into the work so it outlives this component, while Owner is read now on
  // the calling thread.
  AliveToken alive = AliveFlag_;
  const void* owner = Owner();
  auto work = [this, alive, drain = std::move(drain)] {
    if (IsLive(alive, this)) drain();
  };
  // Only neSynchronous waits for the main thread; every other mode, neNoSync included, queues the
  // work and returns at once.
  if (mode == neSynchronous) {
    // A handler's exception is raised again in this thread as a copy made on the main thread
    // (same class, same message), so the two threads never share one exception object.
    auto failure = std::make_shared<std::unique_ptr<Exception>>();
    // failure is shared by the closure and this thread, so whatever the handler threw is still
    // reachable after the call returns.
    SynchronizeWithMainThread(
        [work = std::move(work), failure] {
          try {
            work();
          } catch (...) {
            *failure = rtl::CaptureException(std::current_exception());
          }
        },
        owner);
    // Raising happens here, after the main thread has finished, so the exception surfaces in the
    // caller's thread.
    if (*failure) (*failure)->Raise();
  } else {
    QueueToMainThread(std::move(work), owner);
  }
}

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrSocketKeepAlive::Assign(const rtl::Persistent& source)
{
  // Only a source of this exact class or a subclass is copied field by field; any other Persistent
  // goes to the base Assign.
  if (const auto* s = dynamic_cast<const TvxrSocketKeepAlive*>(&source)) {
    Enabled = s->Enabled;
    Time = s->Time;
    Interval = s->Interval;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketLogFile::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketLogFile*>(&source)) {
    Enabled = s->Enabled;
    FileName = s->FileName;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketThrottle::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketThrottle*>(&source)) {
    Enabled = s->Enabled;
    BitsPerSec = s->BitsPerSec;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketProxy_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketProxy_Options*>(&source)) {
    Enabled = s->Enabled;
    Host = s->Host;
    Port = s->Port;
    Username = s->Username;
    Password = s->Password;
    ProxyType = s->ProxyType;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketHeartBeat_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketHeartBeat_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketWatchDog_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketWatchDog_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Attempts = s->Attempts;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketOpenSSL_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketOpenSSL_Options*>(&source)) {
    APIVersion = s->APIVersion;
    LibPath = s->LibPath;
    LibPathCustom = s->LibPathCustom;
    UnixSymLinks = s->UnixSymLinks;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketSChannel_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketSChannel_Options*>(&source)) {
    CertHash = s->CertHash;
    CertStoreName = s->CertStoreName;
    CertStorePath = s->CertStorePath;
    CipherList = s->CipherList;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketTLS_Options_Base::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrSocketTLS_Options_Base*>(&source)) {
    CertFile = s->CertFile;
    KeyFile = s->KeyFile;
    Password = s->Password;
    RootCertFile = s->RootCertFile;
    VerifyCertificate = s->VerifyCertificate;
    VerifyDepth = s->VerifyDepth;
    Version = s->Version;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrSocketTLS_Options::Assign(const rtl::Persistent& source)
{
  // Base TLS fields are copied first; the fields below are copied only when the source is a full
  // TvxrSocketTLS_Options, so a base-only source leaves them unchanged.
  TvxrSocketTLS_Options_Base::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrSocketTLS_Options*>(&source)) {
    ALPNProtocols = s->ALPNProtocols;
    IOHandler = s->IOHandler;
    // Nested option objects are copied through their own Assign, field by field, rather than
    // replaced.
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    SChannel_Options.Assign(s->SChannel_Options);
  }
}

}  // namespace ferrowire
