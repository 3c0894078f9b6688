#include "apps/peerdial/fpeerdial.h"

#include <chrono>
#include <cstdio>

#include "apps/peerdial/PeerdialComponents.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Text.h"

namespace ferrowire::peerdial {
namespace {

// Where a user running the program without a screen looks: errors, with the address concerned
// and the reason, also go to standard error (from any thread; one line each).
void Report(const std::string& aText)
{
  std::fprintf(stderr, "peerdial: %s\n", aText.c_str());
  std::fflush(stderr);
}

// The session descriptions, every line followed by the written escape "\r\n".
const char CallerSDP[] =
    "v=0\\r\\n"
    "o=- 3671249372680514511 2 IN IP4 127.0.0.1\\r\\n"
    "s=-\\r\\n"
    "t=0 0\\r\\n"
    "a=group:BUNDLE 0\\r\\n"
    "a=extmap-allow-mixed\\r\\n"
    "a=msid-semantic: WMS\\r\\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\n"
    "c=IN IP4 0.0.0.0\\r\\n"
    "a=ice-ufrag:ziW1\\r\\n"
    "a=ice-pwd:Tk8eLvRa3mQz/Hw5NcYb7uJd\\r\\n"
    "a=ice-options:trickle\\r\\n"
    "a=fingerprint:sha-256 "
    "2E:C1:A2:B6:63:15:8E:28:0C:18:22:DB:4C:5F:62:14:D0:62:1F:F5:9E:B1:C7:A2:B5:43:BD:ED:C2:1D:A9:"
    "31"
    "\\r\\n"
    "a=setup:actpass\\r\\n"
    "a=mid:0\\r\\n"
    "a=sctp-port:5000\\r\\n"
    "a=max-message-size:262144\\r\\n";

const char CalleeSDP[] =
    "v=0\\r\\n"
    "o=- 6613414947361409488 2 IN IP4 127.0.0.1\\r\\n"
    "s=-\\r\\n"
    "t=0 0\\r\\n"
    "a=group:BUNDLE 0\\r\\n"
    "a=extmap-allow-mixed\\r\\n"
    "a=msid-semantic: WMS\\r\\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\n"
    "c=IN IP4 0.0.0.0\\r\\n"
    "a=ice-ufrag:yxDk\\r\\n"
    "a=ice-pwd:Rw2hXs9Ep/Lk6TbVq4ZnMc8G\\r\\n"
    "a=ice-options:trickle\\r\\n"
    "a=fingerprint:sha-256 "
    "80:65:0E:92:06:8A:25:A7:CD:2F:F5:14:52:C3:5C:FB:77:A3:7E:31:7D:C4:07:6E:01:49:39:0B:1B:6A:3D:"
    "B3"
    "\\r\\n"
    "a=setup:actpass\\r\\n"
    "a=mid:0\\r\\n"
    "a=sctp-port:5000\\r\\n"
    "a=max-message-size:262144\\r\\n";

constexpr int32_t ConnectTimeoutMs = 10000;

std::string Endpoint(const TvxrICE_Candidate& c)
{
  return c.Address + ":" + std::to_string(c.Port);
}

// The port text as a decimal number; a text that is not a whole number, or a number that is no
// TCP port, raises the conversion error.
int32_t PortNumber(const std::string& text)
{
  const int32_t port = rtl::StrToInt(text);
  if (port < 0 || port > 65535) throw rtl::ConversionError("'" + text + "' is not a valid port");
  return port;
}

}  // namespace

TFRMpeerdial::TFRMpeerdial() : Form("fpeerdial.layout")
{
  RegisterComponentClasses();
  Handler("btnGatherCandidatesClick", &TFRMpeerdial::btnGatherCandidatesClick);
  Handler("ws_clientConnect", &TFRMpeerdial::ws_clientConnect);
  Handler("ws_clientMessage", &TFRMpeerdial::ws_clientMessage);
  Handler("ice_clientICECandidate", &TFRMpeerdial::ice_clientICECandidate);
  Handler("ice_clientICECandidateError", &TFRMpeerdial::ice_clientICECandidateError);
  Handler("ice_clientICECandidatePairNominated",
          &TFRMpeerdial::ice_clientICECandidatePairNominated);
  Handler("ice_clientICECandidatePairFailed", &TFRMpeerdial::ice_clientICECandidatePairFailed);
  Handler("ice_clientICEReceiveBindingRequest", &TFRMpeerdial::ice_clientICEReceiveBindingRequest);
  Handler("ice_clientICEException", &TFRMpeerdial::ice_clientICEException);
  Bind("pnlTop", pnlTop);
  Bind("Label1", Label1);
  Bind("cboICEClient", cboICEClient);
  Bind("btnGatherCandidates", btnGatherCandidates);
  Bind("Label2", Label2);
  Bind("txtHost", txtHost);
  Bind("txtPort", txtPort);
  Bind("memoLog", memoLog);
  Bind("ice_client", ice_client);
  Bind("turn_client", turn_client);
  Bind("ws_client", ws_client);
  // Runs before the components go (the last created, the WebSocket client, first): the agent's
  // handlers write to the WebSocket client and log from other threads.
  OnDestroy = [this](rtl::Component*) { StopWorkers(); };
}

TFRMpeerdial::~TFRMpeerdial()
{
  // The components are gone by now; what their threads handed over must not run.
  Alive_->store(false);
  rtl::MainThread::Purge(static_cast<const rtl::Component*>(this));
}

void TFRMpeerdial::StopWorkers()
{
  if (ice_client != nullptr) ice_client->StopThreads();
  if (turn_client != nullptr) turn_client->StopThreads();
  Alive_->store(false);
  rtl::MainThread::Purge(static_cast<const rtl::Component*>(this));
}

std::string TFRMpeerdial::GetRoleSDP() const
{
  return cboICEClient->ItemIndex() == 0 ? CallerSDP : CalleeSDP;
}

void TFRMpeerdial::DoLog(const std::string& aText)
{
  if (rtl::MainThread::IsCurrent()) {
    if (Alive_->load()) memoLog->Lines.Add(aText);
    return;
  }
  rtl::MainThread::Post(
      [this, alive = Alive_, aText] {
        if (alive->load()) memoLog->Lines.Add(aText);
      },
      static_cast<const rtl::Component*>(this));
}

// ---------------------------------------------------------------------------------------------
// The window

void TFRMpeerdial::btnGatherCandidatesClick(rtl::Component*)
{
  ws_client->Host = txtHost->Text();
  ws_client->Port = PortNumber(txtPort->Text());
  ws_client->Options.SetParameters(cboICEClient->ItemIndex() == 1 ? "/callee" : "/caller");
  const bool connected = ws_client->Connected();
  HookClientErrors();
  {
    std::lock_guard lock(ErrorMutex_);
    LastError_.clear();
    Server_ = ServerText();
  }
  const auto start = std::chrono::steady_clock::now();
  if (!ws_client->Connect(ConnectTimeoutMs)) {
    // A refused or failed TCP connect has been reported on this thread by now; a silent
    // server leaves the time-out as the reason.
    std::string reason;
    {
      std::lock_guard lock(ErrorMutex_);
      reason = LastError_;
    }
    if (reason.empty()) {
      reason =
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ConnectTimeoutMs)
              ? "no handshake reply within " + std::to_string(ConnectTimeoutMs) + " ms"
              : "the connection ended before the handshake completed";
    }
    // The dialog says what standard error says: where, and why.
    const std::string message =
        std::string(texts::CanNotConnect) + " " + ServerText() + ": " + reason;
    Report(message);
    throw Exception(message);
  }
  ice_client->GatherCandidates();
  // Gathering empties the agent. Over a connection that stays, the peer's candidate lines that
  // already came do not come again, so they are handed to the agent anew.
  if (connected && !RemoteLines_.empty()) {
    for (const std::string& line : RemoteLines_) ice_client->AddRTCIceCandidate(line);
    ice_client->ProcessCandidates();
  }
}

