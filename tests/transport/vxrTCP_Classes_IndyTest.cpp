/*
 * Tests the connection wrapper that binds to a link through SetTCPConnection. It checks that the
 * addresses and ports read from the socket are kept after the socket closes, and what an unbound
 * wrapper answers. It covers how byte and line writes, the write buffer and reads pass through the
 * handler, and how SendBytes and RecBytes count them. It also checks that DisconnectPeer runs
 * OnBeforeDisconnect first, then empties the input and unsent output and closes the handler,
 * whether the socket is still open or was already closed.
 */
#include "lib/transport/vxrTCP_Classes_Indy.h"

#include <gtest/gtest.h>

#include "platform/net/NetErrors.h"
#include "tests/net/NetTestSupport.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using testing::Bytes;
using testing::FakeLink;
using testing::MemoryIOHandler;

// Empty subclass so the tests create the wrapper type directly and reach its members as declared.
class Connection : public TvxrTCPConnection_Indy {};

TEST(TvxrTCPConnection_Indy, AnswersTheAddressesOfItsSocketAndKeepsThem)
{
  // IPv4 always runs; IPv6 joins only when the host supports it, so the same assertions cover both
  // address families.
  std::vector<net::IPVersion> versions = {net::IPVersion::IPv4};
  if (net::IPv6Available()) versions.push_back(net::IPVersion::IPv6);
  for (const net::IPVersion version : versions) {
    net::testing::HandlerPair pair = net::testing::MakePair(version);
    const bool v6 = version == net::IPVersion::IPv6;
    auto connection = std::make_shared<Connection>();
    connection->SetTCPConnection(std::make_shared<FakeLink>(pair.Client));
    EXPECT_TRUE(connection->GetActive());
    EXPECT_EQ(connection->GetIP(), v6 ? "::1" : "127.0.0.1");
    // The peer port is the server socket's local port and the local port is the client socket's,
    // so each getter is checked against a different socket.
    EXPECT_EQ(connection->GetPort(), pair.Server->LocalPort());
    EXPECT_EQ(connection->GetLocalPort(), pair.Client->LocalPort());
    EXPECT_EQ(connection->GetLocalIP(), v6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(connection->GetIPVersion(), v6 ? ipV6 : ipV4);
    // Closed: the cached answers stay.
    pair.Client->Close();
    // GetActive follows the live socket and turns false at once, while the IP and port getters
    // keep answering the values they read while it was open.
    EXPECT_FALSE(connection->GetActive());
    EXPECT_EQ(connection->GetIP(), v6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(connection->GetLocalPort(), pair.Client->LocalPort());
  }

  // A wrapper that was never given a link answers empty or zero defaults: no IP, port 0, IPv4 and
  // no readable bytes.
  Connection unbound;
  EXPECT_FALSE(unbound.HasConnection());
  EXPECT_FALSE(unbound.GetActive());
  EXPECT_EQ(unbound.GetIP(), "");
  EXPECT_EQ(unbound.GetPort(), 0);
  EXPECT_EQ(unbound.GetIPVersion(), ipV4);
  EXPECT_EQ(unbound.GetReadAvailable(), 0u);
  TBytes none;
  unbound.DoReadBytes(none, 4);  // nothing without a connection
  EXPECT_TRUE(none.empty());
  // Writing without a connection throws ClosedSocket, whereas reading without one leaves the
  // buffer untouched.
  EXPECT_THROW(unbound.DoWriteBytes(Bytes("x")), net::ClosedSocket);
}

TEST(TvxrTCPConnection_Indy, ReadsAndWritesThroughTheHandlerAndCountsBytes)
{
  auto handler = std::make_shared<MemoryIOHandler>();
  auto link = std::make_shared<FakeLink>(handler);
  Connection connection;
  connection.SetTCPConnection(link);

  // DoWriteString adds CRLF, even to an empty string, so "line" and "" produce "line\r\n\r\n"
  // after "abc".
  connection.DoWriteBytes(Bytes("abc"));
  connection.DoWriteString("line");
  connection.DoWriteString("");
  // While the write buffer is open, writes are held: "1234" is still absent before the flush and
  // appears only after it.
  connection.DoWriteBufferOpen();
  connection.DoWriteBytes(Bytes("12"));
  connection.DoWriteBytes(Bytes("34"));
  EXPECT_EQ(handler->Written(), "abcline\r\n\r\n");
  connection.DoWriteBufferFlush();
  connection.DoWriteBufferClose();
  EXPECT_EQ(handler->Written(), "abcline\r\n\r\n1234");
  // 7 is "abc" (3) plus "12" (2) plus "34" (2).
  EXPECT_EQ(connection.SendBytes, 7);  // the lines are not counted

  handler->Feed("hello");
  // WaitForData(0) moves the fed bytes into the handler's input, so GetReadAvailable reports all
  // 5.
  handler->WaitForData(0);
  EXPECT_EQ(connection.GetReadAvailable(), 5u);
  TBytes read = Bytes(">");
  // DoReadBytes appends to the buffer it is given: ">" stays and three bytes follow, and RecBytes
  // counts only those three.
  connection.DoReadBytes(read, 3);
  EXPECT_EQ(read, Bytes(">hel"));
  EXPECT_EQ(connection.RecBytes, 3);
  connection.ClearReadBuffer();
  EXPECT_EQ(connection.GetReadAvailable(), 0u);
}

TEST(TvxrTCPConnection_Indy, DisconnectPeerClosesOnceOrReportsAnEarlierClose)
{
  // Each round leaves unread input and an open, unsent write buffer, so the test can check that
  // DisconnectPeer discards both.
  for (const bool alreadyClosed : {false, true}) {
    SCOPED_TRACE(alreadyClosed ? "socket already closed" : "socket open");
    auto handler = std::make_shared<MemoryIOHandler>();
    auto link = std::make_shared<FakeLink>(handler);
    Connection connection;
    connection.SetTCPConnection(link);
    std::vector<std::string> order;
    connection.OnBeforeDisconnect = [&](TvxrTCPConnection_Indy* sender) {
      EXPECT_EQ(sender, &connection);
      order.push_back(connection.GetDisconnected() ? "before:disconnected" : "before");
    };
    handler->Feed("unread");
    handler->WaitForData(0);
    handler->OpenWriteBuffer();
    handler->Write(std::string("unsent"));
    if (alreadyClosed) {
      handler->SetOnClosed(nullptr);  // a close nobody reported
      handler->Close();
    }

    // The notification must see the connection not yet disconnected; afterwards the input is
    // empty, the held output was dropped unsent and the handler is closed.
    connection.DisconnectPeer(true);
    EXPECT_EQ(order, std::vector<std::string>{"before"});
    EXPECT_TRUE(connection.GetDisconnected());
    EXPECT_EQ(handler->InputSize(), 0u);
    EXPECT_FALSE(handler->WriteBufferOpened());
    EXPECT_EQ(handler->Written(), "");
    EXPECT_FALSE(handler->Opened());
    EXPECT_EQ(link->Statuses, 1);  // from the close, or raised for the earlier one
    // The link counts a disconnect only when the close happened inside DisconnectPeer, not when
    // the socket was already closed.
    EXPECT_EQ(link->Disconnects, alreadyClosed ? 0 : 1);
  }

  // Without a live connection only the notification runs.
  Connection unbound;
  int before = 0;
  unbound.OnBeforeDisconnect = [&](TvxrTCPConnection_Indy*) { ++before; };
  unbound.DisconnectPeer(true);
  EXPECT_EQ(before, 1);
  // With nothing to close, GetDisconnected stays false even though the notification ran.
  EXPECT_FALSE(unbound.GetDisconnected());
}

}  // namespace
}  // namespace ferrowire
