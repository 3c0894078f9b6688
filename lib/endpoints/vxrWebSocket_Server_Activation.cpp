// The whole-server operations of the server component: broadcast and ping, the heart-beat and
// its time-out check, the watchdog with its monitor connection, activation, and the server
// threads behind Start, Stop and ReStart.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_LoadBalancer_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

int64_t UnixNowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds between two millisecond stamps.
int64_t SecondsBetween(int64_t a, int64_t b)
{
  // The difference is taken as an absolute value, so the order of the stamps does not matter, and
  // integer division drops the rest: stamps 2999 ms apart give 2 seconds, and 3000 ms apart give
  // 3.
  return std::llabs(a - b) / 1000;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrGuidSet

TvxrGuidSet::TvxrGuidSet(std::string_view aList)
{
  // An empty list gives an empty set. Otherwise each piece between commas is added as it stands,
  // with no trimming, so "a, b" holds "a" and " b", and a trailing comma as in "a," adds an empty
  // piece as well.
  if (aList.empty()) return;
  for (;;) {
    const size_t comma = aList.find(',');
    Entries_.emplace(aList.substr(0, comma));
    // The substr above has already taken the rest of the text when no comma is left, so the last
    // piece is in before the loop ends.
    if (comma == std::string_view::npos) return;
    aList.remove_prefix(comma + 1);
  }
}

// Compares ignoring case through Equal, as the set's own lookups do.
bool TvxrGuidSet::Has(std::string_view aGuid) const
{
  // A set of a few (a sender left out of its own broadcast) is compared entry by entry: no hash
  // of the text and no bucket to look up for every recipient.
  constexpr size_t FewEntries = 4;
  if (Entries_.size() <= FewEntries) {
    for (const std::string& entry : Entries_) {
      if (Equal()(entry, aGuid)) return true;
    }
    return false;
  }
  // Larger sets use the hashed lookup, which takes the string_view directly through Hash and
  // Equal.
  return Entries_.find(aGuid) != Entries_.end();
}

void TvxrGuidSet::Remove(std::string_view aGuid)
{
  // Removing a GUID that is not in the set does nothing.
  if (const auto it = Entries_.find(aGuid); it != Entries_.end()) Entries_.erase(it);
}

size_t TvxrGuidSet::Hash::operator()(std::string_view s) const
{
  // Eight bytes at a time, each with bit 5 set: texts that differ only in the case of ASCII
  // letters hash alike, as the set compares them; the few other bytes that meet so are told
  // apart by the comparison. A broadcast looks up every recipient, so this is kept cheap.
  constexpr uint64_t CaseBits = 0x2020202020202020ull;
  // The length seeds the hash, so texts whose tails pad to the same word but differ in length
  // still hash apart.
  uint64_t h = static_cast<uint64_t>(s.size()) * 0x9e3779b97f4a7c15ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // memcpy reads the eight bytes whatever the alignment of the text.
    std::memcpy(&word, s.data() + i, sizeof(word));
    h = (h ^ (word | CaseBits)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  // The last zero to seven bytes are packed first byte lowest, each with bit 5 set: "AB" gives
  // 0x61 | 0x62 << 8, the same as "ab".
  for (size_t shift = 0; i < s.size(); ++i, shift += 8) {
    tail |= static_cast<uint64_t>(static_cast<uint8_t>(s[i]) | 0x20) << shift;
  }
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Joins the entries with commas in the set's iteration order, the form the constructor splits; an
// empty set gives an empty string.
std::string TvxrGuidSet::CommaText() const
{
  std::string text;
  for (const std::string& guid : Entries_) {
    if (!text.empty()) text += ',';
    text += guid;
  }
  return text;
}

bool TvxrGuidSet::Equal::operator()(std::string_view a, std::string_view b) const
{
  // Texts of different lengths are unequal at once, and an exact match avoids the case-insensitive
  // SameText.
  return a.size() == b.size() && (a == b || rtl::SameText(a, b));
}

// ---------------------------------------------------------------------------------------------
// Broadcast and ping

void TvxrWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include)
{
  // With a load balancer, the message goes only through its client link; when
  // GetClientLoadBalancer gives none, nothing is sent.
  if (LoadBalancer.Enabled) {
    if (const auto link = GetClientLoadBalancer()) {
      link->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include);
    }
    return;
  }
  // The Exclude and Include comma lists are parsed into sets here, once per broadcast.
  DoBroadcastWorker(bkText, aMessage, nullptr, aChannel, aProtocol, TvxrGuidSet(Exclude),
                    TvxrGuidSet(Include), 0, stmNone);
}

void TvxrWSServer_Indy_Base::Broadcast(const std::string& aMessage, const TvxrGuidSet& Exclude,
                                       const TvxrGuidSet& Include)
{
  if (LoadBalancer.Enabled) {
    // The sets go back to comma text for the load balancer, with no channel and no protocol.
    Broadcast(aMessage, {}, {}, Exclude.CommaText(), Include.CommaText());
    return;
  }
  DoBroadcastWorker(bkText, aMessage, nullptr, {}, {}, Exclude, Include, 0, stmNone);
}

void TvxrWSServer_Indy_Base::Broadcast(const std::string& aMessage,
                                       const std::vector<ConnectionPtr>& aRecipients,
                                       const TvxrWSConnection* aExcept)
{
  if (LoadBalancer.Enabled) {
    TvxrGuidSet include;
    for (const ConnectionPtr& connection : aRecipients) {
      // Null entries and aExcept are left out; each other recipient is named by its GUID.
      if (connection && connection.get() != aExcept) include.Add(connection->GuidText());
    }
    // An empty Include would take everyone.
    if (!include.Empty()) Broadcast(aMessage, TvxrGuidSet(), include);
    return;
  }
  // The local path walks aRecipients as given, skipping aExcept, instead of the whole connection
  // list.
  DoBroadcastWorker(bkText, aMessage, nullptr, {}, {}, TvxrGuidSet(), TvxrGuidSet(), 0, stmNone,
                    &aRecipients, aExcept);
}

void TvxrWSServer_Indy_Base::Broadcast(rtl::Stream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, int32_t aSize,
                                       TwsStreaming aStreaming)
{
  if (LoadBalancer.Enabled) {
    if (const auto link = GetClientLoadBalancer()) {
      link->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
    }
    return;
  }
  DoBroadcastWorker(bkBinary, {}, &aStream, aChannel, aProtocol, TvxrGuidSet(Exclude),
                    TvxrGuidSet(Include), aSize, aStreaming);
}

void TvxrWSServer_Indy_Base::Ping(const std::string& aText)
{
  DoPingAll(aText);
}

void TvxrWSServer_Indy_Base::DoPingAll(const std::string& aText)
{
  // An empty ping text is replaced by the local time stamp, so each ping carries a payload.
  const std::string text = aText.empty() ? rtl::LocalTimeStamp() : aText;
  DoBroadcastWorker(bkPing, text, nullptr, {}, {}, TvxrGuidSet(), TvxrGuidSet(), 0, stmNone);
}

void TvxrWSServer_Indy_Base::DoBroadcastWorker(
    TBroadcastKind aKind, const std::string& aMessage, rtl::Stream* aStream,
    const std::string& aChannel, const std::string& aProtocol, const TvxrGuidSet& excluded,
    const TvxrGuidSet& included, int32_t aSize, TwsStreaming aStreaming,
    const std::vector<ConnectionPtr>* aRecipients, const TvxrWSConnection* aExcept)
{
  // The message's frame is encoded once and shared by the queues of every connection that
  // writes it as it is; the others write the message themselves. A connection with its own
  // thread only gets the frame queued: the send pool sends the queues afterwards, so this
  // thread neither sends nor wakes a thread per peer.
  std::optional<TvxrWSSharedFrame> shared;
  std::vector<std::shared_ptr<net::IOHandler>> pending;
  // Every text gets a shared frame. A binary gets one only for a plain stream write, with no
  // streaming mode and no explicit size; other binaries are written per connection.
  if (aKind == bkText) {
    shared.emplace(aMessage);
    DoLinkSharedFrame(*shared, aMessage.size());
  } else if (aKind == bkBinary && aStream != nullptr && aStreaming == stmNone && aSize <= 0) {
    shared.emplace(*aStream);
  }
  // Handlers of connections that queue the shared frame are gathered in pending, which sendPending
  // sends when the worker returns.
  if (shared) shared->SetPending(&pending);
  // Whatever happens to the walk, what it has queued is sent.
  struct SendPending {
    TvxrWSServer_Indy_Base& Server;
    std::vector<std::shared_ptr<net::IOHandler>>& Pending;
    size_t Deliveries = 0;
    size_t Bytes = 0;
    // Runs on every exit of the worker, including an exception thrown by the walk. On the main
    // thread inside an event batch, DoBatchSends takes the handlers over; otherwise the send pool
    // gets them.
    ~SendPending()
    {
      if (Pending.empty()) return;
      if (Server.DoBatchSends(Pending, Deliveries, Bytes)) return;
      try {
        Server.GetSendPool().Send(std::move(Pending));
      } catch (...) {
        // No pool thread to be had: each connection's own thread sends its queue.
        for (const std::shared_ptr<net::IOHandler>& handler : Pending) handler->FlushQueued();
      }
    }
  } sendPending{*this, pending};
  // Texts only join a batch: their size is known here.
  if (aKind == bkText) sendPending.Bytes = aMessage.size();
  // With both sets empty, no connection's GUID is looked up.
  const bool filtered = !excluded.Empty() || !included.Empty();
  // One connection; fromIndex: taken from the channel index, so subscribed.
  const auto send = [&](const ConnectionPtr& connection, bool fromIndex) {
    if (!connection || !connection->Enabled) return;
    // Pings still go to connections marked disconnected; texts and binaries do not.
    if (aKind != bkPing && connection->GetDisconnected()) return;
    GuardedException(connection, [&] {
      if (filtered) {
        const std::string& guid = connection->GuidText();
        // Exclusion wins, so a GUID in both sets is skipped; a non-empty Include admits only its
        // members.
        if (excluded.Has(guid)) return;
        if (!included.Empty() && !included.Has(guid)) return;
      }
      if (aKind == bkPing) {
        bool handled = false;
        // A handler that sets handled takes over the heart-beat for this connection;
        // CustomHeartBeat records that, and the time-out check then skips the connection.
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
        if (auto* server = dynamic_cast<TvxrWSConnectionServer*>(connection.get())) {
          server->CustomHeartBeat = handled;
        }
        if (!handled) connection->Ping(aMessage);
        return;
      }
      if (connection->GetTransport() == trpHTTP2) return;
      // The protocols match when both are empty or when they are equal ignoring case; a broadcast
      // with no protocol skips a connection whose protocol is "chat".
      if (!(aProtocol.empty() && connection->Protocol.empty()) &&
          !rtl::SameText(connection->Protocol, aProtocol)) {
        return;
      }
      // Connections from the channel index are known to be subscribed, so only the others are
      // asked.
      if (!fromIndex && !connection->Subscribed(aChannel)) return;
      // When WriteShared returns false, the message goes through the connection's own write below.
      if (shared && connection->WriteShared(*shared)) return;
      if (aKind == bkText) {
        connection->WriteData(aMessage);
      } else if (aStream != nullptr) {
        connection->WriteData(*aStream, aSize, aStreaming);
      }
    });
  };

  // Walks the connections with their state asked for ahead: each one's object a few turns
  // before its fields, so that neither waits on memory when its turn comes.
  const auto walk = [&](const std::vector<ConnectionPtr>& list, bool fromIndex) {
    // The object eight places ahead is fetched first, and four places ahead its shared state, so
    // each arrives a few turns before it is used.
    constexpr size_t Ahead = 4;
    const size_t count = list.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + 2 * Ahead < count) __builtin_prefetch(list[i + 2 * Ahead].get());
      if (i + Ahead < count && list[i + Ahead]) list[i + Ahead]->PrefetchShared();
      if (list[i].get() != aExcept) send(list[i], fromIndex);
    }
    // Deliveries counts every entry of the list, skipped ones included, and is one of the measures
    // DoBatchSends uses to close a batch.
    sendPending.Deliveries += count;
  };
  // An explicit recipient list bypasses both the channel index and the connection list.
  if (aRecipients != nullptr) {
    if (shared) pending.reserve(aRecipients->size());
    walk(*aRecipients, false);
    return;
  }
  if (!aChannel.empty() && GetOptimizations().Channels.Enabled) {
    std::vector<ConnectionPtr> subscribed;
    GetChannelIndex().GetConnections(aChannel, subscribed);
    // Reversed so the index is walked in the same last-first order as the full list below.
    std::reverse(subscribed.begin(), subscribed.end());
    walk(subscribed, true);
    return;
  }
  // The sends run on a copy of the list: a broadcast from one connection's thread does not hold
  // the list, and with it every other broadcast and every connection coming or going, while it
  // writes.
  std::vector<ConnectionPtr> connections;
  net::TcpServer::ContextList& list = LockList();
  try {
    connections.reserve(list.size());
    if (shared) pending.reserve(list.size());
    // The list is copied from its last entry backwards; entries whose ConnectionOf is null are
    // dropped later by send.
    for (size_t i = list.size(); i-- > 0;) connections.push_back(ConnectionOf(*list[i]));
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
  walk(connections, false);
}

