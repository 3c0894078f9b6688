/*
 * Keeps four message objects, each made on first use and guarded by its own indexed lock, and
 * reuses them for every send or receive of its kind. A text request is serialised by its message
 * and written as text. A binary request is copied, given the message's header and written as one
 * binary message. Incoming texts and binaries are read into the read messages and routed: a GUID
 * makes a write request, none a broadcast. Fragmented frames gather in Fragments_ until the last
 * one and then take the same path.
 */
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Client.h"

#include <mutex>

namespace ferrowire {

namespace {

// Indexed locks of the link.
constexpr int kLockWriteText = 0;
constexpr int kLockWriteBinary = 1;
constexpr int kLockReadBinary = 2;
constexpr int kLockReadText = 3;

template <class T>
T& MadeOnFirstUse(std::unique_ptr<T>& p)
{
  // Takes no lock of its own; each caller already holds the message's indexed lock, so two threads
  // never create the same object.
  if (!p) p = std::make_unique<T>();
  return *p;
}

}  // namespace

TvxrWSLoadBalancerClient::TvxrWSLoadBalancerClient()
{
  // Events then run on the read thread, which is why Fragments_ needs no lock.
  SetNotifyEvents(neNoSync);
  Options.SetParameters(texts::LBClientPath);
  // In milliseconds: 10 s.
  ConnectTimeout = 10000;
}

TvxrWSLoadBalancerClient::~TvxrWSLoadBalancerClient()
{
  DoDestroy();
}

TvxrWSLoadBalancerMessage& TvxrWSLoadBalancerClient::MessageWriteText()
{
  return MadeOnFirstUse(FMessageWriteText);
}

TvxrWSLoadBalancerMessage& TvxrWSLoadBalancerClient::MessageReadText()
{
  return MadeOnFirstUse(FMessageReadText);
}

TvxrWSLoadBalancerBinary& TvxrWSLoadBalancerClient::MessageWriteBinary()
{
  return MadeOnFirstUse(FMessageWriteBinary);
}

TvxrWSLoadBalancerBinary& TvxrWSLoadBalancerClient::MessageReadBinary()
{
  return MadeOnFirstUse(FMessageReadBinary);
}

// ---------------------------------------------------------------------------------------------
// Requests to the balancer

void TvxrWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include)
{
  std::lock_guard lock(GetLock(kLockWriteText));
  TvxrWSLoadBalancerMessage& message = MessageWriteText();
  // Clearing the reused message keeps an earlier write's GUID from riding along; without it, this
  // broadcast would be read as a write request.
  message.Clear();
  message.FText = aMessage;
  message.FChannel = aChannel;
  message.FProtocol = aProtocol;
  message.FExclude = Exclude;
  message.FInclude = Include;
  // The one-argument text WriteData of the base client, kept visible by the using declaration.
  WriteData(message.Write());
}

void TvxrWSLoadBalancerClient::Broadcast(rtl::Stream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int32_t aSize,
                                         TwsStreaming aStreaming)
{
  std::lock_guard lock(GetLock(kLockWriteBinary));
  TvxrWSLoadBalancerBinary& message = MessageWriteBinary();
  message.Clear();
  message.FChannel = aChannel;
  message.FProtocol = aProtocol;
  message.FExclude = Exclude;
  message.FInclude = Include;
  message.FSize = aSize;
  message.FStreaming = aStreaming;
  // Still under lock 1, because DoSendBinary reads the binary message's fields.
  DoSendBinary(aStream);
}

void TvxrWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage)
{
  std::lock_guard lock(GetLock(kLockWriteText));
  TvxrWSLoadBalancerMessage& message = MessageWriteText();
  message.Clear();
  message.FGuid = aGuid;
  message.FText = aMessage;
  WriteData(message.Write());
}

void TvxrWSLoadBalancerClient::WriteData(const std::string& aGuid, rtl::Stream& aStream,
                                         int32_t aSize, TwsStreaming aStreaming)
{
  std::lock_guard lock(GetLock(kLockWriteBinary));
  TvxrWSLoadBalancerBinary& message = MessageWriteBinary();
  message.Clear();
  message.FGuid = aGuid;
  message.FSize = aSize;
  message.FStreaming = aStreaming;
  DoSendBinary(aStream);
}

