#include "apps/signalhub/Fsignalhub.h"

#include <QObject>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/IOHandler.h"

namespace ferrowire {

namespace {

constexpr char CallerPath[] = "/caller";
constexpr char CalleePath[] = "/callee";
constexpr char BacklogFull[] = "Backlog full: the text is relayed but not stored.";

// Where a user running the program without a screen looks: one line per start, stop and
// error, with the addresses concerned and the reason.
void Report(const std::string& aText)
{
  std::fprintf(stderr, "signalhub: %s\n", aText.c_str());
  std::fflush(stderr);
}

std::string AddressText(const net::SocketBinding& aBinding)
{
  const bool v6 = aBinding.IP.empty() ? aBinding.Version == net::IPVersion::IPv6
                                      : aBinding.IP.find(':') != std::string::npos;
  const std::string ip = !aBinding.IP.empty() ? aBinding.IP : v6 ? "::" : "0.0.0.0";
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(aBinding.Port);
}

// The peer's address and port, as far as its transport knows them.
std::string PeerText(TvxrWSConnection& aConnection)
{
  if (auto* connection = dynamic_cast<TvxrWSConnection_Indy*>(&aConnection)) {
    const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
    if (io && !io->PeerIP().empty()) {
      return AddressText(net::SocketBinding{io->PeerIP(), io->PeerPort()});
    }
  }
  return "unknown";
}

std::string AddressesText(const std::vector<net::SocketBinding>& aBindings)
{
  std::string text;
  for (const net::SocketBinding& binding : aBindings) {
    text += (text.empty() ? "" : ", ") + AddressText(binding);
  }
  return text;
}

}  // namespace

TfrmServer::TfrmServer() : Form("Fsignalhub.layout")
{
  Handler("FormCreate", &TfrmServer::FormCreate);
  Handler("FormDestroy", &TfrmServer::FormDestroy);
  Handler("btnStartClick", &TfrmServer::btnStartClick);
  Handler("btnStopClick", &TfrmServer::btnStopClick);
  Handler("WSServerConnect", &TfrmServer::WSServerConnect);
  Handler("WSServerMessage", &TfrmServer::WSServerMessage);
  Handler("WSServerDisconnect", &TfrmServer::WSServerDisconnect);
  Handler("WSServerError", &TfrmServer::WSServerError);
  Bind("pnlServer", pnlServer);
  Bind("btnStart", btnStart);
  Bind("btnStop", btnStop);
  Bind("memoLog", memoLog);
  Bind("WSServer", WSServer);
}

TfrmServer::~TfrmServer() = default;

void TfrmServer::FormCreate(rtl::Component*)
{
  memoLog->SetMaxLines(MaxLogLines);
  btnStart->Click();
}

void TfrmServer::FormDestroy(rtl::Component*)
{
  FCaller.reset();
  CallerFrames_.clear();
  FCallee.reset();
  CalleeFrames_.clear();
}

void TfrmServer::btnStartClick(rtl::Component*)
{
  if (WSServer->GetActive()) return;
  try {
    WSServer->SetActive(true);
  } catch (const Exception& e) {
    std::vector<net::SocketBinding> bindings = WSServer->GetBindings();
    const std::string where =
        bindings.empty() ? "port " + std::to_string(WSServer->GetPort()) + " of all addresses"
                         : AddressesText(bindings);
    Report("cannot listen on " + where + ": " + e.Message);
    throw;  // the window reports it as before
  }
  DoLog("#started");
  Report("#started, listening on " + AddressesText(WSServer->GetTCPServer().ListeningBindings()));
}

void TfrmServer::btnStopClick(rtl::Component*)
{
  if (!WSServer->GetActive()) return;
  WSServer->SetActive(false);
  DoLog("#stopped");
  Report("#stopped");
}

rtl::StringList& TfrmServer::GetCaller()
{
  if (!FCaller) {
    FCaller = std::make_unique<rtl::StringList>();
    CallerBytes_ = 0;
  }
  return *FCaller;
}

rtl::StringList& TfrmServer::GetCallee()
{
  if (!FCallee) {
    FCallee = std::make_unique<rtl::StringList>();
    CalleeBytes_ = 0;
  }
  return *FCallee;
}

bool TfrmServer::DoStore(bool aCaller, const std::string& aText)
{
  rtl::StringList& backlog = aCaller ? GetCaller() : GetCallee();
  int64_t& bytes = aCaller ? CallerBytes_ : CalleeBytes_;
  const int64_t size = static_cast<int64_t>(aText.size());
  if (backlog.Count() >= MaxBacklogTexts || bytes + size > MaxBacklogBytes) return false;
  backlog.Add(aText);
  bytes += size;
  return true;
}

void TfrmServer::DoReplay(const rtl::StringList* aBacklog, TFrames& aFrames,
                          TvxrWSConnection* Connection)
{
  if (aBacklog == nullptr) return;
  const auto connection =
      std::static_pointer_cast<TvxrWSConnection>(Connection->shared_from_this());
  // Texts may have been stored without a frame slot (GetCaller and GetCallee give the lists).
  if (aFrames.size() < static_cast<size_t>(aBacklog->Count())) {
    aFrames.resize(static_cast<size_t>(aBacklog->Count()));
  }
  size_t index = 0;
  try {
    for (const std::string& text : *aBacklog) {
      if (!connection->Enabled || connection->GetDisconnected()) return;
      TvxrWSSharedFrame frame(text, aFrames[index].lock());
      if (connection->WriteShared(frame)) {
        aFrames[index] = frame.Frame();
      } else {
        connection->WriteData(text);
      }
      ++index;
    }
  } catch (const std::exception& e) {
    WSServer->DoError(connection, e.what());
  }
}

void TfrmServer::WSServerConnect(TvxrWSConnection* Connection)
{
  const std::string guid = Connection->GetGuid();
  TClientState& state = Clients_[guid];
  state.ConnectHandled = true;
  // A client whose first text came first has joined already.
  if (!state.Joined) DoJoin(Connection);
  if (Clients_[guid].Left) Clients_.erase(guid);
}

void TfrmServer::DoJoin(TvxrWSConnection* Connection)
{
  const std::string guid = Connection->GetGuid();
  DoLog("Connected: " + guid);
  const std::string url = Connection->GetURL();
  if (url == CallerPath) {
    FCaller.reset();
    CallerFrames_.clear();
    DoReplay(FCallee.get(), CalleeFrames_, Connection);
  } else if (url == CalleePath) {
    FCallee.reset();
    CalleeFrames_.clear();
    DoReplay(FCaller.get(), CallerFrames_, Connection);
  }
  TClientState& state = Clients_[guid];
  state.Joined = true;
  if (!state.Left) {
    state.Slot = Recipients_.size();
    Recipients_.push_back(
        std::static_pointer_cast<TvxrWSConnection>(Connection->shared_from_this()));
  }
}

void TfrmServer::DoLeave(TvxrWSConnection* Connection, size_t aSlot)
{
  if (aSlot >= Recipients_.size() || Recipients_[aSlot].get() != Connection) return;
  // The last recipient takes the place of the one that leaves.
  if (aSlot + 1 != Recipients_.size()) {
    Recipients_[aSlot] = std::move(Recipients_.back());
    Clients_[Recipients_[aSlot]->GuidText()].Slot = aSlot;
  }
  Recipients_.pop_back();
}

void TfrmServer::WSServerMessage(TvxrWSConnection* Connection, const std::string& Text)
{
  const std::string guid = Connection->GetGuid();
  // Each kind of event has its own delivery: a text can come before its sender's connect
  // event. The sender joins first, so that its text is not dropped with its path's backlog.
  // A text can also come after both: the sender is freed then, and has left for good.
  const auto known = Clients_.find(guid);
  if (known != Clients_.end() ? !known->second.Joined : !Connection->Freed) DoJoin(Connection);
  const std::string url = Connection->GetURL();
  bool stored = true;
  if (url == CallerPath) {
    stored = DoStore(true, Text);
  } else if (url == CalleePath) {
    stored = DoStore(false, Text);
  }
  if (!stored) {
    DoLog("Error: " + guid + ":" + BacklogFull);
    Report("Error: " + guid + ":" + BacklogFull + " (peer " + PeerText(*Connection) + ")");
  }
  // Relayed to the other clients that have joined.
  WSServer->Broadcast(Text, Recipients_, Connection);
}

void TfrmServer::WSServerDisconnect(TvxrWSConnection* Connection, int32_t Code)
{
  const std::string guid = Connection->GetGuid();
  DoLog("Disconnected (" + std::to_string(Code) + "): " + guid);
  TClientState& state = Clients_[guid];
  if (state.Joined && !state.Left) DoLeave(Connection, state.Slot);
  state.Left = true;
  if (state.ConnectHandled) Clients_.erase(guid);
}

void TfrmServer::WSServerError(TvxrWSConnection* Connection, const std::string& Error)
{
  const std::string line =
      "Error: " + (Connection != nullptr ? Connection->GetGuid() : std::string()) + ":" + Error;
  DoLog(line);
  Report(Connection != nullptr ? line + " (peer " + PeerText(*Connection) + ")" : line);
}

void TfrmServer::DoLog(const std::string& aText)
{
  PendingLog_.push_back(aText);
  if (PendingLog_.size() >= static_cast<size_t>(MaxLogLines)) {
    FlushLog();
    return;
  }
  if (LogFlushAsked_) return;
  LogFlushAsked_ = true;
  if (!LogFlusher_) LogFlusher_ = std::make_unique<QObject>();
  // After what the main thread has waiting now: the lines of a whole drain of events go in one
  // step.
  QTimer::singleShot(0, LogFlusher_.get(), [this] { FlushLog(); });
}

void TfrmServer::FlushLog()
{
  LogFlushAsked_ = false;
  if (PendingLog_.empty()) return;
  // One append of the lines joined: the memo makes a line of each.
  std::string lines;
  for (const std::string& line : PendingLog_) {
    if (!lines.empty()) lines += '\n';
    lines += line;
  }
  PendingLog_.clear();
  memoLog->Lines.Add(lines);
}

}  // namespace ferrowire