void TvxrWSServer_Indy_Base::DoLinkSharedFrame(TvxrWSSharedFrame& aFrame, size_t aSize) noexcept
{
  std::shared_ptr<const net::SharedBlock> frame;
  // Only texts up to MaxLinkedText have their frame built here and chained after the last one; for
  // a larger text, or when Frame throws, a null frame is linked and LastLinkedFrame_ is reset to
  // null.
  if (aSize <= MaxLinkedText) {
    try {
      frame = aFrame.Frame();
    } catch (...) {
      // Made again at the first connection's turn, unlinked.
    }
  }
  // LinkedFrameLock_ keeps the link and the update of LastLinkedFrame_ together when broadcasts
  // run on several threads at once.
  std::lock_guard lock(LinkedFrameLock_);
  net::SharedBlock::Link(LastLinkedFrame_, frame);
  LastLinkedFrame_ = frame;
}

void TvxrWSServer_Indy_Base::DoBeginEventBatch()
{
  // Batches count only on the main thread and nest, so each begin needs its end.
  if (rtl::MainThread::IsCurrent()) ++BatchDepth_;
}

void TvxrWSServer_Indy_Base::DoEndEventBatch()
{
  // An end off the main thread, or without a begin, is ignored; only the outermost end sends the
  // batch.
  if (!rtl::MainThread::IsCurrent() || BatchDepth_ == 0) return;
  if (--BatchDepth_ == 0) DoSendBatch();
}

