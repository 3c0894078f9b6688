// The UDP socket and the local address list on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/net/LocalAddresses.h"
#include "platform/net/NetErrors.h"
#include "platform/net/UdpSocket.h"

namespace ferrowire::net {
namespace {

// Builds the destination for socket as the literal ip with the port socket is bound to, so socket
// must already have a port, from Open or from a first use. The result of FromLiteral is
// dereferenced unchecked, so ip must be a valid address literal.
SocketAddress LoopbackOf(const UdpSocket& socket, const char* ip = "127.0.0.1")
{
  return *SocketAddress::FromLiteral(ip, socket.LocalAddress().Port());
}

// Receives one datagram within a generous wait.
std::string ReceiveText(UdpSocket& socket, SocketAddress& from)
{
  uint8_t buffer[2048];
  // ReceiveFrom returns the byte count and fills from with the sender; a wait that runs out gives
  // 0, which becomes an empty string here.
  const size_t n = socket.ReceiveFrom(buffer, sizeof buffer, 10000, from);
  return std::string(reinterpret_cast<const char*>(buffer), n);
}

TEST(UdpSocketTest, BindsOnFirstUseAndReportsEachSender)
{
  UdpSocket receiver;
  EXPECT_FALSE(receiver.IsOpen());
  EXPECT_TRUE(receiver.LocalAddress().IsEmpty());
  receiver.Open();
  // Open binds to a port chosen by the system, so the port read afterwards is nonzero.
  ASSERT_NE(receiver.LocalAddress().Port(), 0);

  // Two senders on different loopback addresses; neither was opened explicitly.
  UdpSocket a;
  UdpSocket b;
  b.SetBinding("127.0.0.3", 0);
  const std::string one = "one";
  const std::string two = "two";
  // SendTo on a socket that was never opened opens it first, as the IsOpen check below shows for
  // a.
  a.SendTo(LoopbackOf(receiver), reinterpret_cast<const uint8_t*>(one.data()), one.size());
  b.SendTo(LoopbackOf(receiver), reinterpret_cast<const uint8_t*>(two.data()), two.size());
  EXPECT_TRUE(a.IsOpen());

  SocketAddress from;
  // Both datagrams come over loopback and are expected in the order they were sent.
  EXPECT_EQ(ReceiveText(receiver, from), "one");
  EXPECT_EQ(from.IP(), "127.0.0.1");
  // A sender's port exists only after the open inside SendTo, so it is read after the sends.
  EXPECT_EQ(from.Port(), a.LocalAddress().Port());
  EXPECT_EQ(ReceiveText(receiver, from), "two");
  EXPECT_EQ(from.IP(), "127.0.0.3");
  EXPECT_EQ(from.Port(), b.LocalAddress().Port());
}

TEST(UdpSocketTest, ReceiveWaitRunsOutWithNothing)
{
  UdpSocket socket;
  uint8_t buffer[16];
  SocketAddress from;
  // A receive whose wait of 20 runs out returns 0 and leaves from empty.
  EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, 20, from), 0u);
  EXPECT_TRUE(from.IsEmpty());
}

// The wait alone takes nothing: the datagram it saw is still there for the receive, and a close
// ends a wait without limit.
TEST(UdpSocketTest, WaitReadableLeavesTheDatagramToTheReceive)
{
  UdpSocket receiver;
  // The first wait gives the receiver its port, which LoopbackOf below needs.
  EXPECT_FALSE(receiver.WaitReadable(20));
  UdpSocket sender;
  const std::string text = "seen";
  sender.SendTo(LoopbackOf(receiver), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(receiver.WaitReadable(10000));
  // A second wait that still reports true shows that the first took nothing from the queue.
  EXPECT_TRUE(receiver.WaitReadable(10000));
  SocketAddress from;
  EXPECT_EQ(ReceiveText(receiver, from), "seen");
  // Once the datagram is received, the queue is empty again.
  EXPECT_FALSE(receiver.WaitReadable(20));

  std::atomic<bool> waiting{false};
  bool readable = true;
  std::thread waiter([&] {
    // The flag is set just before the wait, so Close may land before or during WaitReadable; the
    // catch covers the first case and both leave readable false.
    waiting = true;
    try {
      readable = receiver.WaitReadable(-1);
    } catch (const ClosedSocket&) {
      readable = false;  // closed before the wait began
    }
  });
  while (!waiting) std::this_thread::yield();
  // Close from this thread must end the wait without limit (-1) in the other thread, or join would
  // never return.
  receiver.Close();
  waiter.join();
  EXPECT_FALSE(readable);
}

TEST(UdpSocketTest, LongDatagramIsCutToTheBuffer)
{
  UdpSocket receiver;
  receiver.Open();
  UdpSocket sender;
  const std::string text(100, 'x');
  sender.SendTo(LoopbackOf(receiver), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t buffer[10];
  SocketAddress from;
  // Only the buffer's 10 bytes come back; the other 90 bytes of the datagram are lost.
  EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, 10000, from), 10u);
}

