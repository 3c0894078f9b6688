/*
 * Implements the UDP socket object's locked fields, its guarded write and log path, and the UDP
 * component's raising and delivering sides. Every field accessor takes FieldsLock_, and GetGuid
 * creates an id on first use. WriteData and LogData run the virtual Do* steps through Guarded, so
 * a failure goes to OnException instead of the caller; in this class those steps only write to the
 * shared traffic log. Each DoNotifyUDP* either calls the handler at once under neNoSync, or
 * appends a Clone of the socket to one of four lists and requests a main-thread drain, which the
 * matching DoAsyncUDP* runs.
 */
#include "lib/p2p/vxrUDP_Classes.h"

#include "lib/foundation/vxrBase_Helpers.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// TvxrUDPSocket_Base

std::string TvxrUDPSocket_Base::GetIP()
{
  std::lock_guard lock(FieldsLock_);
  return IP_;
}

std::string TvxrUDPSocket_Base::GetLocalIP()
{
  std::lock_guard lock(FieldsLock_);
  return LocalIP_;
}

int32_t TvxrUDPSocket_Base::GetLocalPort()
{
  std::lock_guard lock(FieldsLock_);
  return LocalPort_;
}

int32_t TvxrUDPSocket_Base::GetPort()
{
  std::lock_guard lock(FieldsLock_);
  return Port_;
}

TwsIPVersion TvxrUDPSocket_Base::GetIPVersion()
{
  std::lock_guard lock(FieldsLock_);
  return IPVersion_;
}

std::string TvxrUDPSocket_Base::GetGuid()
{
  {
    std::lock_guard lock(FieldsLock_);
    // Fast path: an id already set is returned without creating one.
    if (!Guid_.empty()) return Guid_;
  }
  // The id is made outside the lock and stored only if the field is still empty, so two racing
  // first callers both return whichever id was stored first, and an id set by SetGuid in the
  // meantime wins.
  const std::string made = NewGuidHex();
  std::lock_guard lock(FieldsLock_);
  if (Guid_.empty()) Guid_ = made;
  return Guid_;
}

void TvxrUDPSocket_Base::SetIP(std::string value)
{
  std::lock_guard lock(FieldsLock_);
  IP_ = std::move(value);
}

void TvxrUDPSocket_Base::SetLocalIP(std::string value)
{
  std::lock_guard lock(FieldsLock_);
  LocalIP_ = std::move(value);
}

void TvxrUDPSocket_Base::SetPort(int32_t value)
{
  std::lock_guard lock(FieldsLock_);
  Port_ = value;
}

void TvxrUDPSocket_Base::SetLocalPort(int32_t value)
{
  std::lock_guard lock(FieldsLock_);
  LocalPort_ = value;
}

void TvxrUDPSocket_Base::SetIPVersion(TwsIPVersion value)
{
  std::lock_guard lock(FieldsLock_);
  IPVersion_ = value;
}

void TvxrUDPSocket_Base::SetGuid(std::string value)
{
  std::lock_guard lock(FieldsLock_);
  Guid_ = std::move(value);
}

std::shared_ptr<TvxrIdLogFileBase> TvxrUDPSocket_Base::GetLogFile() const
{
  std::lock_guard lock(FieldsLock_);
  return LogFile_;
}

void TvxrUDPSocket_Base::SetLogFile(std::shared_ptr<TvxrIdLogFileBase> value)
{
  std::lock_guard lock(FieldsLock_);
  LogFile_ = std::move(value);
}

void TvxrUDPSocket_Base::SetRawException(const Exception& e)
{
  // The clone is made before the lock is taken, and readers only ever get their own clone from
  // CloneRawException. This field uses GetLock(), not FieldsLock_.
  std::shared_ptr<const Exception> copy(e.Clone());
  std::lock_guard lock(GetLock());
  RawException = std::move(copy);
}

std::unique_ptr<Exception> TvxrUDPSocket_Base::CloneRawException()
{
  std::lock_guard lock(GetLock());
  return RawException ? RawException->Clone() : nullptr;
}

void TvxrUDPSocket_Base::ReportException(const Exception& e) noexcept
{
  // ReportException is noexcept, so a handler that throws would terminate the process; the catch
  // swallows it instead.
  try {
    if (OnException) OnException(this, e);
  } catch (...) {
  }
}

template <class F>
void TvxrUDPSocket_Base::Guarded(F&& step) noexcept
{
  // Because this template is defined in this file, only members defined here can instantiate it.
  rtl::Guarded(step, [this](const Exception& e) { ReportException(e); });
}

void TvxrUDPSocket_Base::LogData(const TBytes& aBuffer)
{
  Guarded([&] { DoLogRecvData(aBuffer); });
}

void TvxrUDPSocket_Base::WriteData(const std::string& aValue)
{
  Guarded([&] { DoWriteData(aValue); });
}

void TvxrUDPSocket_Base::WriteData(const TBytes& aValue)
{
  Guarded([&] { DoWriteData(aValue); });
}