bool TvxrWSServer_Indy_Base::DoBatchSends(std::vector<std::shared_ptr<net::IOHandler>>& aPending,
                                          size_t aDeliveries, size_t aBytes) noexcept
{
  // Only texts queued on the main thread inside a batch are held back; binaries and pings arrive
  // with aBytes of 0. False tells the caller to send the handlers itself.
  if (BatchDepth_ == 0 || aBytes == 0 || !rtl::MainThread::IsCurrent()) return false;
  try {
    if (BatchedSends_.empty()) {
      // Swapping into an empty batch avoids copying; aPending is left empty either way, so the
      // caller has nothing left to send.
      BatchedSends_.swap(aPending);
    } else {
      BatchedSends_.insert(BatchedSends_.end(), std::make_move_iterator(aPending.begin()),
                           std::make_move_iterator(aPending.end()));
      aPending.clear();
    }
  } catch (...) {
    // If growing the batch fails, the caller sends its own handlers as usual.
    return false;
  }
  BatchedDeliveries_ += aDeliveries;
  BatchedBytes_ += aBytes;
  ++BatchedTexts_;
  // A batch is sent early once it holds enough deliveries over enough texts, or enough bytes,
  // whichever comes first.
  if ((BatchedDeliveries_ >= MaxBatchedDeliveries && BatchedTexts_ >= MinBatchedTexts) ||
      BatchedBytes_ >= MaxBatchedBytes) {
    DoSendBatch();
  }
  return true;
}

