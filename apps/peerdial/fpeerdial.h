#pragma once
// peerdial's main window: the role, the signalling server's host and port, "Gather Candidates"
// and the log. The window connects its WebSocket client to the signalling server on the role's
// path, sends the role's session description and every local candidate line, and feeds every
// text that arrives into its ICE agent; the agent gathers through the TURN client and checks the
// pairs. Everything that happens is written to the log.
//
// Threads: the click and the WebSocket client's events (queued to the main thread) run on the
// main thread; the ICE agent's events run on the TURN client's read thread, the check
// scheduler's timer thread and the retransmission timer's thread. Log lines from those threads
// are handed to the main thread, which alone touches the memo.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Form.h"

namespace ferrowire::peerdial {

namespace texts {
// The start of the message a failed connect raises; the server's address and the reason follow.
inline constexpr char CanNotConnect[] = "Can not connect to websocket server!!!";
}  // namespace texts

class TFRMpeerdial : public gui::Form {
 public:
  TFRMpeerdial();
  ~TFRMpeerdial() override;

  // The fixed session description of the selected role (Caller: index 0, Callee otherwise).
  std::string GetRoleSDP() const;

  // Handlers.
  void btnGatherCandidatesClick(rtl::Component* Sender);
  void ws_clientConnect(TvxrWSConnection* Connection);
  void ws_clientMessage(TvxrWSConnection* Connection, const std::string& Text);
  void ice_clientICECandidate(TvxrICEClient_Base* Sender, TvxrICE_Candidate* aCandidate);
  void ice_clientICECandidateError(TvxrICEClient_Base* Sender, TvxrICE_Candidate_Error* aError);
  void ice_clientICECandidatePairNominated(void* Sender, TvxrICE_CandidatePair* aCandidatePair);
  void ice_clientICECandidatePairFailed(void* Sender, TvxrICE_CandidatePair* aCandidatePair,
                                        const std::string& aReason);
  void ice_clientICEReceiveBindingRequest(TvxrICEClient_Base* Sender, TvxrICE_Binding* aBinding,
                                          TvxrSTUN_Message* aMessage, bool& Accept);
  void ice_clientICEException(TvxrICEClient_Base* Sender, const Exception& E);

  // Appends one line to the log; from another thread the line is handed to the main thread.
  void DoLog(const std::string& aText);

  gui::Panel* pnlTop = nullptr;
  gui::Label* Label1 = nullptr;
  gui::ComboBox* cboICEClient = nullptr;
  gui::Button* btnGatherCandidates = nullptr;
  gui::Label* Label2 = nullptr;
  gui::Edit* txtHost = nullptr;
  gui::Edit* txtPort = nullptr;
  gui::Memo* memoLog = nullptr;
  TvxrICEClient* ice_client = nullptr;
  TvxrTURNClient* turn_client = nullptr;
  TvxrWebSocketClient* ws_client = nullptr;

 private:
  // Ends the threads that raise the agent's events (the agent's, then the TURN client's), so
  // that none of them runs a handler while the window's components and controls go; log lines
  // still on their way are dropped.
  void StopWorkers();
  // Puts the window's own error and exception handlers in front of those of the WebSocket
  // client (once): they write the reason, with the server's address, to standard error and keep
  // it for the failure of the connect under way.
  void HookClientErrors();
  std::string ServerText() const;

  std::mutex ErrorMutex_;
  std::string LastError_;  // under ErrorMutex_: the client's last error or exception text
  std::string Server_;     // under ErrorMutex_: the address of the connect under way
  bool ErrorsHooked_ = false;

  // The peer's candidate lines received over the current connection (main thread only).
  std::vector<std::string> RemoteLines_;
  // False once the window is going; read and written on the main thread only.
  std::shared_ptr<std::atomic<bool>> Alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ferrowire::peerdial