// ---------------------------------------------------------------------------------------------
// Signalling

void TFRMpeerdial::ws_clientConnect(TvxrWSConnection*)
{
  RemoteLines_.clear();  // a new connection: the server replays what the peer left
  const std::string sdp = GetRoleSDP();
  ice_client->SetLocalDescription(cboICEClient->ItemIndex() == 0 ? sdptOffer : sdptAnswer, sdp);
  ws_client->WriteData(sdp);
}

void TFRMpeerdial::ws_clientMessage(TvxrWSConnection*, const std::string& Text)
{
  if (!Text.empty() && Text[0] == 'v') {
    ice_client->SetRemoteDescription(cboICEClient->ItemIndex() == 0 ? sdptAnswer : sdptOffer, Text);
    DoLog("[#sdp] " + Text);
  } else {
    ice_client->AddRTCIceCandidate(Text);
    RemoteLines_.push_back(Text);
    ice_client->ProcessCandidates();
    DoLog("[#RemoteCandidate] " + Text);
  }
}

// ---------------------------------------------------------------------------------------------
// The ICE agent

void TFRMpeerdial::ice_clientICECandidate(TvxrICEClient_Base*, TvxrICE_Candidate* aCandidate)
{
  const std::string line = aCandidate->AsString();
  DoLog("[#Candidate] " + line);
  ws_client->WriteData(line);
}

