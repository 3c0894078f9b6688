#pragma once
// signalhub's window: the signalling server on port 5555, its "Start" and "Stop" buttons and
// the log. Every text a client sends is relayed to the other clients that have joined; the
// texts received on "/caller" and on "/callee" are kept in two backlogs, and a client that joins
// on one of those paths gets the other path's backlog, oldest first, while its own path's
// backlog is dropped. So two peers, one in each role, find each other whatever the order in
// which they connect. The server never looks inside a message, and messages are never logged.
//
// A client joins when the window handles its connect event. Relayed texts reach only joined
// clients: one whose connect event is still on its way gets what it needs from the replay, so a
// text reaches it once and in order. Every handler runs on the main thread (the server delivers
// its events there), so the backlogs and the log need no lock of their own. The window keeps
// nothing of a client once both its connect and its disconnect event have been handled, also
// when a text of it comes after them (each kind of event has its own delivery).
//
// A replay goes through the newcomer's write queue like any other write, under the server's
// MaxWriteQueueSize, MaxQueuedOutput and WriteTimeOut: a newcomer that takes nothing is dropped.
// The frame of a stored text is shared by the queues of every newcomer that has it waiting, so
// newcomers joining together hold the backlog once, not once each.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Form.h"
#include "platform/net/IOHandler.h"
#include "platform/rtl/StringList.h"

class QObject;

namespace ferrowire {

class TfrmServer : public gui::Form {
 public:
  TfrmServer();
  ~TfrmServer() override;

  void FormCreate(rtl::Component* Sender);
  void FormDestroy(rtl::Component* Sender);
  void btnStartClick(rtl::Component* Sender);
  void btnStopClick(rtl::Component* Sender);
  void WSServerConnect(TvxrWSConnection* Connection);
  void WSServerMessage(TvxrWSConnection* Connection, const std::string& Text);
  void WSServerDisconnect(TvxrWSConnection* Connection, int32_t Code);
  void WSServerError(TvxrWSConnection* Connection, const std::string& Error);
  // Appends a line to the log. The lines reach the memo together once the main thread has
  // handled what is waiting (or once MaxLogLines wait): a memo takes a batch of lines for
  // little more than one, and clients that come and go by the thousand each second log two
  // lines apiece, which one by one would keep the main thread from relaying.
  void DoLog(const std::string& aText);
  // Writes the waiting lines to the memo now.
  void FlushLog();

  // The backlogs of "/caller" and "/callee", made on first use.
  rtl::StringList& GetCaller();
  rtl::StringList& GetCallee();
  // The backlogs as they are (null while not made).
  const rtl::StringList* Caller() const { return FCaller.get(); }
  const rtl::StringList* Callee() const { return FCallee.get(); }

  // What the window keeps of its clients: those whose connect or disconnect event is still to
  // come or that have joined, and the joined ones the relay reaches.
  size_t KnownClients() const { return Clients_.size(); }
  size_t RelayRecipients() const { return Recipients_.size(); }

  // The log keeps this many lines, the latest: clients coming and going add lines for as long
  // as the server runs, and each kept line holds memory of the window's.
  static constexpr int MaxLogLines = 1000;

  // Bounds of one backlog: a text that would take it past either is relayed but not stored.
  int MaxBacklogTexts = 10000;
  int64_t MaxBacklogBytes = 64 * 1024 * 1024;

  gui::Panel* pnlServer = nullptr;
  gui::Button* btnStart = nullptr;
  gui::Button* btnStop = nullptr;
  gui::Memo* memoLog = nullptr;
  TvxrWebSocketServer* WSServer = nullptr;  // owned by the window

 private:
  // Appends a text to the caller or callee backlog within its bounds; false when it did not
  // fit.
  bool DoStore(bool aCaller, const std::string& aText);
  // A client joins: the log line, its path's backlog dropped and the other path's replayed.
  void DoJoin(TvxrWSConnection* Connection);
  // A joined client leaves the relay's recipients.
  void DoLeave(TvxrWSConnection* Connection, size_t aSlot);
  // The frames of a backlog's texts, by index, while a queue holds them: a frame lives as long
  // as some newcomer's queue still has it to send (and counts once against MaxQueuedOutput
  // meanwhile); the next newcomer after that has it made again.
  using TFrames = std::vector<std::weak_ptr<const net::SharedBlock>>;
  // Writes a backlog to a newcomer, first to last, through its write queue; stops at the first
  // failed write (reported as the connection's error, which drops it).
  void DoReplay(const rtl::StringList* aBacklog, TFrames& aFrames, TvxrWSConnection* Connection);

  // Log lines not yet in the memo, and the object whose life bounds the flush asked for
  // (a window that goes drops it).
  std::vector<std::string> PendingLog_;
  std::unique_ptr<QObject> LogFlusher_;
  bool LogFlushAsked_ = false;

  std::unique_ptr<rtl::StringList> FCaller;
  std::unique_ptr<rtl::StringList> FCallee;
  TFrames CallerFrames_;
  TFrames CalleeFrames_;
  int64_t CallerBytes_ = 0;
  int64_t CalleeBytes_ = 0;
  // What the window knows of a client, by GUID. An entry goes once both the connect and the
  // disconnect event have been handled.
  struct TClientState {
    bool Joined = false;
    bool ConnectHandled = false;
    bool Left = false;
    size_t Slot = 0;  // where a joined client is in Recipients_
  };
  std::unordered_map<std::string, TClientState> Clients_;
  // The clients that have joined and not left, in no order: the relay's recipients, kept from
  // text to text, so that a text is handed to them without a lookup for each.
  std::vector<TvxrWebSocketServer::ConnectionPtr> Recipients_;
};

}  // namespace ferrowire
