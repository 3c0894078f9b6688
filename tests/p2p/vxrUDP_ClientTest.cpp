// The UDP client component on loopback with real sockets: reading, sending to the default peer
// and to any address, queued events that keep their own sender, commands mode, exceptions,
// retransmissions, the read thread's lock and its end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrUDP_Client.h"
#include "platform/net/UdpSocket.h"
#include "platform/rtl/MainThread.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using namespace std::chrono_literals;

constexpr int WaitMs = 10000;

struct Datagram {
  std::string Data;
  std::string IP;
  int32_t Port = 0;
  bool OnMainThread = false;
  TvxrUDPSocket* Socket = nullptr;
};

// What a component's handlers saw, from any thread.
class Inbox {
 public:
  void Add(Datagram d)
  {
    std::lock_guard lock(M_);
    Items_.push_back(std::move(d));
    Changed_.notify_all();
  }
  void AddException(std::string text)
  {
    std::lock_guard lock(M_);
    Exceptions_.push_back(std::move(text));
    Changed_.notify_all();
  }
  bool WaitCount(size_t n)
  {
    std::unique_lock lock(M_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return Items_.size() >= n; });
  }
  bool WaitExceptions(size_t n)
  {
    std::unique_lock lock(M_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return Exceptions_.size() >= n; });
  }
  std::vector<Datagram> Items()
  {
    std::lock_guard lock(M_);
    return Items_;
  }
  std::vector<std::string> Exceptions()
  {
    std::lock_guard lock(M_);
    return Exceptions_;
  }
  size_t Count()
  {
    std::lock_guard lock(M_);
    return Items_.size();
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  std::vector<Datagram> Items_;
  std::vector<std::string> Exceptions_;
};

void Bind(TvxrUDPCLient_Base& client, Inbox& inbox)
{
  client.OnUDPRead = [&inbox](TvxrUDPComponent*, TvxrUDPSocket* socket, const TBytes& bytes) {
    inbox.Add({StringOf(bytes), socket->GetIP(), socket->GetPort(), rtl::MainThread::IsCurrent(),
               socket});
  };
  client.OnUDPException = [&inbox](TvxrUDPComponent*, TvxrUDPSocket*, const Exception& e) {
    inbox.AddException(e.Message);
  };
}

// The client's bound local port (opening its socket now if the read thread has not yet).
uint16_t PortOf(TvxrUDPCLient_Base& client)
{
  client.GetIdUDPClient().Binding().Open();
  return static_cast<uint16_t>(client.GetUDPSocket()->GetLocalPort());
}

