/*
 * Receives and sends datagrams for the UDP client component over one platform UDP client. Incoming
 * data goes from the read thread's pass through TvxrIdUDPClient::DoOnRead to the component's
 * DoUDPRead and DoReadData, which put it on the shared socket object and raise the read event.
 * Outgoing data goes from WriteData through the socket object to SendBuffer, Resolve and the
 * platform SendTo. The component's constructor starts the read thread with ReadSocket on, and in
 * commands mode each pass also drains the command queue through DoUDPThread. The engine,
 * heart-beat timer, socket object and log are made on demand under MakeLock_, and StopThreads
 * stops the read thread before it frees the timer and engine.
 */
#include "lib/p2p/vxrUDP_Client.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"

namespace ferrowire {
namespace {

uint16_t PortOf(int32_t port)
{
  // Out-of-range ports raise instead of being truncated; 70000 would otherwise wrap to 4464.
  if (port < 0 || port > 65535) throw Exception("Invalid port: " + std::to_string(port));
  return static_cast<uint16_t>(port);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrUDPReadThread

TvxrUDPReadThread::TvxrUDPReadThread(TvxrIdUDPClient* aClient, TvxrUDPMode aMode)
    : TvxrIdThread(true, true, "UDPRead"), Client(aClient), UDPMode(aMode)
{}

TvxrUDPReadThread::~TvxrUDPReadThread()
{
  // The thread is shut down here, before its handlers and fields are destroyed.
  Shutdown();
}

void TvxrUDPReadThread::Run()
{
  TvxrIdThread::Run();
  // Set on every pass, so it tells that Run has started at least once.
  Executed = true;
  rtl::Guarded(
      [&] {
        if (!Terminated() && OnReadThread) OnReadThread(this);
        // The wait's predicate never ends it early, so without a wake-up OnReadThread, and with it
        // the commands queue, runs about every ReadWaitMs.
        if (!ReadSocket) {
          // Nothing to receive: wait for the next queued command (or a short while).
          WaitUntil([] { return false; }, TvxrIdUDPClient::ReadWaitMs);
          return;
        }
        if (!Terminated() && Client != nullptr) {
          // The wait holds no lock: a thread that takes the client's lock (to change the read
          // handlers) gets it at once, not after this wait, nor after the next ones that would
          // take the lock again before it could. The receive and the read event hold it.
          if (!Client->WaitForDatagram(TvxrIdUDPClient::ReadWaitMs) || Terminated()) return;
          std::lock_guard lock(Client->CS);
          const int32_t size = Client->BufferSize.load();
          // A zero or negative BufferSize still gives a one-byte buffer, so the receive always has
          // room.
          Client->ReadBuffer.resize(static_cast<size_t>(size > 0 ? size : 1));
          std::string peerIP;
          uint16_t peerPort = 0;
          // Zero wait: the waiting was done by WaitForDatagram, so the receive does not block a
          // second time.
          Client->ReadBufferSize = Client->ReceiveBuffer(Client->ReadBuffer, peerIP, 0, peerPort);
          // A zero count, meaning nothing was read or the datagram was empty, raises no read
          // event.
          if (Client->ReadBufferSize > 0 && OnReadMessage) OnReadMessage(this, peerIP, peerPort);
        }
      },
      [&](const Exception& e) { DoReadException(e); });
}

void TvxrUDPReadThread::DoReadException(const Exception& E)
{
  if (!OnReadException) return;
  // IsExecuting is on only while the handler runs, and anything the handler throws is swallowed so
  // the loop goes on.
  IsExecuting = true;
  try {
    OnReadException(E);
  } catch (...) {
  }
  IsExecuting = false;
}

// ---------------------------------------------------------------------------------------------
// TvxrIdUDPClient

TvxrIdUDPClient::TvxrIdUDPClient() = default;

TvxrIdUDPClient::~TvxrIdUDPClient()
{
  // The read thread is ended before the socket closes, so no pass receives on a closed binding.
  StopRead();
  Binding_.Close();
}

std::string TvxrIdUDPClient::GetHost() const
{
  std::lock_guard lock(Lock_);
  return Host_;
}

void TvxrIdUDPClient::SetHost(std::string value)
{
  std::lock_guard lock(Lock_);
  Host_ = std::move(value);
}

void TvxrIdUDPClient::SetIPVersion(TwsIPVersion value)
{
  IPVersion_ = value;
  Binding_.SetVersion(NetVersion(value));
}

net::SocketAddress TvxrIdUDPClient::Resolve(const std::string& host, int32_t port,
                                            TwsIPVersion version)
{
  const uint16_t p = PortOf(port);
  // An IP literal is used as it is, in its own family, and never touches the name cache.
  if (auto literal = net::SocketAddress::FromLiteral(host, p)) return *literal;
  {
    std::lock_guard lock(Lock_);
    // The cache holds one name and matches only the same host and family; the port always comes
    // from the call, so one lookup serves every port of that host.
    if (!ResolvedName_.empty() && ResolvedName_ == host && ResolvedVersion_ == version) {
      net::SocketAddress address = Resolved_;
      address.SetPort(p);
      return address;
    }
  }
  // The lookup runs without Lock_, so a slow resolve does not hold up GetHost or SetHost, and the
  // first address found is the one used.
  net::SocketAddress address = net::ResolveAddresses(host, p, NetVersion(version)).front();
  std::lock_guard lock(Lock_);
  ResolvedName_ = host;
  ResolvedVersion_ = version;
  Resolved_ = address;
  return address;
}

int32_t TvxrIdUDPClient::ReceiveBuffer(TBytes& aBuffer, std::string& aPeerIP, int aWaitMs,
                                       uint16_t& aPeerPort)
{
  if (Binding_.IsClosed()) {
    // Closed for good: nothing can come any more; keep the caller's pace.
    rtl::SleepMs(aWaitMs);
    return 0;
  }
  net::SocketAddress from;
  const size_t n = Binding_.ReceiveFrom(aBuffer.data(), aBuffer.size(), aWaitMs, from);
  // With nothing received, aPeerIP and aPeerPort are left as they were.
  if (n == 0) return 0;
  aPeerIP = from.IP();
  aPeerPort = from.Port();
  return static_cast<int32_t>(n);
}

bool TvxrIdUDPClient::WaitForDatagram(int aWaitMs)
{
  if (Binding_.IsClosed()) {
    // Closed for good: nothing can come any more; keep the caller's pace.
    rtl::SleepMs(aWaitMs);
    return false;
  }
  return Binding_.WaitReadable(aWaitMs);
}

void TvxrIdUDPClient::Send(const std::string& aText)
{
  SendBuffer(TextToUTF8Bytes(aText));
}

void TvxrIdUDPClient::SendBuffer(const TBytes& aBuffer)
{
  // The default peer is read at call time, so a later SetHost applies to the next send.
  SendBuffer(GetHost(), GetPort(), GetIPVersion(), aBuffer);
}

void TvxrIdUDPClient::SendBuffer(const std::string& aHost, int32_t aPort, TwsIPVersion aIPVersion,
                                 const TBytes& aBuffer)
{
  const net::SocketAddress to = Resolve(aHost, aPort, aIPVersion);
  Binding_.SendTo(to, aBuffer.data(), aBuffer.size());
}

void TvxrIdUDPClient::SendBuffer(const std::string& aHost, int32_t aPort, const TBytes& aBuffer)
{
  SendBuffer(aHost, aPort, GetIPVersion(), aBuffer);
}

TvxrUDPReadThread& TvxrIdUDPClient::GetUDPRead()
{
  std::lock_guard lock(Lock_);
  // The thread is made once, suspended, with its events bound to this client's Do methods; its
  // mode is a copy, which SetUDPMode keeps in step.
  if (!UDPRead_) {
    UDPRead_ = std::make_unique<TvxrUDPReadThread>(this, UDPMode.load());
    UDPRead_->OnReadMessage = [this](TvxrUDPReadThread*, const std::string& ip, uint16_t port) {
      DoOnRead(ip, port);
    };
    UDPRead_->OnReadException = [this](const Exception& e) { DoOnReadException(e); };
    UDPRead_->OnReadThread = [this](TvxrUDPReadThread*) { DoOnThread(); };
  }
  return *UDPRead_;
}

void TvxrIdUDPClient::StopRead()
{
  std::unique_ptr<TvxrUDPReadThread> thread;
  {
    std::lock_guard lock(Lock_);
    // Called on the read thread itself, for instance from a read handler, it cannot join itself,
    // so it only ends the loop and leaves UDPRead_ in place.
    if (UDPRead_ && UDPRead_->IsCurrentThread()) {
      UDPRead_->Terminate();  // the loop ends after this pass; the owner joins it later
      return;
    }
    // Otherwise the thread is taken out under Lock_ and shut down outside it, since a running pass
    // may send, and Resolve takes Lock_.
    thread = std::move(UDPRead_);
  }
  if (thread) thread->Shutdown();
}

void TvxrIdUDPClient::DoOnThread()
{
  if (OnThread) OnThread(this);
}

void TvxrIdUDPClient::DoOnRead(const std::string& aPeerIP, uint16_t aPeerPort)
{
  if (!OnRead) return;
  // Only the ReadBufferSize bytes received are copied: a 12-byte datagram reaches the handler as
  // 12 bytes, not the whole buffer.
  const TBytes bytes(ReadBuffer.begin(), ReadBuffer.begin() + ReadBufferSize);
  OnRead(this, bytes, aPeerIP, aPeerPort);
}

void TvxrIdUDPClient::DoOnReadException(const Exception& E)
{
  if (OnReadException) OnReadException(E);
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPSocketClient

void TvxrUDPSocketClient::Assign(TvxrUDPSocket& aSource)
{
  TvxrUDPSocket_Indy::Assign(aSource);
  // The platform client is copied only from another client socket object; any other source leaves
  // this object's client as it is.
  if (auto* source = dynamic_cast<TvxrUDPSocketClient*>(&aSource)) SetClient(source->GetClient());
}

TvxrUDPSocketPtr TvxrUDPSocketClient::Clone()
{
  auto copy = std::make_shared<TvxrUDPSocketClient>();
  copy->Assign(*this);
  copy->SetTransport(GetTransport());
  return copy;
}

std::shared_ptr<TvxrIdUDPClient> TvxrUDPSocketClient::GetClient() const
{
  std::lock_guard lock(FieldsLock_);
  return Client_.lock();
}

void TvxrUDPSocketClient::SetClient(const std::shared_ptr<TvxrIdUDPClient>& value)
{
  std::lock_guard lock(FieldsLock_);
  Client_ = value;
}

void TvxrUDPSocketClient::DoWriteData(const std::string& text)
{
  const std::shared_ptr<TvxrIdUDPClient> client = GetClient();
  // With the platform client gone, the write is dropped without a log entry or a byte count.
  if (!client) return;
  DoLogSend(text);
  std::lock_guard lock(GetLock());
  client->Send(text);
  // Counts text.size(), the length of the string as passed, not of its UTF-8 form.
  SendBytes += static_cast<int64_t>(text.size());
}

void TvxrUDPSocketClient::DoWriteData(const TBytes& bytes)
{
  const std::shared_ptr<TvxrIdUDPClient> client = GetClient();
  if (!client) return;
  DoLogSend(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::lock_guard lock(GetLock());
  client->SendBuffer(bytes);
  AddSendBytes(bytes);
}

void TvxrUDPSocketClient::DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                                        const std::string& text)
{
  DoWriteDataTo(aIPAddress, aPort, TextToUTF8Bytes(text));
}

void TvxrUDPSocketClient::DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                                        const TBytes& bytes)
{
  const std::shared_ptr<TvxrIdUDPClient> client = GetClient();
  if (!client) return;
  const TwsIPVersion version =
      aIPAddress.find(':') != std::string::npos ? ipV6 : client->GetIPVersion();
  std::lock_guard lock(GetLock());
  client->SendBuffer(aIPAddress, aPort, version, bytes);
  AddSendBytes(bytes);
}

// ---------------------------------------------------------------------------------------------
// TvxrQueueCommands

void vxrUDP_Client::TvxrQueueCommands::AddBytes(const TBytes& ABytes)
{
  auto item = std::make_shared<vxrUDP_Client::TvxrQueueCommand>();
  // Every queued item gets a fresh GUID as its ID.
  item->ID = NewGuidHex();
  item->Command = vxrUDP_Client::tcmWriteBytes;
  item->Bytes = ABytes;
  AddItem(std::move(item));
}

void vxrUDP_Client::TvxrQueueCommands::AddCommand(TvxrUDPCommands aCommand)
{
  auto item = std::make_shared<vxrUDP_Client::TvxrQueueCommand>();
  item->ID = NewGuidHex();
  item->Command = aCommand;
  AddItem(std::move(item));
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPCLient_Base

TvxrUDPCLient_Base::TvxrUDPCLient_Base() : UDPClient_(std::make_shared<TvxrIdUDPClient>())
{
  // SOCKS5 is only the stored default; no send here goes through a proxy.
  Proxy.ProxyType = pxySocks5;
  UDPClient_->OnRead = [this](TvxrIdUDPClient*, const TBytes& bytes, const std::string& ip,
                              uint16_t port) { DoUDPRead(bytes, port, ip); };
  UDPClient_->OnReadException = [this](const Exception& e) { DoUDPReadException(e); };
  UDPClient_->OnThread = [this](TvxrIdUDPClient*) { DoUDPThread(); };
  // The handlers are assigned before the thread starts, and ReadSocket is on, so datagrams that
  // arrive at once already reach DoUDPRead.
  TvxrUDPReadThread& thread = UDPClient_->GetUDPRead();
  thread.ReadSocket = true;
  thread.Start();
}

TvxrUDPCLient_Base::~TvxrUDPCLient_Base()
{
  // Marked first, so GetRetransmissions, DoStartHeartBeat and DoUDPRead stop making or serving
  // anything while the threads end.
  MarkDestroying();
  StopThreads();
}

void TvxrUDPCLient_Base::StopThreads()
{
  // The read thread first: it may still be handing a datagram to a handler that uses the
  // engine.
  UDPClient_->StopRead();
  // The timer and engine are moved out under MakeLock_ and freed outside it, since their handlers
  // reach GetUDPSocket, which takes MakeLock_.
  std::unique_ptr<TvxrTimer> heartBeat;
  std::unique_ptr<TvxrUDPRetransmissions> retransmissions;
  {
    std::lock_guard lock(MakeLock_);
    heartBeat = std::move(HeartBeatTimer_);
    retransmissions = std::move(Retransmissions_);
  }
  FreeTimerAndWait(heartBeat);
  retransmissions.reset();
}

void TvxrUDPCLient_Base::SetLogFile(const TvxrSocketLogFile& value)
{
  std::lock_guard lock(MakeLock_);
  LogFile.Assign(value);
}

void TvxrUDPCLient_Base::SetUDPMode(TvxrUDPMode value)
{
  UDPClient_->UDPMode = value;
  // The client and the existing thread each hold their own mode, so both are set.
  UDPClient_->GetUDPRead().UDPMode = value;
}

void TvxrUDPCLient_Base::AddBytes(const TBytes& ABytes)
{
  Commands_.AddBytes(ABytes);
  // Ends the thread's commands-mode wait, so the queued datagram goes out on the next pass rather
  // than up to ReadWaitMs later.
  UDPClient_->GetUDPRead().WakeUp();
}

void TvxrUDPCLient_Base::AddCommand(TvxrUDPCommands aCommand)
{
  Commands_.AddCommand(aCommand);
  UDPClient_->GetUDPRead().WakeUp();
}

TvxrUDPRetransmissions* TvxrUDPCLient_Base::GetRetransmissions()
{
  std::lock_guard lock(MakeLock_);
  if (!Retransmissions_) {
    // Once destruction has begun no engine is made again, and callers get null.
    if (IsDestroying()) return nullptr;
    auto engine = std::make_unique<TvxrUDPRetransmissions>();
    engine->OnRetry = [this](void*, const TBytes& bytes, const std::string& ip, uint16_t port) {
      DoRetransmissionRetry(bytes, ip, port);
    };
    engine->OnTimeout = [this](void*, const TBytes& bytes, const std::string& ip, uint16_t port) {
      DoRetransmissionTimeout(bytes, ip, port);
    };
    engine->OnException = [this](TvxrUDPRetransmissions*, const Exception& e) {
      DoRetransmissionException(e);
    };
    // The engine takes the current options; it starts its timer only when they have it enabled.
    engine->MaxRetries = RetransmissionOptions_.MaxRetries;
    engine->RTO = RetransmissionOptions_.RTO;
    engine->SetEnabled(RetransmissionOptions_.Enabled);
    Retransmissions_ = std::move(engine);
  }
  return Retransmissions_.get();
}

void TvxrUDPCLient_Base::SetRetransmissionOptions(const TvxrUDPRetransmission_Options& value)
{
  std::lock_guard lock(MakeLock_);
  RetransmissionOptions_.Assign(value);
  // Later option changes reach an existing engine, but items already queued keep the RTO they got
  // in AddItem.
  if (Retransmissions_) {
    Retransmissions_->MaxRetries = RetransmissionOptions_.MaxRetries;
    Retransmissions_->RTO = RetransmissionOptions_.RTO;
    Retransmissions_->SetEnabled(RetransmissionOptions_.Enabled);
  }
}

std::shared_ptr<TvxrUDPSocketClient> TvxrUDPCLient_Base::GetUDPSocket()
{
  std::shared_ptr<TvxrUDPSocketClient> socket;
  std::shared_ptr<TvxrIdLogFileClient> log;
  {
    std::lock_guard lock(MakeLock_);
    if (!UDPSocket_) {
      UDPSocket_ = std::make_shared<TvxrUDPSocketClient>();
      UDPSocket_->SetTransport(trpUDP);
      // The alive token lets a socket object that outlives the component skip the call into it.
      UDPSocket_->OnException = [this, alive = GetAliveToken()](TvxrUDPSocket_Base* s,
                                                                const Exception& e) {
        if (IsLive(alive, this)) DoSocketException(s, e);
      };
    }
    socket = UDPSocket_;
    // The log is made only when it is enabled and has a file name; otherwise log stays null and
    // SetLogFile below clears the socket's log on this call.
    if (LogFile.Enabled && !LogFile.FileName.empty()) {
      if (!IdLogFile_) IdLogFile_ = std::make_shared<TvxrIdLogFileClient>();
      log = IdLogFile_;
      log->EnterCS();
      log->FileName = LogFile.FileName;
      log->LeaveCS();
    }
  }
  socket->SetClient(UDPClient_);
  socket->Socket = &UDPClient_->Binding();
  socket->SetGuid(
      Base64EncodeText(UDPClient_->GetHost() + ":" + std::to_string(UDPClient_->GetPort()), false));
  socket->SetLogFile(log);
  return socket;
}

void TvxrUDPCLient_Base::DoStopRead()
{
  if (IsDestroying()) return;
  // In commands mode the thread must keep running to send the queue, so only receiving stops.
  if (GetUDPMode() == udpmCommands) {
    UDPClient_->GetUDPRead().ReadSocket = false;
    return;
  }
  // Inside a read handler the thread cannot join itself, so it is only terminated.
  if (ReadingThread) {
    UDPClient_->GetUDPRead().Terminate();  // inside the read event: it ends after this pass
  } else {
    UDPClient_->StopRead();
  }
}

void TvxrUDPCLient_Base::DoUDPRead(const TBytes& bytes, uint16_t aPeerPort,
                                   const std::string& aPeerIP)
{
  if (IsDestroying()) return;
  std::shared_ptr<TvxrUDPSocketClient> socket;
  rtl::Guarded(
      [&] {
        socket = GetUDPSocket();
        // The sender is stored on the one shared socket object for each datagram, and the datagram
        // is logged even when the socket is disconnected.
        socket->SetIP(aPeerIP);
        socket->SetPort(aPeerPort);
        socket->LogData(bytes);
        if (socket->GetDisconnected()) return;
        // ReadingThread is on only while DoReadData runs and is reset when it throws, which lets
        // DoStopRead know it is inside the read event.
        ReadingThread = true;
        try {
          DoReadData(bytes);
        } catch (...) {
          ReadingThread = false;
          throw;
        }
        ReadingThread = false;
      },
      [&](const Exception& e) { DoException(socket, e); });
}

void TvxrUDPCLient_Base::DoReadData(const TBytes& bytes)
{
  const std::shared_ptr<TvxrUDPSocketClient> socket = GetUDPSocket();
  socket->MsgRead = bytes;
  DoNotifyUDPRead(socket);
}

void TvxrUDPCLient_Base::DoUDPReadException(const Exception& E)
{
  DoException(GetUDPSocket(), E);
}

void TvxrUDPCLient_Base::DoUDPThread()
{
  if (GetUDPMode() == udpmCommands) DoProcessCommands();
}

void TvxrUDPCLient_Base::DoProcessCommands()
{
  for (;;) {
    // Item 0 is read, handled and then deleted, so a send that fails is reported and still
    // removed; commands other than tcmWriteBytes are removed without action.
    std::shared_ptr<vxrUDP_Client::TvxrQueueCommand> command = Commands_.GetItem(0);
    if (!command) return;
    rtl::Guarded(
        [&] {
          if (command->Command == vxrUDP_Client::tcmWriteBytes) {
            UDPClient_->SendBuffer(command->Bytes);
            DoAfterWriteCommand(*command);
          }
        },
        [&](const Exception& e) { DoException(GetUDPSocket(), e); });
    Commands_.DeleteItem(0);
  }
}

void TvxrUDPCLient_Base::DoStartHeartBeat()
{
  // Nothing is started when the heart beat is disabled.
  if (!HeartBeat.Enabled) return;
  std::lock_guard lock(MakeLock_);
  if (IsDestroying()) return;
  StartComponentTimer(
      HeartBeatTimer_, "HeartBeat", GetNotifyEvents(), HeartBeat.Interval,
      [this](TvxrTimer*) { DoHeartBeat(); },
      [this](TvxrTimer*, const Exception& e) { DoHeartBeatException(e); });
}

void TvxrUDPCLient_Base::DoStopHeartBeat()
{
  std::lock_guard lock(MakeLock_);
  if (HeartBeatTimer_) HeartBeatTimer_->SetEnabled(false);
}

void TvxrUDPCLient_Base::DoRetransmissionRetry(const TBytes& bytes, const std::string& aIP,
                                               uint16_t aPort)
{
  const std::shared_ptr<TvxrUDPSocketClient> socket = GetUDPSocket();
  // An empty IP means the datagram was meant for the default peer.
  if (!aIP.empty()) {
    socket->WriteData(aIP, aPort, bytes);
  } else {
    socket->WriteData(bytes);
  }
}

void TvxrUDPCLient_Base::DoRetransmissionTimeout(const TBytes& bytes, const std::string& aIP,
                                                 uint16_t aPort)
{
  if (OnRetransmissionTimeout) OnRetransmissionTimeout(this, bytes, aIP, aPort);
}

void TvxrUDPCLient_Base::DoRetransmissionException(const Exception& E)
{
  DoException(GetUDPSocket(), E);
}

void TvxrUDPCLient_Base::DoUDPConnected()
{
  try {
    // Only an Exception is caught and reported; any other error passes to the caller.
    DoNotifyUDPConnect(GetUDPSocket());
  } catch (const Exception& e) {
    DoException(GetUDPSocket(), e);
  }
}

void TvxrUDPCLient_Base::DoUDPDisconnected()
{
  try {
    DoNotifyUDPDisconnect(GetUDPSocket());
  } catch (const Exception& e) {
    DoException(GetUDPSocket(), e);
  }
}

void TvxrUDPCLient_Base::DoSocketException(TvxrUDPSocket_Base* socket, const Exception& E)
{
  TvxrUDPSocketPtr reported;
  if (socket != nullptr) {
    // The socket that raised is reported when it is a TvxrUDPSocket; otherwise, or when none is
    // given, the component's socket is reported.
    reported = std::dynamic_pointer_cast<TvxrUDPSocket>(socket->shared_from_this());
  }
  DoException(reported ? reported : GetUDPSocket(), E);
}

void TvxrUDPCLient_Base::DoWriteDataTo(const std::string& aIP, int32_t aPort,
                                       const std::string& text)
{
  GetUDPSocket()->WriteData(aIP, aPort, text);
}

void TvxrUDPCLient_Base::DoWriteDataTo(const std::string& aIP, int32_t aPort, const TBytes& bytes)
{
  GetUDPSocket()->WriteData(aIP, aPort, bytes);
}

void TvxrUDPCLient_Base::DoWriteData(const std::string& text)
{
  GetUDPSocket()->WriteData(text);
}

void TvxrUDPCLient_Base::DoWriteData(const TBytes& bytes)
{
  GetUDPSocket()->WriteData(bytes);
}

}  // namespace ferrowire