void TvxrUDPSocket_Base::WriteData(const std::string& aIPAddress, int32_t aPort,
                                   const std::string& aValue)
{
  Guarded([&] { DoWriteDataTo(aIPAddress, aPort, aValue); });
}

void TvxrUDPSocket_Base::WriteData(const std::string& aIPAddress, int32_t aPort,
                                   const TBytes& aValue)
{
  Guarded([&] { DoWriteDataTo(aIPAddress, aPort, aValue); });
}

void TvxrUDPSocket_Base::DoLogSend(std::string_view text)
{
  // The log pointer is copied under FieldsLock_, so a concurrent SetLogFile cannot free the log
  // during the write; the log's own critical section orders writers.
  const std::shared_ptr<TvxrIdLogFileBase> log = GetLogFile();
  if (!log) return;
  log->EnterCS();
  try {
    log->SetActive(true);
    log->LogSendString(text);
    log->SetActive(false);
  } catch (...) {
    // The critical section is released before rethrowing, so a failed write does not leave it
    // held; Guarded then reports the exception.
    log->LeaveCS();
    throw;
  }
  log->LeaveCS();
}

void TvxrUDPSocket_Base::DoLogRecv(std::string_view text)
{
  // Same pattern as DoLogSend, but writes through the receive side of the log.
  const std::shared_ptr<TvxrIdLogFileBase> log = GetLogFile();
  if (!log) return;
  log->EnterCS();
  try {
    log->SetActive(true);
    log->LogRecvString(text);
    log->SetActive(false);
  } catch (...) {
    log->LeaveCS();
    throw;
  }
  log->LeaveCS();
}

