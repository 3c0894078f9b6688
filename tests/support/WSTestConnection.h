#pragma once
// A WebSocket connection over any I/O handler, for tests: the byte operations of the framing
// layer on the handler's input and write buffers, and a pump that steps the frame reader over
// whatever has arrived. With a MemoryIOHandler a test feeds the peer's bytes in chunks of any
// size and reads back every byte written; with the handler of a loopback socket it talks to a
// real peer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/IOHandler.h"

namespace ferrowire::testing {

class WSTestConnection : public TvxrWSConnection_Base_Indy {
 public:
  explicit WSTestConnection(std::shared_ptr<net::IOHandler> handler) : Handler_(std::move(handler))
  {
    SetTransport(trpRFC6455);
    Enabled = true;
  }

  net::IOHandler& Handler() { return *Handler_; }

  std::string GetURL() override { return URL; }
  bool GetActive() override { return Handler_->Connected(); }
  std::string GetIP() override { return Handler_->PeerIP(); }
  std::string GetLocalIP() override { return Handler_->LocalIP(); }
  int32_t GetLocalPort() override { return Handler_->LocalPort(); }
  int32_t GetPort() override { return Handler_->PeerPort(); }
  TwsIPVersion GetIPVersion() override { return ipV4; }

  int64_t GetReadAvailable() override { return static_cast<int64_t>(Handler_->InputSize()); }
  void DoReadBytes(TBytes& aBytes, int64_t aCount) override
  {
    if (aCount <= 0) return;
    const TBytes got = Handler_->ExtractInput(static_cast<size_t>(aCount));
    aBytes.insert(aBytes.end(), got.begin(), got.end());
    RecBytes += static_cast<int64_t>(got.size());
  }
  void DoWriteBytes(const TBytes& aBytes) override
  {
    Handler_->Write(aBytes);
    SendBytes += static_cast<int64_t>(aBytes.size());
  }
  void DoWriteString(const std::string& aText) override { Handler_->WriteLine(aText); }
  void DoWriteBufferOpen() override { Handler_->OpenWriteBuffer(); }
  void DoWriteBufferFlush() override { Handler_->FlushWriteBuffer(); }
  void DoWriteBufferClose() override { Handler_->CloseWriteBuffer(); }

  bool HasConnection() override { return true; }
  int64_t GetQueuedOutput() override { return QueuedOutput; }
  void DisconnectPeer(bool) override
  {
    SetDisconnected(true);
    ++PeerDrops;
    Handler_->ClearInput();
    Handler_->Close();
  }
  void ClearReadBuffer() override { Handler_->ClearInput(); }
  void DoWriteShutdown(int32_t) override { Handler_->ShutdownWrite(); }

  // Steps the reader while bytes wait and the connection is open, taking in the handler's
  // waiting data first (each wait takes one fed chunk): up to waitMs for each new chunk.
  // Exceptions of the reader reach the caller.
  void Pump(bool maskRequired, int waitMs = 0)
  {
    for (;;) {
      while (!GetDisconnected() && !MustDisconnect && Handler_->InputSize() > 0) {
        DoReadFrame(maskRequired);
      }
      if (GetDisconnected() || MustDisconnect) return;
      if (Handler_->WaitForData(waitMs) != net::IOHandler::WaitResult::DataReceived) return;
    }
  }

  // The message the reader works on.
  const TvxrWSMsg* Message() { return GetWSMsg(); }

  // Pings sent and not yet answered.
  size_t OutstandingPings()
  {
    TvxrListLock lock(QueuePingList());
    return lock.Items.size();
  }
  std::string OutstandingPing(size_t index)
  {
    TvxrListLock lock(QueuePingList());
    return index < lock.Items.size() ? lock.Items[index]->FText : std::string();
  }

  std::string URL = "/";
  int PeerDrops = 0;
  // What the transport is taken to hold queued for a peer that has not read it.
  std::atomic<int64_t> QueuedOutput{0};

 private:
  std::shared_ptr<net::IOHandler> Handler_;
};

}  // namespace ferrowire::testing
