#include "apps/signalhub/Fsignalhub.h"

namespace ferrowire {

namespace {

constexpr char CallerPath[] = "/caller";
constexpr char CalleePath[] = "/callee";
constexpr char BacklogFull[] = "Backlog full: the text is relayed but not stored.";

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
  btnStart->Click();
}

void TfrmServer::FormDestroy(rtl::Component*)
{
  FCaller.reset();
  FCallee.reset();
}

void TfrmServer::btnStartClick(rtl::Component*)
{
  if (WSServer->GetActive()) return;
  WSServer->SetActive(true);
  DoLog("#started");
}

void TfrmServer::btnStopClick(rtl::Component*)
{
  if (!WSServer->GetActive()) return;
  WSServer->SetActive(false);
  DoLog("#stopped");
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

void TfrmServer::DoReplay(const rtl::StringList* aBacklog, const std::string& aGuid)
{
  if (aBacklog == nullptr) return;
  for (const std::string& text : *aBacklog) {
    if (!WSServer->WriteData(aGuid, text)) return;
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
    DoReplay(FCallee.get(), guid);
  } else if (url == CalleePath) {
    FCallee.reset();
    DoReplay(FCaller.get(), guid);
  }
  TClientState& state = Clients_[guid];
  state.Joined = true;
  if (!state.Left) Joined_.Add(guid);
}

void TfrmServer::WSServerMessage(TvxrWSConnection* Connection, const std::string& Text)
{
  const std::string guid = Connection->GetGuid();
  // Each kind of event has its own delivery: a text can come before its sender's connect
  // event. The sender joins first, so that its text is not dropped with its path's backlog.
  if (!Clients_[guid].Joined) DoJoin(Connection);
  const std::string url = Connection->GetURL();
  bool stored = true;
  if (url == CallerPath) {
    stored = DoStore(true, Text);
  } else if (url == CalleePath) {
    stored = DoStore(false, Text);
  }
  if (!stored) DoLog("Error: " + guid + ":" + BacklogFull);
  // Relayed to the other clients that have joined (an empty set would take everyone).
  if (Joined_.Empty() || (Joined_.Count() == 1 && Joined_.Has(guid))) return;
  WSServer->Broadcast(Text, TvxrGuidSet(guid), Joined_);
}

void TfrmServer::WSServerDisconnect(TvxrWSConnection* Connection, int32_t Code)
{
  const std::string guid = Connection->GetGuid();
  DoLog("Disconnected (" + std::to_string(Code) + "): " + guid);
  TClientState& state = Clients_[guid];
  if (state.Joined && !state.Left) Joined_.Remove(guid);
  state.Left = true;
  if (state.ConnectHandled) Clients_.erase(guid);
}

void TfrmServer::WSServerError(TvxrWSConnection* Connection, const std::string& Error)
{
  DoLog("Error: " + (Connection != nullptr ? Connection->GetGuid() : std::string()) + ":" + Error);
}

void TfrmServer::DoLog(const std::string& aText)
{
  memoLog->Lines.Add(aText);
}

}  // namespace ferrowire