// A plain socket on a loopback address, for senders and receivers outside the component.
struct RawPeer {
  explicit RawPeer(const std::string& ip = "127.0.0.1")
  {
    Socket.SetBinding(ip, 0);
    Socket.Open();
  }
  uint16_t Port() const { return Socket.LocalAddress().Port(); }
  void SendTo(uint16_t port, const std::string& text)
  {
    Socket.SendTo(*net::SocketAddress::FromLiteral("127.0.0.1", port),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The next datagram ("" after a generous wait).
  std::string Receive(net::SocketAddress* from = nullptr)
  {
    uint8_t buffer[2048];
    net::SocketAddress sender;
    const size_t n = Socket.ReceiveFrom(buffer, sizeof buffer, WaitMs, sender);
    if (from) *from = sender;
    return std::string(reinterpret_cast<const char*>(buffer), n);
  }
  net::UdpSocket Socket;
};

TEST(UDPClientTest, TwoClientsTalkOnLoopback)
{
  Inbox inboxA;
  Inbox inboxB;
  TvxrUDPCLient_Base a;
  TvxrUDPCLient_Base b;
  a.SetNotifyEvents(neNoSync);
  b.SetNotifyEvents(neNoSync);
  Bind(a, inboxA);
  Bind(b, inboxB);
  // b answers every datagram to its sender through the socket object of the event.
  b.OnUDPRead = [&inboxB](TvxrUDPComponent*, TvxrUDPSocket* socket, const TBytes& bytes) {
    inboxB.Add({StringOf(bytes), socket->GetIP(), socket->GetPort(), false, socket});
    socket->WriteData(socket->GetIP(), socket->GetPort(), "re:" + StringOf(bytes));
  };
  const uint16_t portA = PortOf(a);
  const uint16_t portB = PortOf(b);
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);

  a.WriteData("127.0.0.1", portB, TBytes{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(inboxA.WaitCount(1));
  std::vector<Datagram> atB = inboxB.Items();
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].Data, "ping");
  EXPECT_EQ(atB[0].IP, "127.0.0.1");
  EXPECT_EQ(atB[0].Port, portA);
  EXPECT_EQ(atB[0].Socket, b.GetUDPSocket().get());  // neNoSync: the client's own socket
  std::vector<Datagram> atA = inboxA.Items();
  EXPECT_EQ(atA[0].Data, "re:ping");
  EXPECT_EQ(atA[0].Port, portB);
  EXPECT_FALSE(atA[0].OnMainThread);

  // The default peer, with text as UTF-8 and with bytes.
  a.SetHost("127.0.0.1");
  a.SetPort(portB);
  a.WriteData(std::string("h\xC3\xA9llo"));
  a.WriteData(TBytes{1, 2, 3});
  a.WriteData("127.0.0.1", portB, std::string("\xE2\x82\xAC"));
  ASSERT_TRUE(inboxB.WaitCount(4));
  atB = inboxB.Items();
  EXPECT_EQ(atB[1].Data, "h\xC3\xA9llo");
  EXPECT_EQ(atB[2].Data, std::string("\x01\x02\x03"));
  EXPECT_EQ(atB[3].Data, "\xE2\x82\xAC");
  EXPECT_TRUE(inboxA.Exceptions().empty());
  EXPECT_TRUE(inboxB.Exceptions().empty());
}

TEST(UDPClientTest, DefaultsAndSocketIdentity)
{
  TvxrUDPCLient_Base client;
  EXPECT_EQ(client.GetHost(), "127.0.0.1");
  EXPECT_EQ(client.GetPort(), 80);
  EXPECT_EQ(client.GetIPVersion(), ipV4);
  EXPECT_FALSE(client.GetRetransmissionOptions().Enabled);
  EXPECT_EQ(client.GetRetransmissionOptions().MaxRetries, 7);
  EXPECT_EQ(client.GetRetransmissionOptions().RTO, 500);
  EXPECT_EQ(client.Proxy.ProxyType, pxySocks5);
  const auto socket = client.GetUDPSocket();
  EXPECT_EQ(socket->GetGuid(), Base64EncodeText("127.0.0.1:80", false));
  EXPECT_EQ(socket->GetTransport(), trpUDP);
  client.SetPort(3478);
  EXPECT_EQ(client.GetUDPSocket()->GetGuid(), Base64EncodeText("127.0.0.1:3478", false));
}

class UDPClientMainThreadTest : public testing::MainThreadTest {};

// Queued events carry the sender by value: all datagrams are read before the first is
// delivered, and each event still shows its own sender.
TEST_F(UDPClientMainThreadTest, QueuedReadEventsKeepTheirOwnSender)
{
  Inbox inbox;
  TvxrUDPCLient_Base client;
  client.SetNotifyEvents(neAsynchronous);
  Bind(client, inbox);
  const uint16_t port = PortOf(client);

  std::vector<std::unique_ptr<RawPeer>> senders;
  for (int i = 2; i <= 5; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i);
    senders.push_back(std::make_unique<RawPeer>(ip));
    senders.back()->SendTo(port, ip);
  }
  // Every datagram has been read and queued once four drains wait for the main thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  while (rtl::MainThread::PendingCount() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(rtl::MainThread::PendingCount(), 4);
  EXPECT_EQ(inbox.Count(), 0u);
  EXPECT_EQ(client.GetUDPSocket()->GetIP(), "127.0.0.5");  // the own socket moved on