void TvxrWSServer_Indy_Base::DoSendBatch() noexcept
{
  // The counters restart even when nothing is queued.
  BatchedDeliveries_ = 0;
  BatchedTexts_ = 0;
  BatchedBytes_ = 0;
  if (BatchedSends_.empty()) return;
  std::vector<std::shared_ptr<net::IOHandler>> handlers;
  // The batch is moved out first, so BatchedSends_ is empty before any sending starts.
  handlers.swap(BatchedSends_);
  try {
    GetSendPool().Send(std::move(handlers));
  } catch (...) {
    // No pool thread to be had: each connection's own thread sends its queue.
    for (const std::shared_ptr<net::IOHandler>& handler : handlers) handler->FlushQueued();
  }
}

net::SendPool& TvxrWSServer_Indy_Base::GetSendPool()
{
  std::lock_guard lock(SendPoolLock_);
  // The pool is made once, on first use, under SendPoolLock_.
  if (!SendPool_) {
    constexpr unsigned MaxSenders = 4;
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0; the clamp turns that into one thread and caps a 16-core
    // machine at 4.
    SendPool_ =
        std::make_unique<net::SendPool>(static_cast<int>(std::clamp(cores, 1u, MaxSenders)));
  }
  return *SendPool_;
}

// ---------------------------------------------------------------------------------------------
// Heart-beat

void TvxrWSServer_Indy_Base::OnHeartBeatEvent(TvxrTimer*)
{
  // Nothing is pinged while the server is being destroyed.
  if (IsDestroying()) return;
  DoPingAll({});
  // The time-out check is started only when Timeout is at least one second.
  if (GetHeartBeat().Timeout >= 1) DoStartHeartBeatTimeout();
}

void TvxrWSServer_Indy_Base::OnHeartBeatExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoNotifyException(e.Message, &e);
}

