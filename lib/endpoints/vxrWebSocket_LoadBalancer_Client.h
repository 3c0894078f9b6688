#pragma once
// A WebSocket server's link to its load balancer: a WebSocket client on the path
// "/vxr@load_balancer_client" that sends the server's broadcasts and writes for connections it
// does not hold as load-balancer messages, and turns the balancer's messages into write and
// broadcast requests for the server.
//
// Threads. Its events run on its read thread (NotifyEvents neNoSync). Text writes, binary
// writes, received binaries and received texts each take one of the component's indexed locks
// (0, 1, 2, 3), so two of a kind never interleave their use of the shared message objects.
// A received message that does not read (see TvxrWSLoadBalancerMessage) is an exception event
// of the link; it never reaches the request handlers. A message that arrives in fragments is
// joined before it is read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Message.h"

namespace ferrowire {

// The balancer asks this server to write to one of its connections.
using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
// aStream holds the payload from position 0.
using TOnWriteDataBinary = std::function<void(const std::string& aGuid, rtl::Stream& aStream)>;
// The balancer asks this server to broadcast.
using TOnBroadCastText = std::function<void(
    const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
    const std::string& aExclude, const std::string& aInclude)>;
using TOnBroadCastBinary =
    std::function<void(rtl::Stream& aStream, const std::string& aChannel,
                       const std::string& aProtocol, const std::string& aExclude,
                       const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming)>;

class TvxrWSLoadBalancerClient : public TvxrWSClient {
 public:
  // NotifyEvents neNoSync, request path "/vxr@load_balancer_client", and a connect time-out of
  // 10 s. Host and port are the server's to set.
  TvxrWSLoadBalancerClient();
  ~TvxrWSLoadBalancerClient() override;

  using TvxrWSClient::WriteData;

  // Broadcast requests: the text (or the stream's whole content) with its routing fields and
  // no GUID. The caller's stream is left as it was.
  void Broadcast(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aProtocol, const std::string& Exclude,
                 const std::string& Include);
  void Broadcast(rtl::Stream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, int32_t aSize,
                 TwsStreaming aStreaming);
  // Write requests for the connection aGuid (at another server). The caller's stream is left
  // as it was.
  void WriteData(const std::string& aGuid, const std::string& aMessage);
  void WriteData(const std::string& aGuid, rtl::Stream& aStream, int32_t aSize,
                 TwsStreaming aStreaming);

  // Assign before the link connects.
  TOnWriteDataText OnWriteDataText;
  TOnWriteDataBinary OnWriteDataBinary;
  TOnBroadCastText OnBroadCastText;
  TOnBroadCastBinary OnBroadCastBinary;

 protected:
  void OnClientMessageEvent(const ConnectionPtr& aConnection, const std::string& aText) override;
  void OnClientBinaryEvent(const ConnectionPtr& aConnection, rtl::MemoryStream& aStream) override;
  // Frame by frame (FragmentedMessages frgOnlyFragmented): the frames are joined and the whole
  // message read once its last frame came. In the other modes the whole message also arrives
  // as a message, so the frames are not read.
  void OnClientFragmentedEvent(const ConnectionPtr& aConnection, rtl::MemoryStream& aStream,
                               TOpcode aOpCode, bool aContinuation) override;

 private:
  // The messages, made on first use.
  TvxrWSLoadBalancerMessage& MessageWriteText();
  TvxrWSLoadBalancerMessage& MessageReadText();
  TvxrWSLoadBalancerBinary& MessageWriteBinary();
  TvxrWSLoadBalancerBinary& MessageReadBinary();
  // Sends a copy of aStream (from position 0) with the write-binary message's header.
  void DoSendBinary(rtl::Stream& aStream);

  std::unique_ptr<TvxrWSLoadBalancerMessage> FMessageWriteText;   // under indexed lock 0
  std::unique_ptr<TvxrWSLoadBalancerMessage> FMessageReadText;    // under indexed lock 3
  std::unique_ptr<TvxrWSLoadBalancerBinary> FMessageWriteBinary;  // under indexed lock 1
  std::unique_ptr<TvxrWSLoadBalancerBinary> FMessageReadBinary;   // under indexed lock 2
  // The frames of a message that arrives in fragments (read thread only).
  rtl::MemoryStream Fragments_;
  TOpcode FragmentsOpCode_ = opText;
};

}  // namespace ferrowire