TEST(UdpSocketTest, CloseEndsAWaitWithoutLimit)
{
  UdpSocket socket;
  socket.Open();
  std::atomic<bool> waiting{false};
  size_t received = 99;
  std::thread reader([&] {
    uint8_t buffer[16];
    SocketAddress from;
    waiting = true;
    try {
      received = socket.ReceiveFrom(buffer, sizeof buffer, -1, from);
    } catch (const ClosedSocket&) {
      received = 0;  // closed before the wait began
    }
  });
  while (!waiting) std::this_thread::yield();
  // Close must end the unlimited receive with 0; afterwards the socket stays closed, so Open and
  // SendTo raise ClosedSocket instead of reopening it.
  socket.Close();
  reader.join();
  EXPECT_EQ(received, 0u);
  EXPECT_THROW(socket.Open(), ClosedSocket);
  const uint8_t byte = 1;
  EXPECT_THROW(socket.SendTo(*SocketAddress::FromLiteral("127.0.0.1", 9), &byte, 1), ClosedSocket);
}

TEST(UdpSocketTest, IPv6SocketAlsoServesIPv4Peers)
{
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  UdpSocket v6(IPVersion::IPv6);
  v6.Open();
  UdpSocket v4;
  v4.Open();

  const std::string hello = "hello";
  v4.SendTo(LoopbackOf(v6), reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  SocketAddress from;
  EXPECT_EQ(ReceiveText(v6, from), "hello");
  // The sender is reported in plain IPv4 text, and that lets from be reused as the destination of
  // the reply below.
  EXPECT_EQ(from.IP(), "127.0.0.1");  // not the mapped form
  EXPECT_EQ(from.Port(), v4.LocalAddress().Port());

  // The answer goes back over the same socket to the IPv4 peer, and to an IPv6 one.
  v6.SendTo(from, reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  EXPECT_EQ(ReceiveText(v4, from), "hello");
  UdpSocket other(IPVersion::IPv6);
  other.Open();
  v6.SendTo(LoopbackOf(other, "::1"), reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  EXPECT_EQ(ReceiveText(other, from), "hello");
  EXPECT_EQ(from.IP(), "::1");
}

TEST(UdpSocketTest, IPv4SocketRefusesAnIPv6Destination)
{
  UdpSocket v4;
  const uint8_t byte = 1;
  try {
    // The IPv4 socket was never opened; sending to ::1 must raise SocketError with ErrorCode
    // EAFNOSUPPORT.
    v4.SendTo(*SocketAddress::FromLiteral("::1", 9), &byte, 1);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.ErrorCode, EAFNOSUPPORT);
  }
}

TEST(UdpSocketTest, ChangingTheFamilyReopens)
{
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  UdpSocket socket;
  socket.Open();
  // Changing the version of an open socket closes it; the next Open creates an IPv6 socket.
  socket.SetVersion(IPVersion::IPv6);
  EXPECT_FALSE(socket.IsOpen());
  socket.Open();
  EXPECT_EQ(socket.LocalAddress().Family(), AF_INET6);
}

TEST(LocalAddressesTest, SystemListHasLoopbackAndProviderReplacesIt)
{
  bool loopback = false;
  for (const LocalAddress& a : SystemLocalAddressList()) {
    EXPECT_FALSE(a.IP.empty());
    if (a.IP == "127.0.0.1") {
      loopback = true;
      EXPECT_TRUE(a.Loopback);
      EXPECT_EQ(a.Version, IPVersion::IPv4);
    }
  }
  EXPECT_TRUE(loopback);

  const LocalAddressProvider previous = SetLocalAddressProvider([] {
    return std::vector<LocalAddress>{{"192.0.2.10", IPVersion::IPv4, "test0", false},
                                     {"2001:db8::10", IPVersion::IPv6, "test0", false}};
  });
  const std::vector<LocalAddress> list = LocalAddressList();
  // The replaced provider is restored before any assertion, so a failing check cannot leave the
  // test provider in place; the list keeps the provider's order.
  SetLocalAddressProvider(previous);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].IP, "192.0.2.10");
  EXPECT_EQ(list[1].IP, "2001:db8::10");
  EXPECT_EQ(list[1].Version, IPVersion::IPv6);
}

}  // namespace
}  // namespace ferrowire::net