void TvxrWSLoadBalancerClient::DoSendBinary(rtl::Stream& aStream)
{
  // The caller's position is saved and restored, so its stream is left as it was.
  const int64_t position = aStream.Position();
  rtl::MemoryStream packed;
  // Copies the whole content, whatever aStream's position.
  packed.CopyFrom(aStream, 0);
  aStream.SetPosition(position);
  MessageWriteBinary().Write(packed);
  // Sent with size 0 and stmNone: the header and payload go out as one unstreamed binary message.
  WriteData(packed, 0, stmNone);
}

// ---------------------------------------------------------------------------------------------
// Requests from the balancer

void TvxrWSLoadBalancerClient::OnClientMessageEvent(const ConnectionPtr& aConnection,
                                                    const std::string& aText)
{
  try {
    std::lock_guard lock(GetLock(kLockReadText));
    TvxrWSLoadBalancerMessage& message = MessageReadText();
    // A message that does not read throws, and the catch turns it into an exception event.
    message.Read(aText);
    if (!message.FGuid.empty()) {
      if (OnWriteDataText) OnWriteDataText(message.FGuid, message.FText);
    } else if (OnBroadCastText) {
      OnBroadCastText(message.FText, message.FChannel, message.FProtocol, message.FExclude,
                      message.FInclude);
    }
  } catch (const Exception& e) {
    // The lock_guard was released on leaving the try block, so DoException runs without the read
    // lock.
    DoException(aConnection, e.Message, &e);
  }
}

void TvxrWSLoadBalancerClient::OnClientBinaryEvent(const ConnectionPtr& aConnection,
                                                   rtl::MemoryStream& aStream)
{
  try {
    std::lock_guard lock(GetLock(kLockReadBinary));
    rtl::MemoryStream copy;
    // The message is read from a copy, and that copy is what the handlers receive, so the client's
    // aStream is untouched.
    copy.CopyFrom(aStream, 0);
    TvxrWSLoadBalancerBinary& message = MessageReadBinary();
    // Cleared because the object is reused: fields from the previous message must not survive.
    message.Clear();
    message.Read(copy);
    if (!message.FGuid.empty()) {
      if (OnWriteDataBinary) OnWriteDataBinary(message.FGuid, copy);
    } else if (OnBroadCastBinary) {
      OnBroadCastBinary(copy, message.FChannel, message.FProtocol, message.FExclude,
                        message.FInclude, message.FSize, message.FStreaming);
    }
  } catch (const Exception& e) {
    DoException(aConnection, e.Message, &e);
  }
}

void TvxrWSLoadBalancerClient::OnClientFragmentedEvent(const ConnectionPtr& aConnection,
                                                       rtl::MemoryStream& aStream, TOpcode aOpCode,
                                                       bool aContinuation)
{
  // In the other modes the whole message also arrives through the message and binary events, so
  // handling the frames here would handle it twice.
  if (aConnection->FragmentedMessages != frgOnlyFragmented) return;
  // Only the first frame's opcode gives the message's kind.
  if (Fragments_.Size() == 0) FragmentsOpCode_ = aOpCode;
  // Checked before appending. With MaxMessageSize 1000, 900 bytes gathered and a 200-byte frame,
  // 1100 > 1000, so all gathered bytes are dropped and an error is reported.
  if (Fragments_.Size() + aStream.Size() > aConnection->MaxMessageSize) {
    Fragments_.Clear();
    DoError(aConnection, texts::LBMessageTooLarge);
    return;
  }
  aStream.SetPosition(0);
  const TBytes bytes = aStream.ReadAllBytes();
  // Writes at the end, whatever Fragments_'s position.
  Fragments_.SetPosition(Fragments_.Size());
  Fragments_.WriteBytes(bytes);
  // More frames follow; nothing is read yet.
  if (aContinuation) return;
  // The joined bytes are taken out, and Fragments_ is cleared for the next message.
  rtl::MemoryStream whole(Fragments_.TakeBytes());
  Fragments_.Clear();
  if (FragmentsOpCode_ == opText) {
    const TBytes& b = whole.Bytes();
    // The text is rebuilt byte for byte from the joined frames.
    OnClientMessageEvent(aConnection, std::string(b.begin(), b.end()));
  } else if (FragmentsOpCode_ == opBinary) {
    // A message of any other opcode is dropped.
    OnClientBinaryEvent(aConnection, whole);
  }
}

}  // namespace ferrowire