void TvxrUDPSocket_Base::DoLogRecvData(const TBytes& bytes)
{
  // An empty datagram logs nothing.
  if (bytes.empty()) return;
  // The bytes are viewed as characters, one per byte, without a copy.
  DoLogRecv(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TvxrUDPSocket_Base::DoWriteDataTo(const std::string&, int32_t, const std::string& text)
{
  // In this class the address and port are ignored and the write only logs; nothing is sent here.
  DoLogSend(text);
}

void TvxrUDPSocket_Base::DoWriteDataTo(const std::string&, int32_t, const TBytes& bytes)
{
  DoLogSend(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TvxrUDPSocket_Base::DoWriteData(const std::string& text)
{
  DoLogSend(text);
}

void TvxrUDPSocket_Base::DoWriteData(const TBytes& bytes)
{
  DoLogSend(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPSocket

void TvxrUDPSocket::Assign(TvxrUDPSocket& source)
{
  // Each field goes through the locked accessors, so each value is consistent on its own, but the
  // set is not one snapshot. GetGuid on the source creates an id if it has none, so the copy and
  // the source then share the same Guid. MsgRead is not copied.
  SetIP(source.GetIP());
  SetLocalIP(source.GetLocalIP());
  SetPort(source.GetPort());
  SetLocalPort(source.GetLocalPort());
  SetIPVersion(source.GetIPVersion());
  SetGuid(source.GetGuid());
  SetLogFile(source.GetLogFile());
  OnException = source.OnException;
}

TvxrUDPSocketPtr TvxrUDPSocket::Clone()
{
  // The copy's MsgRead stays default-constructed; the datagram travels in the queued object's text
  // instead.
  auto copy = std::make_shared<TvxrUDPSocket>();
  copy->Assign(*this);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPObjectList

void TvxrUDPObjectList::AddNotifyObject(const TvxrUDPSocketPtr& aSocket)
{
  // The copy keeps the sender's address as it was when raised, even after the live socket is
  // readdressed for the next datagram.
  TvxrObjectListT<TvxrUDPSocket>::AddNotifyObject(aSocket->Clone());
}

void TvxrUDPObjectList::AddNotifyObject(const TvxrUDPSocketPtr& aSocket,
                                        const Exception& aException)
{
  // The text is left empty; only the exception accompanies the copy.
  TvxrObjectListT<TvxrUDPSocket>::AddNotifyObject(aSocket->Clone(), std::string(), &aException);
}

void TvxrUDPObjectList::AddNotifyObject(const TvxrUDPSocketPtr& aSocket, const TBytes& aBytes)
{
  // StringOf turns the bytes into text, one character per byte; DoAsyncUDPRead turns it back with
  // BytesOf.
  TvxrObjectListT<TvxrUDPSocket>::AddNotifyObject(aSocket->Clone(), StringOf(aBytes));
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPComponent: raising side

TvxrUDPComponent::TvxrUDPComponent() = default;

TvxrUDPComponent::~TvxrUDPComponent()
{
  // Nothing is raised or delivered from here on; events still queued are dropped.
  MarkDestroying();
  // A drain already under way holds its own shared pointer to its list, so these lists outlive the
  // component while it runs.
  ConnectList_->DeleteAll(false);
  DisconnectList_->DeleteAll(false);
  ReadList_->DeleteAll(false);
  ExceptionList_->DeleteAll(false);
}

void TvxrUDPComponent::DoNotifyUDPConnect(const TvxrUDPSocketPtr& socket)
{
  if (IsDestroying() || !socket) return;
  // The mode is read once, so the direct-call choice and the drain request agree even if
  // NotifyEvents changes concurrently.
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    // Runs on the calling thread with the live socket itself; no copy is made.
    DoEventUDPConnect(socket.get());
    return;
  }
  // The item is appended before the drain is requested, so the drain finds it.
  ConnectList_->AddNotifyObject(socket);
  DoDrainOnMainThread(mode, [this] { DoAsyncUDPConnect(); });
}

void TvxrUDPComponent::DoNotifyUDPDisconnect(const TvxrUDPSocketPtr& socket)
{
  if (IsDestroying() || !socket) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventUDPDisconnect(socket.get());
    return;
  }
  DisconnectList_->AddNotifyObject(socket);
  DoDrainOnMainThread(mode, [this] { DoAsyncUDPDisconnect(); });
}

void TvxrUDPComponent::DoNotifyUDPRead(const TvxrUDPSocketPtr& socket)
{
  if (IsDestroying() || !socket) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventUDPRead(socket.get(), socket->MsgRead);
    return;
  }
  // The datagram is copied into the queued object, so the socket's MsgRead may be overwritten by
  // the next datagram before the drain runs.
  ReadList_->AddNotifyObject(socket, socket->MsgRead);
  DoDrainOnMainThread(mode, [this] { DoAsyncUDPRead(); });
}

void TvxrUDPComponent::DoNotifyUDPException(const TvxrUDPSocketPtr& socket)
{
  if (IsDestroying() || !socket) return;
  std::unique_ptr<Exception> e = socket->CloneRawException();
  // When no exception was stored, an empty-message Exception is used, so handlers always receive
  // one.
  if (!e) e = std::make_unique<Exception>("");
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventUDPException(socket.get(), *e);
    return;
  }
  ExceptionList_->AddNotifyObject(socket, *e);
  DoDrainOnMainThread(mode, [this] { DoAsyncUDPException(); });
}

void TvxrUDPComponent::DoException(const TvxrUDPSocketPtr& socket, const Exception& E) noexcept
{
  try {
    // With no handler assigned, nothing is recorded on the socket either. The catch below also
    // swallows what a handler raises under neNoSync.
    if (!OnUDPException) return;
    if (socket) {
      socket->SetRawException(E);
      DoNotifyUDPException(socket);
    } else {
      DoEventUDPException(nullptr, E);
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPComponent: delivering side

void TvxrUDPComponent::DoEventUDPConnect(TvxrUDPSocket* socket)
{
  if (OnUDPConnect) OnUDPConnect(this, socket);
}

void TvxrUDPComponent::DoEventUDPDisconnect(TvxrUDPSocket* socket)
{
  if (OnUDPDisconnect) OnUDPDisconnect(this, socket);
}

void TvxrUDPComponent::DoEventUDPRead(TvxrUDPSocket* socket, const TBytes& bytes)
{
  if (OnUDPRead) OnUDPRead(this, socket, bytes);
}

void TvxrUDPComponent::DoEventUDPException(TvxrUDPSocket* socket, const Exception& E)
{
  if (OnUDPException) OnUDPException(this, socket, E);
}

void TvxrUDPComponent::DoAsyncUDPConnect()
{
  if (IsDestroying()) return;
  // The alive token is captured before any handler runs, so the predicate handed to
  // DrainNotifyList can tell whether a handler has destroyed the component.
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      ConnectList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrUDPNotifyObject& item) { DoEventUDPConnect(item.Connection.get()); });
}

void TvxrUDPComponent::DoAsyncUDPDisconnect()
{
  // The event's socket is its own copy, which goes with the event; the component's own socket
  // object stays in use.
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      DisconnectList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrUDPNotifyObject& item) { DoEventUDPDisconnect(item.Connection.get()); });
}

void TvxrUDPComponent::DoAsyncUDPRead()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      ReadList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrUDPNotifyObject& item) {
        // The text is converted back to bytes and also stored in the copy's MsgRead, so a handler
        // reading Socket->MsgRead sees the same datagram as Bytes.
        const TBytes bytes = BytesOf(item.Text);
        item.Connection->MsgRead = bytes;
        DoEventUDPRead(item.Connection.get(), bytes);
      });
}

void TvxrUDPComponent::DoAsyncUDPException()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      ExceptionList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrUDPNotifyObject& item) {
        if (item.RawException) {
          // An item without an exception gets an empty-message Exception, matching
          // DoNotifyUDPException.
          DoEventUDPException(item.Connection.get(), *item.RawException);
        } else {
          DoEventUDPException(item.Connection.get(), Exception(""));
        }
      });
}

}  // namespace ferrowire