  ASSERT_TRUE(PumpUntil([&] { return inbox.Count() == 4; }, WaitMs));
  const std::vector<Datagram> got = inbox.Items();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].Data);
    EXPECT_EQ(got[i].IP, got[i].Data);
    EXPECT_EQ(got[i].Port, senders[i]->Port());
    EXPECT_TRUE(got[i].OnMainThread);
    EXPECT_NE(got[i].Socket, client.GetUDPSocket().get());
  }
}

TEST_F(UDPClientMainThreadTest, DestroyingDropsQueuedEvents)
{
  Inbox inbox;
  RawPeer sender;
  {
    TvxrUDPCLient_Base client;
    client.SetNotifyEvents(neAsynchronous);
    Bind(client, inbox);
    sender.SendTo(PortOf(client), "late");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (rtl::MainThread::PendingCount() < 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(rtl::MainThread::PendingCount(), 1);
  }
  rtl::MainThread::ProcessPending();
  EXPECT_EQ(inbox.Count(), 0u);
}

TEST(UDPClientTest, CommandsModeSendsQueuedBytesInOrderFromTheReadThread)
{
  RawPeer receiver;
  TvxrUDPCLient_Base client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(receiver.Port());
  client.SetUDPMode(udpmCommands);
  client.AddCommand(vxrUDP_Client::tcmActive);
  client.AddBytes(BytesOf("one"));
  client.AddBytes(BytesOf("two"));
  client.AddBytes(BytesOf("three"));
  EXPECT_EQ(receiver.Receive(), "one");
  EXPECT_EQ(receiver.Receive(), "two");
  EXPECT_EQ(receiver.Receive(), "three");
}

TEST(UDPClientTest, FailuresBecomeExceptionEvents)
{
  struct Case {
    const char* Name;
    std::function<void(TvxrUDPCLient_Base&)> Write;
    const char* Contains;
  };
  const std::vector<Case> cases = {
      {"IPv6 destination from an IPv4 client",
       [](TvxrUDPCLient_Base& c) { c.WriteData("::1", 9, TBytes{1}); }, "sendto"},
      {"unknown host name",
       [](TvxrUDPCLient_Base& c) { c.WriteData("no-such-host.invalid", 9, std::string("x")); },
       "no-such-host.invalid"},
      {"default peer port out of range",
       [](TvxrUDPCLient_Base& c) {
         c.SetPort(70000);
         c.WriteData(TBytes{1});
       },
       "70000"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Inbox inbox;
    TvxrUDPCLient_Base client;
    client.SetNotifyEvents(neNoSync);
    Bind(client, inbox);
    test.Write(client);  // never raises
    ASSERT_TRUE(inbox.WaitExceptions(1));
    EXPECT_NE(inbox.Exceptions()[0].find(test.Contains), std::string::npos)
        << inbox.Exceptions()[0];
  }
  // Without a handler the failure is dropped.
  TvxrUDPCLient_Base quiet;
  quiet.WriteData("::1", 9, TBytes{1});
}

TEST(UDPClientTest, RaisingReadHandlerIsReportedAndReadingGoesOn)
{
  Inbox inbox;
  TvxrUDPCLient_Base client;
  client.SetNotifyEvents(neNoSync);
  Bind(client, inbox);
  client.OnUDPRead = [&inbox](TvxrUDPComponent*, TvxrUDPSocket* socket, const TBytes& bytes) {
    if (StringOf(bytes) == "bad") throw Exception("handler failed");
    inbox.Add({StringOf(bytes), socket->GetIP(), socket->GetPort(), false, socket});
  };
  RawPeer sender;
  const uint16_t port = PortOf(client);
  sender.SendTo(port, "bad");
  sender.SendTo(port, "good");
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.Items()[0].Data, "good");
  EXPECT_EQ(inbox.Exceptions(), std::vector<std::string>{"handler failed"});
}

// The client's lock is what a component takes to change the read handlers while none runs: the
// read thread holds it for a receive and its read event, never while it only waits for data.
TEST(UDPClientTest, ReadThreadHoldsTheClientLockForDeliveriesNotForItsWait)
{
  Inbox inbox;
  TvxrUDPCLient_Base client;
  client.SetNotifyEvents(neNoSync);
  Bind(client, inbox);
  RawPeer sender;
  const uint16_t port = PortOf(client);
  sender.SendTo(port, "one");
  ASSERT_TRUE(inbox.WaitCount(1));  // the read thread is in its passes

  // Idle: once that delivery has ended, every try finds the lock free (a wait under the lock
  // would hold it nearly always).
  TvxrCriticalSection& lock = client.GetIdUDPClient().CS;
  lock.Acquire();
  lock.Release();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(lock.TryAcquire()) << "try " << i;
    lock.Release();
    std::this_thread::sleep_for(1ms);
  }

  // Held: a datagram that comes meanwhile is delivered only once it is released.
  lock.Acquire();
  sender.SendTo(port, "two");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(inbox.Count(), 1u);
  lock.Release();
  ASSERT_TRUE(inbox.WaitCount(2));
  EXPECT_EQ(inbox.Items()[1].Data, "two");
}