void TFRMpeerdial::ice_clientICECandidateError(TvxrICEClient_Base*, TvxrICE_Candidate_Error* aError)
{
  DoLog(aError->Reason);
  Report("ICE gathering error: " + aError->Reason);
}

void TFRMpeerdial::HookClientErrors()
{
  if (ErrorsHooked_) return;
  ErrorsHooked_ = true;
  const auto keep = [this](const std::string& text) {
    std::string server;
    {
      std::lock_guard lock(ErrorMutex_);
      LastError_ = text;
      server = Server_;
    }
    Report("WebSocket client " + server + ": " + text);
  };
  ws_client->OnError = [keep, previous = ws_client->OnError](TvxrWSConnection* c,
                                                             const std::string& text) {
    keep(text);
    if (previous) previous(c, text);
  };
  ws_client->OnException = [keep, previous = ws_client->OnException](TvxrWSConnection* c,
                                                                     const Exception& e) {
    keep(e.Message);
    if (previous) previous(c, e);
  };
}

std::string TFRMpeerdial::ServerText() const
{
  const std::string host = ws_client->Host.find(':') != std::string::npos
                               ? "[" + ws_client->Host + "]"
                               : ws_client->Host;
  return "ws://" + host + ":" + std::to_string(ws_client->Port) +
         ws_client->Options.GetParameters();
}

void TFRMpeerdial::ice_clientICECandidatePairNominated(void*, TvxrICE_CandidatePair* aCandidatePair)
{
  DoLog("[#Nominated] [Local]: " + Endpoint(*aCandidatePair->Local) +
        " [Remote]: " + Endpoint(*aCandidatePair->Remote));
}

void TFRMpeerdial::ice_clientICECandidatePairFailed(void*, TvxrICE_CandidatePair* aCandidatePair,
                                                    const std::string& aReason)
{
  DoLog("[#Failed] [Local]: " + aReason + " " + Endpoint(*aCandidatePair->Local) +
        " [Remote]: " + Endpoint(*aCandidatePair->Remote));
}

void TFRMpeerdial::ice_clientICEReceiveBindingRequest(TvxrICEClient_Base*,
                                                      TvxrICE_Binding* aBinding, TvxrSTUN_Message*,
                                                      bool&)
{
  DoLog("[#ICEBinding] " + aBinding->Username);
}

void TFRMpeerdial::ice_clientICEException(TvxrICEClient_Base*, const Exception& E)
{
  DoLog(E.Message);
  Report("ICE error: " + E.Message);
}

}  // namespace ferrowire::peerdial