void TvxrWSServer_Indy_Base::OnHeartBeatTimeoutEvent(TvxrTimer*)
{
  if (IsDestroying()) return;
  const TvxrWSHeartBeat_Options& options = GetHeartBeat();
  // Timeout and Interval are counted in seconds, the unit SecondsBetween returns.
  const int64_t timeout = options.Timeout;
  const int64_t interval = options.Interval;
  const int64_t now = UnixNowMs();
  net::TcpServer::ContextList& list = LockList();
  try {
    for (const net::TcpServer::ContextPtr& context : list) {
      const ServerConnectionPtr connection = ConnectionOf(*context);
      // Connections whose heart-beat an OnBeforeHeartBeat handler took over are left to that
      // handler.
      if (!connection || connection->CustomHeartBeat) continue;
      const TwsTransport transport = connection->GetTransport();
      // Only the four framings listed here are checked; other transports are skipped.
      if (transport != trpRFC6455 && transport != trpHixie76 && transport != trpFlash &&
          transport != trpRFC8441) {
        continue;
      }
      const int64_t lastPing = connection->LastPing;
      // A pong within Timeout seconds of the last ping counts as answered, and FirstPing is reset
      // to 0.
      if (SecondsBetween(connection->LastPong, lastPing) < timeout) {
        connection->FirstPing = 0;
        continue;
      }
      bool timedOut = false;
      // When pings are at least Timeout apart, the last ping is measured: with Interval 30 and
      // Timeout 10, a connection times out 10 seconds after an unanswered ping.
      if (interval >= timeout) {
        timedOut = SecondsBetween(now, lastPing) >= timeout;
      }
      // When pings come more often, FirstPing is measured instead: with Interval 5 and Timeout 20,
      // it times out 20 seconds after FirstPing. With equal values both tests apply.
      if (!timedOut && timeout >= interval) {
        timedOut = SecondsBetween(now, connection->FirstPing) >= timeout;
      }
      if (timedOut) DoException(connection, texts::HeartBeatTimeoutExceeded, nullptr);
    }
  } catch (...) {
    // The list is unlocked before the exception goes on.
    UnLockList();
    throw;
  }
  UnLockList();
}

void TvxrWSServer_Indy_Base::OnHeartBeatTimeoutExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoNotifyException(e.Message, &e);
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void TvxrWSServer_Indy_Base::OnWatchDogEvent(TvxrTimer* sender)
{
  if (IsDestroying()) return;
  auto check = [this] {
    // Asked again because a queued check may run after destruction has begun.
    if (IsDestroying()) return;
    try {
      // A stopped server is started through a server thread, so the check does not wait for it; a
      // running one is probed only when the monitor is enabled.
      if (!GetActive()) {
        Start();
      } else if (WatchDog.Monitor.Enabled) {
        DoWatchDogMonitor();
      }
    } catch (const Exception& e) {
      DoNotifyException(e.Message, &e);
    }
  };
  // With neNoSync the check runs on the timer's thread; otherwise it is queued to the main thread.
  if (GetNotifyEvents() == neNoSync) {
    check();
  } else {
    QueueToMainThread(check, Owner());
  }
  // The base component's watchdog handling runs in every case, after the check has run or been
  // queued.
  TvxrWSComponent::OnWatchDogEvent(sender);
}

void TvxrWSServer_Indy_Base::OnWatchDogExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoNotifyException(e.Message, &e);
}

void TvxrWSServer_Indy_Base::DoWatchDogMonitor()
{
  const std::string secret = GetWatchDogMonitorSecret();
  // With no secret the server is not started or has shut down, so there is nothing to probe.
  if (secret.empty()) return;
  std::string host;
  uint16_t port = static_cast<uint16_t>(GetPort());
  net::IPVersion version = net::IPVersion::IPv4;
  const std::vector<net::SocketBinding> bound = GetTCPServer().ListeningBindings();
  // The first listening binding gives the address to probe; with none, the configured port is used
  // with an empty host, which becomes the loopback address below.
  if (!bound.empty()) {
    host = bound.front().IP;
    port = bound.front().Port;
    version = bound.front().Version;
  }
  // A wildcard address is reached through the loopback address of its family.
  if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
    version = net::IPVersion::IPv4;
  } else if (host == "::" || host == "0:0:0:0:0:0:0:0") {
    host = "::1";
  }
  // With TLS and a TLS port set, the probe goes to that port.
  if (GetSSL() && SSLOptions.Port > 0) port = static_cast<uint16_t>(SSLOptions.Port);
  bool answered = false;
  try {
    // The secret is the request path; Monitor.Timeout is in seconds, so 5 gives 5000 ms.
    answered = DoWatchDogMonitorConnect(host, port, version, "/" + secret,
                                        WatchDog.Monitor.Timeout * 1000);
  } catch (const Exception&) {
    answered = false;
  }
  // A refused probe, or one that threw, restarts the server unless it is being destroyed.
  if (!answered && !IsDestroying()) ReStart();
}