TEST(UDPClientTest, RetransmitsRegisteredDatagramsUntilTheTimeOut)
{
  RawPeer peer;
  RawPeer defaultPeer;
  TvxrUDPCLient_Base client;
  client.SetHost("127.0.0.1");
  client.SetPort(defaultPeer.Port());
  TvxrUDPRetransmissionClient_Options options;
  options.Enabled = true;
  options.RTO = 20;
  client.SetRetransmissionOptions(options);
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> timeouts;
  client.OnRetransmissionTimeout = [&](void* sender, const TBytes& bytes, const std::string& ip,
                                       uint16_t port) {
    EXPECT_EQ(sender, &client);
    std::lock_guard lock(m);
    timeouts.push_back(StringOf(bytes) + "@" + ip + ":" + std::to_string(port));
    changed.notify_all();
  };

  TvxrUDPRetransmissions* engine = client.GetRetransmissions();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->GetEnabled());
  auto item = std::make_shared<TvxrUDPRetransmissionItem>();
  item->ID = "direct";
  item->Bytes = BytesOf("direct");
  item->IPAddress = "127.0.0.1";
  item->Port = peer.Port();
  item->MaxRetries = 3;
  engine->AddItem(item);
  auto viaDefault = std::make_shared<TvxrUDPRetransmissionItem>();
  viaDefault->ID = "default";
  viaDefault->Bytes = BytesOf("default");
  viaDefault->MaxRetries = 2;
  engine->AddItem(viaDefault);

  // Two resends to the item's address, one to the default peer, then the time-outs.
  net::SocketAddress from;
  EXPECT_EQ(peer.Receive(&from), "direct");
  EXPECT_EQ(from.Port(), PortOf(client));
  EXPECT_EQ(peer.Receive(), "direct");
  EXPECT_EQ(defaultPeer.Receive(), "default");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(WaitMs),
                                 [&] { return timeouts.size() == 2; }));
  }
  const std::string direct = "direct@127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_TRUE((timeouts == std::vector<std::string>{"default@:0", direct}) ||
              (timeouts == std::vector<std::string>{direct, "default@:0"}));
  EXPECT_EQ(engine->Count(), 0);
}

// The read thread stops and is joined however early or busy the client is when it goes.
TEST(UDPClientTest, ReadThreadStopsWhenDestroyedAtAnyMoment)
{
  for (int i = 0; i < 20; ++i) {
    TvxrUDPCLient_Base client;  // destroyed before or during its first passes
  }
  RawPeer flood;
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> target{0};
  std::thread sender([&] {
    while (!stop) {
      if (const uint16_t port = target.load()) flood.SendTo(port, "x");
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 10; ++i) {
    Inbox inbox;
    TvxrUDPCLient_Base client;
    client.SetNotifyEvents(neNoSync);
    Bind(client, inbox);
    target = PortOf(client);
    inbox.WaitCount(1);
  }  // destroyed while datagrams keep coming
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace ferrowire
