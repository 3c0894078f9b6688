/*
 * Checks the shared socket building blocks through their public behaviour: a connection's GUID, a
 * component's default notify mode and how it frees a connection, and how the option classes copy
 * settings with Assign. The option tests fill a source object and assign it into a sibling,
 * derived, base or unrelated class. They then read the target's fields. For the nested parts they
 * also change the source afterwards, which shows that the target holds its own copies. Unrelated
 * pairs are expected to raise rtl::ConversionError and to leave the target's settings as they
 * were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes.h"

namespace ferrowire {
namespace {

// Smallest concrete connection: it overrides only the abstract accessors and returns the protected
// fields unchanged, so the tests exercise the base class's own GUID, Freed and Data handling.
class BareConnection : public TvxrSocketConnection {
 public:
  bool GetActive() override { return false; }
  std::string GetIP() override { return IP_; }
  std::string GetLocalIP() override { return LocalIP_; }
  int32_t GetLocalPort() override { return LocalPort_; }
  int32_t GetPort() override { return Port_; }
  TwsIPVersion GetIPVersion() override { return IPVersion_; }
};

TEST(SocketConnectionTest, GuidIsMadeOnceAndDiffersBetweenConnections)
{
  auto a = std::make_shared<BareConnection>();
  auto b = std::make_shared<BareConnection>();
  const std::string guid = a->GetGuid();
  // The GUID must be exactly 32 characters, each an uppercase hex digit, so a lowercase digit or a
  // dash fails the find_first_not_of check.
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
  // A second call must return the same text, so the GUID is made on the first call and kept rather
  // than made again on each call.
  EXPECT_EQ(a->GetGuid(), guid);
  EXPECT_NE(b->GetGuid(), guid);
}

TEST(SocketComponentTest, DefaultsAndFreeing)
{
  TvxrSocketComponent_Base comp;
  EXPECT_EQ(comp.GetNotifyEvents(), neAsynchronous) << "a program queues events by default";
  // DoAssignedCS is expected to return true both with its default argument and with an explicit 5.
  EXPECT_TRUE(comp.DoAssignedCS());
  EXPECT_TRUE(comp.DoAssignedCS(5));

  comp.DoFreeConnection(nullptr);  // nothing
  int user = 7;
  auto c = std::make_shared<BareConnection>();
  c->Data = &user;
  // Freeing sets the connection's Freed flag but leaves Data pointing at the caller's int, so
  // whatever Data points to stays the user's to manage.
  comp.DoFreeConnection(c);
  EXPECT_TRUE(c->Freed.load());
  EXPECT_EQ(c->Data, &user) << "the user's object is not touched";
}

// --- Option classes ---------------------------------------------------------------------------

TEST(OptionsTest, ClientTLSAssignCopiesEverySettingAndSharesNothing)
{
  // Every field is set away from its default, so a setting that Assign skipped would show up as a
  // mismatch in the lambda below.
  TvxrWSTLS_Options source;
  source.CertFile = "cert.pem";
  source.KeyFile = "key.pem";
  source.Password = "pass phrase";
  source.RootCertFile = "root.pem";
  source.VerifyCertificate = false;  // the clients' default is true
  source.VerifyDepth = 4;
  source.Version = tls1_3;
  source.IOHandler = iohSChannel;
  source.ALPNProtocols.Add("h2");
  source.ALPNProtocols.Add("http/1.1");
  source.OpenSSL_Options.APIVersion = oslAPI_1_1;
  source.OpenSSL_Options.LibPath = oslpCustomPath;
  source.OpenSSL_Options.LibPathCustom = "/opt/ssl";
  source.OpenSSL_Options.UnixSymLinks = oslsSymLinksLoadFirst;
  source.SChannel_Options.CertHash = "ABCDEF";
  source.SChannel_Options.CertStoreName = scsnCA;
  source.SChannel_Options.CertStorePath = scspStoreLocalMachine;
  source.SChannel_Options.CipherList = "AES";

  TvxrTCPTLS_Options copy;  // a sibling class of the same family
  copy.Assign(source);
  // The lambda is evaluated twice, once right after Assign and once after the source's list and
  // nested parts change, so it proves both the copy and that the copy does not share those nested
  // objects.
  auto same = [&] {
    return copy.CertFile == "cert.pem" && copy.KeyFile == "key.pem" &&
           copy.Password == "pass phrase" && copy.RootCertFile == "root.pem" &&
           !copy.VerifyCertificate && copy.VerifyDepth == 4 && copy.Version == tls1_3 &&
           copy.IOHandler == iohSChannel && copy.ALPNProtocols.Count() == 2 &&
           copy.ALPNProtocols[1] == "http/1.1" && copy.OpenSSL_Options.APIVersion == oslAPI_1_1 &&
           copy.OpenSSL_Options.LibPath == oslpCustomPath &&
           copy.OpenSSL_Options.LibPathCustom == "/opt/ssl" &&
           copy.OpenSSL_Options.UnixSymLinks == oslsSymLinksLoadFirst &&
           copy.SChannel_Options.CertHash == "ABCDEF" &&
           copy.SChannel_Options.CertStoreName == scsnCA &&
           copy.SChannel_Options.CertStorePath == scspStoreLocalMachine &&
           copy.SChannel_Options.CipherList == "AES";
  };
  EXPECT_TRUE(same());

  // Later changes to the source's nested objects do not reach the copy.
  source.ALPNProtocols.Add("spdy");
  source.OpenSSL_Options.LibPathCustom = "/elsewhere";
  source.SChannel_Options.CipherList = "other";
  EXPECT_TRUE(same());
}

TEST(OptionsTest, OpenSSLAssignBetweenClientAndServerParts)
{
  TvxrOpenSSLServer_Options server;
  server.APIVersion = oslAPI_1_1;
  server.LibPath = oslpDefaultFolder;
  server.LibPathCustom = "x";
  server.UnixSymLinks = oslsSymLinksDontLoad;
  server.ECDHE = true;

  TvxrOpenSSLServer_Options server2;
  // Assigning between two server parts also carries ECDHE, the setting that only the server part
  // has.
  server2.Assign(server);
  EXPECT_TRUE(server2.ECDHE);
  EXPECT_EQ(server2.UnixSymLinks, oslsSymLinksDontLoad);
  EXPECT_EQ(server2.LibPathCustom, "x");

  // A client part gives the four common settings and leaves ECDHE alone.
  TvxrOpenSSLClient_Options client;
  client.APIVersion = oslAPI_3_0;
  server2.Assign(client);
  EXPECT_EQ(server2.APIVersion, oslAPI_3_0);
  // The fresh client's default UnixSymLinks overwrites the server's oslsSymLinksDontLoad, so a
  // client setting left untouched still replaces the server's value.
  EXPECT_EQ(server2.UnixSymLinks, oslsSymLinksDefault);
  EXPECT_TRUE(server2.ECDHE);
}

TEST(OptionsTest, ServerWatchDogMonitorIsCopiedNotShared)
{
  TvxrWSWatchDogMonitorServer_Options monitor;
  monitor.Enabled = true;
  monitor.Timeout = 33;
  TvxrWSWatchDogServer_Options options;
  // SetMonitor copies the monitor: setting Timeout to 1 afterwards must not reach options.Monitor.
  options.SetMonitor(monitor);
  monitor.Timeout = 1;
  EXPECT_TRUE(options.Monitor.Enabled);
  EXPECT_EQ(options.Monitor.Timeout, 33);

  TvxrWSWatchDogServer_Options other;
  options.Interval = 5;
  options.Attempts = 2;
  other.Assign(options);
  // After Assign, changing the source's monitor leaves other's monitor at 33, so Assign copies the
  // nested monitor too.
  options.Monitor.Timeout = 99;
  EXPECT_EQ(other.Interval, 5);
  EXPECT_EQ(other.Attempts, 2);
  EXPECT_EQ(other.Monitor.Timeout, 33);
}

TEST(OptionsTest, ServerTLSTakesTheCommonPartOfAClientSet)
{
  TvxrWSTLS_Options client;
  client.CertFile = "c.pem";
  client.Password = "secret";
  client.OpenSSL_Options.APIVersion = oslAPI_1_1;
  TvxrWSSSL_Options server;
  server.Port = 443;
  // The server set takes the certificate fields from the client set but keeps its own Port. It
  // does not take the client's OpenSSL part, so APIVersion stays at the fresh server's oslAPI_3_0
  // while the client had oslAPI_1_1.
  server.Assign(client);
  EXPECT_EQ(server.CertFile, "c.pem");
  EXPECT_EQ(server.Password, "secret");
  EXPECT_EQ(server.Port, 443);
  EXPECT_EQ(server.OpenSSL_Options.APIVersion, oslAPI_3_0)
      << "a client's OpenSSL part is not a server's";

  TvxrWSSSL_Options server2;
  server.OpenSSL_Options.ECDHE = true;
  // Between two server sets, Assign copies both Port and the server OpenSSL part, including ECDHE.
  server2.Assign(server);
  EXPECT_EQ(server2.Port, 443);
  EXPECT_TRUE(server2.OpenSSL_Options.ECDHE);
}

TEST(OptionsTest, AssignFromADerivedOrBaseClassCopiesWhatBothKnow)
{
  TvxrWSLogFile ws;
  ws.Enabled = true;
  ws.FileName = "traffic.log";
  ws.UnMaskFrames = false;
  TvxrTCPLogFile tcp;
  // A WebSocket log setting goes into its TCP sibling, and the fields the two share are copied.
  tcp.Assign(ws);
  EXPECT_TRUE(tcp.Enabled);
  EXPECT_EQ(tcp.FileName, "traffic.log");

  TvxrWSLogFile ws2;
  TvxrSocketLogFile plain;
  plain.FileName = "other.log";
  // Assigning from the base class copies FileName, while UnMaskFrames, which the base lacks, keeps
  // the fresh object's true.
  ws2.Assign(plain);
  EXPECT_EQ(ws2.FileName, "other.log");
  EXPECT_TRUE(ws2.UnMaskFrames) << "a setting the source does not have is kept";

  TvxrWSProxy_Options proxy;
  TvxrSocketProxy_Options socketProxy;
  socketProxy.Host = "proxy.example";
  socketProxy.Port = 3128;
  socketProxy.Username = "u";
  socketProxy.Password = "p";
  socketProxy.ProxyType = pxySocks5;
  // The plain socket proxy settings go into the WebSocket proxy class field by field.
  proxy.Assign(socketProxy);
  EXPECT_EQ(proxy.Host, "proxy.example");
  EXPECT_EQ(proxy.Port, 3128);
  EXPECT_EQ(proxy.Password, "p");
  EXPECT_EQ(proxy.ProxyType, pxySocks5);
}

TEST(OptionsTest, AssignFromAnUnrelatedClassIsRefused)
{
  // Each case pairs a label with one Assign call that must be refused, so a failure names the pair
  // that was wrongly accepted.
  struct Case {
    const char* name;
    std::function<void()> assign;
  };
  TvxrSocketKeepAlive keepAlive;
  TvxrSocketLogFile logFile;
  TvxrSocketWatchDog_Options socketWatchDog;
  TvxrTCPWatchDog_Options tcpWatchDog;
  TvxrSocketHeartBeat_Options socketHeartBeat;
  TvxrWSHeartBeat_Options wsHeartBeat;
  TvxrWSWatchDogMonitorServer_Options monitor;
  TvxrWSWatchDogServer_Options serverWatchDog;
  TvxrSocketTLS_Options tls;
  TvxrSocketOpenSSL_Options openSSL;
  TvxrSocketThrottle throttle;
  TvxrSocketSChannel_Options schannel;
  // Both directions of the socket and TCP watchdog pair are listed, so neither class may be
  // assigned from the other.
  const Case cases[] = {
      {"keep-alive from log file", [&] { keepAlive.Assign(logFile); }},
      {"TCP watchdog from socket watchdog", [&] { tcpWatchDog.Assign(socketWatchDog); }},
      {"socket watchdog from TCP watchdog", [&] { socketWatchDog.Assign(tcpWatchDog); }},
      {"WS heart-beat from socket heart-beat", [&] { wsHeartBeat.Assign(socketHeartBeat); }},
      {"server watchdog from its monitor", [&] { serverWatchDog.Assign(monitor); }},
      {"TLS from OpenSSL part", [&] { tls.Assign(openSSL); }},
      {"throttle from SChannel part", [&] { throttle.Assign(schannel); }},
  };
  for (const Case& c : cases) {
    try {
      c.assign();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const rtl::ConversionError& e) {
      // Only the message prefix is checked, so the rest of the text, which names the classes, may
      // vary.
      EXPECT_NE(e.Message.find("Cannot assign a "), std::string::npos) << c.name;
    }
  }
  // The refused object keeps its settings.
  EXPECT_EQ(tcpWatchDog.Interval, 60);
  EXPECT_EQ(wsHeartBeat.Interval, 300);
}

}  // namespace
}  // namespace ferrowire