bool TvxrWSServer_Indy_Base::DoWatchDogMonitorConnect(const std::string& aHost, uint16_t aPort,
                                                      net::IPVersion aVersion,
                                                      const std::string& aPath, int32_t aTimeoutMs)
{
  // A time-out of zero or less becomes 1 ms. The deadline is set before connecting, so the wait
  // below gets only what the connect left over.
  const int32_t timeout = aTimeoutMs > 0 ? aTimeoutMs : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  net::TcpClient client;
  if (GetSSL()) {
    // Over TLS as the server speaks it; the server checks itself, not its certificate.
    TvxrSocketTLS_Options tls;
    tls.Version = SSLOptions.Version;
    tls.OpenSSL_Options.APIVersion = SSLOptions.OpenSSL_Options.APIVersion;
    TvxrOpenSSLClientSettings settings;
    // The settings are given as functions that return the captured host and time-out.
    settings.Host = [aHost] { return aHost; };
    settings.ReadTimeout = [timeout] { return timeout; };
    client.CreateHandler = MakeOpenSSLClientHandler(tls, std::move(settings));
  }
  client.Host = aHost;
  client.Port = aPort;
  client.Version = aVersion;
  client.ConnectTimeoutMs = timeout;
  client.NoDelay = true;
  client.SendTimeoutMs = timeout;
  client.Connect();
  const std::shared_ptr<net::IOHandler> io = client.Handler();
  const std::string key = TvxrWSHandshake::NewWebSocketKey();
  // IPv6 addresses are bracketed in the Host header, as in "[::1]:8080".
  const std::string hostHeader = aVersion == net::IPVersion::IPv6 ? "[" + aHost + "]" : aHost;
  io->Write("GET " + aPath + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(aPort) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string reply;
  bool ended = false;
  // Polls without blocking, and stops polling once the peer has closed. PeekInput reads without
  // taking, so each call sees everything received so far; it is done at the end of the headers or
  // when the connection closed.
  const auto replied = [&] {
    if (!ended) {
      const net::IOHandler::WaitResult result = io->WaitForData(0);
      ended = result == net::IOHandler::WaitResult::PeerClosed ||
              result == net::IOHandler::WaitResult::Closed;
    }
    const TBytes bytes = io->PeekInput();
    reply.assign(bytes.begin(), bytes.end());
    return ended || reply.find("\r\n\r\n") != std::string::npos;
  };
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
  // WaitServing keeps serving the main thread while it waits; a deadline already passed gives 0.
  rtl::MainThread::WaitServing(replied, left > 0 ? left : 0);
  const size_t end = reply.find("\r\n\r\n");
  // Answered means complete headers, a 101 status line, and the Sec-WebSocket-Accept value that
  // belongs to the key, searched only within the headers up to the last header's line end.
  const bool answered =
      end != std::string::npos && reply.rfind("HTTP/1.1 101 ", 0) == 0 &&
      rtl::PosText("Sec-WebSocket-Accept: " + TvxrWSHandshake::GetWebSocketAccept(key) + "\r\n",
                   reply.substr(0, end + 2)) != std::string::npos;
  if (answered) {
    // A masked close frame with code 1000.
    uint8_t frame[8] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    // A client's frame is masked: four random mask bytes, and the two payload bytes XORed with the
    // first two of them.
    rtl::FillRandom(frame + 2, 4);
    frame[6] ^= frame[2];
    frame[7] ^= frame[3];
    try {
      io->Write(TBytes(frame, frame + sizeof frame));
    } catch (const net::NetError&) {
    }
  }
  client.Disconnect();
  return answered;
}

// ---------------------------------------------------------------------------------------------
// Activation

void TvxrWSServer_Indy_Base::DoEnterActivation()
{
  TvxrCriticalSection& lock = GetLock();
  // On the main thread the lock is tried repeatedly while WaitServing keeps serving the main
  // thread, so queued main-thread work still runs; other threads block. Either way the lock is
  // held on return and the caller must release it.
  if (rtl::MainThread::IsCurrent()) {
    rtl::MainThread::WaitServing([&] { return lock.TryAcquire(); });
  } else {
    lock.Acquire();
  }
}

void TvxrWSServer_Indy_Base::SetActive(bool value)
{
  // While loading or designing, only the wanted state is stored.
  if (IsLoading() || IsDesigning()) {
    StoredActive_ = value;
    return;
  }
  // Nothing is started while destroying, but stopping still goes ahead.
  if (value && IsDestroying()) return;
  DoEnterActivation();
  // Adopts the lock taken by DoEnterActivation, so it is released on every exit.
  rtl::LockGuard lock(GetLock(), std::adopt_lock);
  net::TcpServer& listener = GetTCPServer();
  // Activating an active server does nothing, so the settings are not applied again.
  if (value && listener.Active()) return;
  if (value) DoApplyActivationSettings();
  // Reached with the listener active only when deactivating.
  if (listener.Active()) {
    // Connections accepted until the listener stops are closed: they would not get a goodbye.
    GoingAway_ = true;
    DisconnectAll();
  } else {
    // The timers are taken out under TimerLock_ and freed after it is released.
    std::unique_ptr<TvxrTimer> timers[2];
    {
      std::lock_guard timerLock(TimerLock_);
      timers[0] = std::move(HeartBeatTimer_);
      timers[1] = std::move(HeartBeatTimeoutTimer_);
    }
    for (auto& timer : timers) FreeTimer(timer);
    DoStopConnectionsFree();
  }
  // Applied on every call, before the listener's state changes.
  listener.NoDelay = !UseNagle;
  if (value) {
    // The monitor connection's secret exists before anyone can connect.
    SetWatchDogMonitorSecret(NewGuidHex());
    try {
      DoSetListenerActive(true);
    } catch (...) {
      // A failed start leaves no secret behind.
      SetWatchDogMonitorSecret({});
      throw;
    }
  } else if (listener.Active()) {
    try {
      DoSetListenerActive(false);
    } catch (...) {
      // A failed stop clears GoingAway_ again before the exception goes on.
      GoingAway_ = false;
      throw;
    }
  }
  GoingAway_ = false;
  // Everything below follows the listener's real state, not the requested value.
  if (listener.Active()) {
    DoStartHeartBeat();
    DoStartConnectionsFree();
    WatchDogEnabled = WatchDog.Enabled;
    if (WatchDogEnabled) DoStartWatchDog();
  } else {
    WatchDogEnabled = false;
    DoStopWatchDog();
    DoStopConnectionsFree();
    DoStopHeartBeatTimeout();
    DoStopHeartBeat();
  }
  // StoredActive_ records the state actually reached.
  StoredActive_ = listener.Active();
}

void TvxrWSServer_Indy_Base::DoApplyActivationSettings()
{
  net::TcpServer& listener = GetTCPServer();
  // Without a thread pool, or with a negative PoolSize, the listener gets 0.
  listener.ThreadPoolSize = GetThreadPool() ? std::max(0, ThreadPoolOptions.PoolSize) : 0;
  // The TLS context is built anew from the files before the first connection.
  if (const auto handler = GetSSL() ? GetHandlerSSL() : nullptr) {
    TIdSSLOptions& ssl = handler->SSLOptions();
    ssl.CertFile = SSLOptions.CertFile;
    ssl.KeyFile = SSLOptions.KeyFile;
    ssl.RootCertFile = SSLOptions.RootCertFile;
    // A server that takes part in ALPN (HTTP/2 on, or the application's choice) also speaks
    // HTTP/1.1; a client that offers neither is refused.
    rtl::StringList& alpn = handler->ALPNProtocols();
    // With neither HTTP/2 nor OnSSLALPNSelect, no ALPN protocol is offered.
    alpn.Clear();
    if (HTTP2Options.Enabled || OnSSLALPNSelect) alpn.Add("http/1.1");
    // Shutdown and Init rebuild the context, so changed certificate files take effect.
    handler->Shutdown();
    handler->Init();
    // OpenSSL 1.0 picks a curve for ECDHE only when asked to (before the first connection).
    if (SSLOptions.OpenSSL_Options.ECDHE && OpenSSLLoadedAPIVersion() == OpenSSLAPI_1_0) {
      SSL_CTX_set_ecdh_auto(handler->SSLContext()->Context(), true);
    }
  }
  // A TLS handshake has the time of the opening handshake (the read time-out is a poll).
  DoGetListener().TLSHandshakeTimeOut = Options.HandshakeTimeOut;
  // Other I/O handler types run without a server I/O handler.
  if (IOHandlerOptions.IOHandlerType != iohIOCP) {
    listener.ServerIO = nullptr;
    return;
  }
  // TLS connections run on the engine through the TLS server handler's context and events.
  const std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> tls = GetSSL() ? GetHandlerSSL() : nullptr;
  auto io = std::dynamic_pointer_cast<TvxrIdServerIOHandlerIOCP>(listener.ServerIO);
  const auto tlsIO = std::dynamic_pointer_cast<TvxrIdServerIOHandlerIOCPOpenSSL>(io);
  // The handler is replaced when it is missing, when TLS is wanted and it is not the TLS kind or
  // uses another SSL handler, or when TLS is off and it is the TLS kind. A kept handler keeps its
  // thread and time-out settings.
  if (!io || (tls ? !tlsIO || tlsIO->SSLHandler() != tls : tlsIO != nullptr)) {
    if (tls) {
      io = std::make_shared<TvxrIdServerIOHandlerIOCPOpenSSL>(tls);
    } else {
      io = std::make_shared<TvxrIdServerIOHandlerIOCP>();
    }
    io->IOCPThreads = IOHandlerOptions.IOCP.IOCPThreads;
    io->WorkOpThreads = IOHandlerOptions.IOCP.WorkOpThreads;
    io->TimeOut = IOHandlerOptions.IOCP.TimeOut;
    listener.ServerIO = io;
  }
  // The IOCP scheduler is set only when missing.
  if (!std::dynamic_pointer_cast<TvxrIdSchedulerOfIOCP>(io->GetScheduler())) {
    io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  }
}

void TvxrWSServer_Indy_Base::DoSetListenerActive(bool value)
{
  DoGetListener().SetActive(value);
}

std::string TvxrWSServer_Indy_Base::GetWatchDogMonitorSecret() const
{
  // The watchdog may read the secret on the timer's thread, so it is copied out under SecretLock_.
  std::lock_guard lock(SecretLock_);
  return WatchDogMonitorSecret_;
}

void TvxrWSServer_Indy_Base::SetWatchDogMonitorSecret(const std::string& value)
{
  std::lock_guard lock(SecretLock_);
  WatchDogMonitorSecret_ = value;
}

void TvxrWSServer_Indy_Base::OnServerStartupEvent()
{
  {
    // Checked and set under one lock, so a secret already made by SetActive is not replaced.
    std::lock_guard lock(SecretLock_);
    if (WatchDogMonitorSecret_.empty()) WatchDogMonitorSecret_ = NewGuidHex();
  }
  if (OnStartup) OnStartup(this);
  // The load balancer link starts after OnStartup has run.
  if (LoadBalancer.Enabled) {
    if (const auto link = GetClientLoadBalancer()) link->SetActive(true);
  }
}

void TvxrWSServer_Indy_Base::OnServerShutdownEvent()
{
  // The secret is cleared first, so watchdog probes stop before the application's OnShutdown runs.
  SetWatchDogMonitorSecret({});
  if (LoadBalancer.Enabled) {
    // GetLoadBalancerIfMade gives only a link that already exists.
    if (const auto link = GetLoadBalancerIfMade()) link->SetActive(false);
  }
  if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------------------------------------
// Server threads

TServerThread::TServerThread(TvxrWSServer_Indy_Base* aServer, std::string aMethod)
    : rtl::Thread("server " + aMethod), Server(aServer), Method(std::move(aMethod))
{}

TServerThread::~TServerThread()
{
  Shutdown();
}

void TServerThread::Execute()
{
  // Runs the method named by Method; a null server makes the thread end at once.
  if (Server != nullptr) Server->DoServerThreadRun(*this);
}

void TvxrWSServer_Indy_Base::Start()
{
  // Returns once the thread has started, possibly before the server is active.
  DoServerThread("start");
}

void TvxrWSServer_Indy_Base::Stop()
{
  DoServerThread("stop");
}

// Runs as one thread that calls Stop and then Start.
void TvxrWSServer_Indy_Base::ReStart()
{
  DoServerThread("restart");
}

void TvxrWSServer_Indy_Base::DoServerThread(const std::string& aMethod)
{
  if (IsDestroying()) return;
  // Finished threads are taken out of the list, and running ones stay.
  std::vector<std::unique_ptr<TServerThread>> finished;
  std::lock_guard lock(ServerThreadsLock_);
  for (auto it = ServerThreads_.begin(); it != ServerThreads_.end();) {
    if ((*it)->Finished()) {
      finished.push_back(std::move(*it));
      it = ServerThreads_.erase(it);
    } else {
      ++it;
    }
  }
  // Finished threads are joined at once (they only leave their last steps).
  for (auto& thread : finished) thread->WaitFor();
  // The new thread starts while ServerThreadsLock_ is held, and it is listed before the lock is
  // released.
  auto thread = std::make_unique<TServerThread>(this, aMethod);
  thread->Start();
  ServerThreads_.push_back(std::move(thread));
}

void TvxrWSServer_Indy_Base::DoJoinServerThreads()
{
  // A running restart may add a thread while the others are joined: repeat until none is left.
  for (;;) {
    std::list<std::unique_ptr<TServerThread>> threads;
    {
      std::lock_guard lock(ServerThreadsLock_);
      // Swapped out under the lock and shut down outside it, so a restart thread calling Start can
      // still take the lock.
      threads.swap(ServerThreads_);
    }
    if (threads.empty()) return;
    for (auto& thread : threads) thread->Shutdown();
  }
}

void TvxrWSServer_Indy_Base::DoServerThreadRun(TServerThread& aThread)
{
  if (IsDestroying()) return;
  // Any exception from the method is reported through DoNotifyException.
  rtl::Guarded(
      [&] {
        if (aThread.Method == "start") {
          SetActive(true);
        } else if (aThread.Method == "stop") {
          SetActive(false);
        } else if (aThread.Method == "restart") {
          // Stop runs on yet another thread. This one polls every millisecond until the server is
          // inactive, and gives up with a notification after ReStartTimeOut ms.
          if (GetActive()) Stop();
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(ReStartTimeOut.load());
          while (GetActive()) {
            // A server being destroyed, or a terminated thread, ends the restart without starting.
            if (IsDestroying() || aThread.Terminated()) return;
            if (std::chrono::steady_clock::now() >= deadline) {
              DoNotifyException(texts::ReStartGaveUp, nullptr);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Start also runs on a thread of its own, and is skipped while destroying.
          if (!IsDestroying()) Start();
        }
      },
      [&](const Exception& e) { DoNotifyException(e.Message, &e); });
}

}  // namespace ferrowire
