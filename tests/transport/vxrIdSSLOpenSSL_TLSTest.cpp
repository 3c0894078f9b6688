// The TLS options, context and session: versions, files and passwords, verification and the
// peer's name, ALPN, and the session fed in memory; then the connection handler against
// openssl s_server and the server handler against openssl s_client.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/transport/OpenSSLTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {
namespace {

// How long a handshake or a read against a peer on loopback may take: far longer than it does,
// since a sanitizer build on a loaded machine can be slowed many times over.
constexpr int PeerWaitMs = 120000;

std::string Text(const TBytes& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

TBytes Bytes(const std::string& text)
{
  return TBytes(text.begin(), text.end());
}

// Answers the password and the verification as a test sets them.
struct TestCallbacks : IIdSSLOpenSSLCallbackHelper {
  std::string AskPassword(bool) override { return Password; }
  void ReportStatus(SSL*, int, int, const std::string&) override {}
  bool VerifyPeerCertificate(TIdX509*, bool AOk, int ADepth, int) override
  {
    Depths.push_back(ADepth);
    return AOk;
  }
  TIdSSLIOHandlerSocketOpenSSL* GetHandlerObject() override { return nullptr; }
  std::string Password;
  std::vector<int> Depths;
};

TEST(TIdSSLOptionsTest, MethodAndVersionSetAgree)
{
  struct Case {
    TIdSSLVersions Set;
    TIdSSLVersion Method;
    TIdSSLVersions Kept;
  };
  const Case cases[] = {
      {SSLVersionBit(sslvSSLv23), sslvSSLv23, SSLVersionsAll},
      {static_cast<TIdSSLVersions>(SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_2)),
       sslvSSLv23,
       static_cast<TIdSSLVersions>(SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_2))},
      {SSLVersionBit(sslvTLSv1_3), sslvTLSv1_3, SSLVersionBit(sslvTLSv1_3)},
      {SSLVersionsTLS, sslvSSLv23, SSLVersionsTLS},
      {0, sslvSSLv23, 0},
  };
  for (const Case& c : cases) {
    TIdSSLOptions options;
    options.SetSSLVersions(c.Set);
    EXPECT_EQ(options.GetMethod(), c.Method) << int(c.Set);
    EXPECT_EQ(options.GetSSLVersions(), c.Kept) << int(c.Set);
  }
  TIdSSLOptions options;
  options.SetMethod(sslvTLSv1_2);
  EXPECT_EQ(options.GetSSLVersions(), SSLVersionBit(sslvTLSv1_2));
  options.CertFile = "a.pem";
  options.VerifyDepth = 3;
  TIdSSLOptions copy;
  copy.Assign(options);
  EXPECT_EQ(copy.GetMethod(), sslvTLSv1_2);
  EXPECT_EQ(copy.CertFile, "a.pem");
  EXPECT_EQ(copy.VerifyDepth, 3);
}

TEST(ALPNListTest, TheWalkerStaysWithinTheList)
{
  struct Case {
    TBytes Wire;
    std::vector<std::string> Names;
  };
  const Case cases[] = {
      {{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, {"h2", "http/1.1"}},
      {{2, 'h', '2', 9, 'h', 't'}, {"h2"}},     // the second name runs past the end
      {{2, 'h', '2', 0, 2, 'x', 'y'}, {"h2"}},  // a zero length ends the walk
      {{255}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const rtl::StringList names = ReadALPNProtocolList(c.Wire.data(), c.Wire.size());
    ASSERT_EQ(names.Count(), static_cast<int>(c.Names.size()));
    for (int i = 0; i < names.Count(); ++i) EXPECT_EQ(names[i], c.Names[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(MakeALPNProtocolList({"h2", "", "http/1.1"}),
            (TBytes{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  EXPECT_THROW(MakeALPNProtocolList({std::string(256, 'x')}), EIdOpenSSLError);
  EXPECT_EQ(MakeALPNProtocolList({std::string(255, 'x')}).size(), 256u);
}

TEST(TIdSSLContextTest, WithoutOpenSSLTheContextCannotBeMade)
{
  LibraryFolder empty;
  ReleaseOpenSSL();
  SetOpenSSLLibraryPath(empty.Path());
  try {
    TIdSSLContext context;
    ADD_FAILURE() << "made without OpenSSL";
  } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
    EXPECT_TRUE(e.Message.starts_with("Could not load SSL library.")) << e.Message;
    EXPECT_NE(e.Message.find("libcrypto.so.3"), std::string::npos) << e.Message;
  }
  SetOpenSSLLibraryPath("");
  ReleaseOpenSSL();
}

TEST(TIdSSLContextTest, FilesPasswordsAndCiphersFailWithTheirTexts)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  const std::string missingRoot = certs.File("missing-root.pem");
  const std::string missing = certs.File("missing.pem");
  const std::string missingKey = certs.File("missing.key");
  const std::string otherKey = certs.File("root.key");  // a key, but not the leaf's
  // Each failure is one line: its own text, the file in quotes and, after a colon, the cause
  // (the system's words for a file that cannot be read, else OpenSSL's ending in its reason).
  struct Case {
    std::string Cert, Key, Password, Cipher;
    std::string Error;       // the message begins with it; empty: the context is made
    std::string Cause = "";  // and ends with it
    std::string Root = "";
  };
  const Case cases[] = {
      {certs.Chain(), certs.Key(), "", "", ""},
      {certs.Chain(), certs.EncryptedKey(), kTLSTestPassword, "", ""},
      {certs.Pfx(), certs.Pfx(), kTLSTestPassword, "", ""},
      {certs.Chain(), certs.Pfx(), kTLSTestPassword, "", ""},
      // A wrong password: only here "check password".
      {certs.Chain(), certs.EncryptedKey(), "wrong", "",
       "Could not load key, check password. \"" + certs.EncryptedKey() + "\": error:",
       "bad decrypt"},
      {certs.Chain(), certs.Pfx(), "wrong", "",
       "Could not load key, check password. \"" + certs.Pfx() + "\": error:", "mac verify failure"},
      // Files that are not there, or not what they should be.
      {missing, certs.Key(), "", "",
       "Could not load certificate. \"" + missing + "\": ", "No such file or directory"},
      {certs.Key(), certs.Key(), "", "",
       "Could not load certificate. \"" + certs.Key() + "\": error:", "no start line"},
      {certs.Chain(), missingKey, "", "",
       "Could not load key. \"" + missingKey + "\": ", "No such file or directory"},
      {certs.Chain(), certs.Leaf(), "", "",
       "Could not load key. \"" + certs.Leaf() + "\": error:", ""},
      // A key that is not the certificate's says so, naming both.
      {certs.Chain(), otherKey, "", "",
       "Could not load key. \"" + otherKey + "\" does not match the certificate \"" +
           certs.Chain() + "\": error:",
       "key values mismatch"},
      {certs.Chain(), certs.Key(), "", "NO-SUCH-CIPHER", "SetCipher failed."},
      {certs.Chain(), certs.Key(), "", "",
       "Could not load root certificate. \"" + missingRoot + "\": ", "No such file or directory",
       missingRoot},
      {certs.Chain(), certs.Key(), "", "",
       "Could not load root certificate. \"" + certs.Key() + "\": ", "no certificate in it",
       certs.Key()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error.empty() ? c.Cert + " " + c.Key : c.Error);
    TestCallbacks callbacks;
    callbacks.Password = c.Password;
    TIdSSLContext context;
    context.Parent = &callbacks;
    TIdSSLOptions options = ServerOptions();
    options.CertFile = c.Cert;
    options.KeyFile = c.Key;
    options.CipherList = c.Cipher;
    options.RootCertFile = c.Root;
    context.CopyOptions(options);
    try {
      context.InitContext(sslCtxServer);
      EXPECT_EQ(c.Error, "");
    } catch (const EIdOpenSSLError& e) {
      EXPECT_NE(c.Error, "") << e.Message;
      EXPECT_TRUE(e.Message.starts_with(c.Error)) << e.Message;
      EXPECT_TRUE(e.Message.ends_with(c.Cause)) << e.Message;
      EXPECT_GE(e.Message.size(), c.Error.size() + c.Cause.size()) << e.Message;
      EXPECT_EQ(e.Message.find_first_of("\r\n"), std::string::npos) << e.Message;
    }
  }
  TIdSSLContext context;
  TIdSSLOptions options = ClientOptions();
  options.RootCertFile = certs.Key();  // a file without a certificate
  context.CopyOptions(options);
  EXPECT_THROW(context.InitContext(sslCtxClient), EIdOSSLLoadingRootCertError);
}

// Whether a client with these options accepts the test server (leaf and intermediate, under
// the test root).
bool ClientAccepts(const TIdSSLOptions& client)
{
  MemorySessions pair(MakeTestContext(ServerOptions(), sslCtxServer),
                      MakeTestContext(client, sslCtxClient));
  pair.Pump();
  return pair.Client.HandshakeComplete();
}

// Sets an environment variable for a scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : Name_(name)
  {
    if (const char* old = std::getenv(name)) Old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv()
  {
    if (Old_) {
      ::setenv(Name_, Old_->c_str(), 1);
    } else {
      ::unsetenv(Name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* Name_;
  std::optional<std::string> Old_;
};

TEST(TIdSSLContextTest, TheSystemRootsStayTrustedBesideTheRootFile)
{
  // The system's bundle and CA folder are pointed at test files through OpenSSL's variables;
  // the client's own root file holds only the other root.
  const TLSCertificates& certs = TLSCertificates::Get();
  struct Case {
    std::string Bundle;  // the system bundle's content
    bool RootInFolder;   // the test root hashed into the system CA folder
    bool Accepted;
  };
  const Case cases[] = {
      {ReadTextFile(certs.OtherRoot()) + ReadTextFile(certs.Root()), false, true},
      {ReadTextFile(certs.OtherRoot()), true, true},
      {ReadTextFile(certs.OtherRoot()), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Bundle.size() << " " << c.RootInFolder);
    net::testing::TempFolder system;
    const std::string bundle = system.Write("bundle.pem", c.Bundle);
    std::filesystem::create_directory(system.Path() / "certs");
    const std::string folder = (system.Path() / "certs").string();
    if (c.RootInFolder) {
      std::filesystem::copy_file(certs.Root(), system.Path() / "certs" / "root.pem");
      RunOpenSSL({"rehash", folder});
    }
    ScopedEnv file("SSL_CERT_FILE", bundle);
    ScopedEnv dir("SSL_CERT_DIR", folder);
    TIdSSLOptions options = ClientOptions();
    options.RootCertFile = certs.OtherRoot();
    EXPECT_EQ(ClientAccepts(options), c.Accepted);
  }
}

TEST(TIdSSLContextTest, ANewContextReadsTheRootFileAsItIsNow)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  net::testing::TempFolder folder;
  TIdSSLOptions options = ClientOptions();
  options.RootCertFile = folder.Write("roots.pem", ReadTextFile(certs.Root()));
  const auto first = MakeTestContext(options, sslCtxClient);
  EXPECT_TRUE(ClientAccepts(options));

  // The same path holding another root: read again; the first context keeps what it read.
  folder.Write("roots.pem", ReadTextFile(certs.OtherRoot()));
  EXPECT_FALSE(ClientAccepts(options));
  MemorySessions pair(MakeTestContext(ServerOptions(), sslCtxServer), first);
  pair.Pump();
  EXPECT_TRUE(pair.Client.HandshakeComplete()) << pair.Client.LastError();
}

// ---------------------------------------------------------------------------------------------
// The session in memory

TEST(TIdSSLSocketTest, HandshakeAndDataBothWaysInMemory)
{
  MemorySessions pair(MakeTestContext(ServerOptions(), sslCtxServer),
                      MakeTestContext(ClientOptions(), sslCtxClient));
  pair.Server.OnALPNSelect = [](void*, const rtl::StringList& offered, std::string& chosen) {
    if (offered.IndexOf("h2") >= 0) chosen = "h2";
  };
  pair.Pump();
  ASSERT_TRUE(pair.Server.HandshakeComplete()) << pair.Server.LastError();
  ASSERT_TRUE(pair.Client.HandshakeComplete()) << pair.Client.LastError();
  EXPECT_EQ(pair.Client.GetSSLVersion(), "TLSv1.3");
  ASSERT_NE(pair.Client.PeerCert(), nullptr);
  EXPECT_EQ(pair.Client.PeerCert()->Subject().OneLine(), "/CN=localhost");

  const std::string hello = "hello server";
  EXPECT_EQ(pair.Client.Send(reinterpret_cast<const uint8_t*>(hello.data()), 0, hello.size()),
            static_cast<int>(hello.size()));
  pair.Pump();
  EXPECT_EQ(Text(pair.ServerGot), hello);

  // More than one receive buffer of plaintext in one block grows the buffer.
  const std::string big(40000, 'b');
  pair.Server.Send(reinterpret_cast<const uint8_t*>(big.data()), 0, big.size());
  TBytes block = pair.Server.TakeOutput();
  EXPECT_EQ(pair.Client.Recv(block), static_cast<int>(big.size()));
  EXPECT_EQ(Text(block), big);

  // A close notification: the peer sees the end, Send after it writes nothing.
  pair.Client.Shutdown();
  pair.Client.Shutdown();  // once only
  TBytes notify = pair.Client.TakeOutput();
  EXPECT_EQ(notify.size(), 24u);  // one alert record (TLS 1.3: 5 + 2 + 1 + 16)
  EXPECT_EQ(pair.Server.Recv(notify), 0);
  EXPECT_TRUE(pair.Server.PeerClosed());
  EXPECT_EQ(pair.Client.Send(reinterpret_cast<const uint8_t*>("x"), 0, 1), 0);
}

// A client's ALPN offer: the server's event chooses first (only a name offered, byte for
// byte); else the first protocol the server speaks that was offered is the answer. A server that
// speaks some and none was offered refuses the handshake with no_application_protocol; one
// that speaks none, and a client that offers none, go on without ALPN.
TEST(TIdSSLSocketTest, ALPNAgreedOnOrRefused)
{
  struct Case {
    const char* Name;
    rtl::StringList Spoken;
    std::string Choice;  // the event's ("" none)
    rtl::StringList Offered;
    std::string Agreed;
    bool Refused;
  };
  const std::vector<Case> cases = {
      {"spoken, offered second", {"http/1.1"}, "", {"foo", "http/1.1"}, "http/1.1", false},
      {"the server's preference", {"h2", "http/1.1"}, "", {"http/1.1", "h2"}, "h2", false},
      {"the event's choice", {"http/1.1"}, "h2", {"http/1.1", "h2"}, "h2", false},
      {"a choice not offered", {"http/1.1"}, "spdy/3", {"http/1.1"}, "http/1.1", false},
      {"nothing in common", {"http/1.1"}, "", {"foo", "bar"}, "", true},
      {"names compared byte for byte", {"http/1.1"}, "", {"HTTP/1.1"}, "", true},
      {"the event's choice alone", {}, "foo", {"foo"}, "foo", false},
      {"a server that speaks none", {}, "", {"foo"}, "", false},
      {"a client that offers none", {"http/1.1"}, "", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemorySessions pair(MakeTestContext(ServerOptions(), sslCtxServer, c.Spoken),
                        MakeTestContext(ClientOptions(), sslCtxClient, c.Offered));
    if (!c.Choice.empty()) {
      pair.Server.OnALPNSelect = [&c](void*, const rtl::StringList&, std::string& chosen) {
        chosen = c.Choice;
      };
    }
    pair.Pump();
    if (c.Refused) {
      EXPECT_FALSE(pair.Client.HandshakeComplete());
      EXPECT_NE(pair.Client.LastError().find("no application protocol"), std::string::npos)
          << pair.Client.LastError();
      continue;
    }
    ASSERT_TRUE(pair.Client.HandshakeComplete()) << pair.Client.LastError();
    EXPECT_EQ(pair.Client.GetALPNSelected(), c.Agreed);
    EXPECT_EQ(pair.Server.GetALPNSelected(), c.Agreed);
  }
}

TEST(TIdSSLSocketTest, AsynchronousSendAndSplitReceive)
{
  MemorySessions pair(MakeTestContext(ServerOptions(), sslCtxServer),
                      MakeTestContext(ClientOptions(), sslCtxClient));
  pair.Pump();
  ASSERT_TRUE(pair.Client.HandshakeComplete());
  std::vector<TBytes> sent;
  pair.Client.OnSSLAsyncSend = [&](void*, const TBytes& buffer) { sent.push_back(buffer); };
  ASSERT_EQ(pair.Client.Send(reinterpret_cast<const uint8_t*>("0123456789"), 0, 10), 10);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent[0].size(), 10u);
  // Byte by byte: nothing until the record is whole.
  std::string got;
  for (size_t i = 0; i < sent[0].size(); ++i) {
    TBytes one{sent[0][i]};
    const int n = pair.Server.Recv(one);
    if (i + 1 < sent[0].size()) {
      EXPECT_EQ(n, 0) << i;
    } else {
      EXPECT_EQ(n, 10);
      got = Text(one);
    }
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(pair.Server.GetSessionIDAsString().size(), pair.Server.GetSessionID().size() * 2);
}

TEST(TIdSSLSocketTest, VerificationFailsClosed)
{
  struct Case {
    std::string Root, VerifyHost;
    int32_t Depth;
    bool Callback;
    bool Accepted;
    std::string Reason;  // of a refusal, in its message
  };
  const TLSCertificates& certs = TLSCertificates::Get();
  const std::string untrusted = "unable to get local issuer certificate";
  const Case cases[] = {
      {certs.Root(), "localhost", 0, false, true, ""},
      {certs.Root(), "127.0.0.1", 0, false, true, ""},
      {certs.Root(), "wrong.ferrowire.test", 0, false, false, "host name mismatch"},
      {certs.Root(), "127.0.0.2", 0, false, false, "IP address mismatch"},
      {certs.OtherRoot(), "", 0, false, false, untrusted},
      {certs.OtherRoot(), "", 0, true, false, untrusted},
      {certs.Root(), "localhost", 0, true, true, ""},  // depth 0: OpenSSL's own limit
      {certs.Root(), "localhost", 2, true, true, ""},
      // the root sits at depth 2; the limit is the callback's, which leaves OpenSSL no reason
      {certs.Root(), "localhost", 1, true, false, "unspecified certificate verification error"},
  };
  for (const Case& c : cases) {
    TestCallbacks callbacks;
    TIdSSLOptions options = ClientOptions();
    options.RootCertFile = c.Root;
    options.VerifyDepth = c.Depth;
    auto context = std::make_shared<TIdSSLContext>();
    context->CopyOptions(options);
    context->VerifyOn = c.Callback;
    context->InitContext(sslCtxClient);
    TIdSSLSocket server(nullptr);
    TIdSSLSocket client(c.Callback ? &callbacks : nullptr);
    server.SetSSLContext(MakeTestContext(ServerOptions(), sslCtxServer));
    client.SetSSLContext(context);
    client.HostName = "localhost";
    client.VerifyHost = c.VerifyHost;
    server.Accept();
    bool failed = false;
    try {
      client.Connect();
      for (int i = 0; i < 5 && !client.HandshakeComplete(); ++i) {
        TBytes toServer = client.TakeOutput();
        server.Recv(toServer);
        TBytes toClient = server.TakeOutput();
        client.Feed(toClient.data(), toClient.size());
        client.DoHandshake();
      }
    } catch (const EIdOpenSSLError& e) {
      failed = true;
      EXPECT_EQ(e.Message, "The server's certificate was refused: " + c.Reason);
      // The refusal reaches the server as an alert.
      const TBytes alert = client.TakeOutput();
      ASSERT_FALSE(alert.empty());
      EXPECT_EQ(alert[0], 0x15);
    }
    EXPECT_EQ(!failed, c.Accepted) << c.Root << " " << c.VerifyHost << " " << c.Depth;
    if (c.Callback && c.Accepted) {
      EXPECT_EQ(callbacks.Depths, (std::vector<int>{2, 1, 0}));
    }
  }
}

TEST(TIdSSLContextTest, ALeafWithoutItsIssuersSendsThoseOfTheTrustedFile)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  struct Case {
    std::string Trusted;  // the server's RootCertFile
    bool Accepted;
  };
  const Case cases[] = {
      {certs.Issuers(), true},  // the intermediate goes out with the leaf
      {certs.Root(), false},    // no intermediate anywhere: the client cannot verify
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Trusted);
    TIdSSLOptions server = ServerOptions();
    server.CertFile = certs.Leaf();
    server.RootCertFile = c.Trusted;
    MemorySessions pair(MakeTestContext(server, sslCtxServer),
                        MakeTestContext(ClientOptions(), sslCtxClient));
    pair.Pump();
    EXPECT_EQ(pair.Client.HandshakeComplete(), c.Accepted) << pair.Client.LastError();
    if (!c.Accepted) {
      EXPECT_EQ(pair.Client.LastError(),
                "The server's certificate was refused: unable to get local issuer certificate");
    }
  }
}

TEST(TIdSSLSocketTest, PlaintextOrGarbageOnTheServerSideFails)
{
  struct Case {
    TBytes Input;
    std::string Reason;  // in OpenSSL's text
    bool Alert;
  };
  const Case cases[] = {
      {Bytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), "http request", false},
      // A handshake record whose message is too short for its own header.
      {{0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00}, "", true},
      {{0x17, 0x03, 0x03, 0x00, 0x02, 0xAB, 0xCD}, "", true},
  };
  for (const Case& c : cases) {
    TIdSSLSocket server(nullptr);
    server.SetSSLContext(MakeTestContext(ServerOptions(), sslCtxServer));
    server.Accept();
    TBytes input = c.Input;
    EXPECT_EQ(server.Recv(input), -1);
    const std::string error = server.LastError();
    EXPECT_TRUE(error.starts_with("Error accepting connection with SSL.: error:")) << error;
    EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    const TBytes alert = server.TakeOutput();
    EXPECT_EQ(!alert.empty() && alert[0] == 0x15, c.Alert) << error;
    TBytes more = Bytes("more");
    EXPECT_EQ(server.Recv(more), -1);  // the session stays failed
  }
}

// ---------------------------------------------------------------------------------------------
// Against openssl s_server and s_client

struct ClientRun {
  std::string Version, ALPN, Echo, Error;
};

// Connects a client handler with options to 127.0.0.1:port, sends a line and reads the answer.
ClientRun RunClient(uint16_t port, const TIdSSLOptions& options, const rtl::StringList& alpn = {})
{
  ClientRun run;
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
  TIdSSLIOHandlerSocketOpenSSL handler(std::move(socket), false);
  handler.SSLOptions().Assign(options);
  handler.ALPNProtocols() = alpn;
  handler.Host = "localhost";
  handler.CheckHostName = true;
  handler.SetReadTimeout(PeerWaitMs);
  try {
    handler.ConnectAndStartTLS();
    run.Version = handler.GetSSLVersion();
    run.ALPN = handler.GetALPNProtocol();
    handler.WriteLine("ferrowire");
    run.Echo = handler.ReadLine();
  } catch (const Exception& e) {
    run.Error = e.Message;
  }
  return run;
}

TEST(TIdSSLIOHandlerSocketOpenSSLTest, ClientAgainstOpenSSLServer)
{
  struct Case {
    std::vector<std::string> ServerArgs;
    TIdSSLVersions Versions;
    rtl::StringList ALPN;
    std::string Version, Protocol;  // Protocol: the text of the failure when it fails
    bool Fails;
  };
  const Case cases[] = {
      {{}, SSLVersionsTLS, {}, "TLSv1.3", "", false},
      {{"-tls1_2"}, SSLVersionsTLS, {}, "TLSv1.2", "", false},
      {{"-alpn", "h2"}, SSLVersionsTLS, {"http/1.1", "h2"}, "TLSv1.3", "h2", false},
      // No protocol in common: s_server refuses the handshake.
      {{"-alpn", "h2"}, SSLVersionsTLS, {"http/1.1"}, "", "no application protocol", true},
      {{"-tls1_3"}, SSLVersionBit(sslvTLSv1_2), {}, "", "protocol version", true},
      {{"-tls1_2"}, SSLVersionBit(sslvTLSv1_3), {}, "", "protocol version", true},
  };
  std::vector<std::thread> runs;
  std::vector<ClientRun> results(std::size(cases));
  std::vector<std::unique_ptr<OpenSSLServer>> servers;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.ServerArgs;
    args.push_back("-rev");
    servers.push_back(std::make_unique<OpenSSLServer>(args));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    TIdSSLOptions options = ClientOptions();
    options.SetSSLVersions(cases[i].Versions);
    runs.emplace_back(
        [&, i, options] { results[i] = RunClient(servers[i]->Port(), options, cases[i].ALPN); });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ClientRun& r = results[i];
    SCOPED_TRACE(::testing::PrintToString(cases[i].ServerArgs));
    if (cases[i].Fails) {
      EXPECT_TRUE(r.Error.starts_with("Error connecting with SSL.")) << r.Error;
      EXPECT_NE(r.Error.find(cases[i].Protocol), std::string::npos) << r.Error;
      continue;
    }
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Version, cases[i].Version);
    EXPECT_EQ(r.ALPN, cases[i].Protocol);
    EXPECT_EQ(r.Echo, "eriworref");
  }
}

std::unique_ptr<net::Socket> ConnectTo(uint16_t port)
{
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
  return socket;
}

TEST(TIdSSLIOHandlerSocketOpenSSLTest, ACloneResumesTheSessionOfItsHandler)
{
  OpenSSLServer server({"-rev"});
  TIdSSLIOHandlerSocketOpenSSL handler(ConnectTo(server.Port()), false);
  handler.SSLOptions().Assign(ClientOptions());
  handler.Host = "localhost";
  handler.SetReadTimeout(PeerWaitMs);
  std::vector<std::string> cipherLines;
  handler.OnStatusInfo = [&](const std::string& line) {
    if (line.starts_with("Cipher: ")) cipherLines.push_back(line);
  };
  // A full handshake shows each certificate of the chain to the check; a resumed one none.
  int checked = 0;
  handler.OnVerifyPeer = [&](TIdX509*, bool ok, int, int) {
    ++checked;
    return ok;
  };
  handler.ConnectAndStartTLS();
  handler.WriteLine("first");
  ASSERT_EQ(handler.ReadLine(), "tsrif");  // the session tickets came before it
  EXPECT_EQ(checked, 3);
  handler.Close();  // s_server serves one connection at a time; the session stays

  auto clone = handler.Clone(ConnectTo(server.Port()));
  EXPECT_EQ(clone->SSLOptions().RootCertFile, handler.SSLOptions().RootCertFile);
  clone->Host = "localhost";
  clone->SetReadTimeout(PeerWaitMs);
  clone->ConnectAndStartTLS();  // pass-through: plain until switched
  clone->SetPassThrough(false);
  EXPECT_EQ(checked, 3);  // resumed
  clone->WriteLine("second");
  EXPECT_EQ(clone->ReadLine(), "dnoces");
  // The clone's session answers to the handler it was cloned from.
  EXPECT_EQ(cipherLines.size(), 2u);
}

// Serves one connection on a listening socket: TLS, then the line it reads back in capitals.
void ServeOnce(net::Socket& listener, TIdServerIOHandlerSSLOpenSSL& server, std::string& got)
{
  auto accepted = listener.Accept(PeerWaitMs);
  if (!accepted) return;
  auto handler = server.Accept(std::move(accepted));
  handler->SetReadTimeout(PeerWaitMs);
  try {
    handler->SetPassThrough(false);
    got = handler->ReadLine();
    std::string upper = got;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    handler->WriteLine(upper);
    handler->Close();
  } catch (const Exception& e) {
    got = "error: " + e.Message;
  }
}

TEST(TIdServerIOHandlerSSLOpenSSLTest, ServerAgainstOpenSSLClient)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  struct Case {
    std::vector<std::string> ClientArgs;
    std::vector<std::string> Seen;  // in s_client's output
    bool Served;
  };
  const Case cases[] = {
      {{"-alpn", "http/1.1,h2"},
       {"Verify return code: 0 (ok)", "ALPN protocol: h2", "TLSv1.3",
        "1 s:CN = Ferrowire intermediate", "HELLO"},
       true},
      {{"-tls1_2"}, {"Verify return code: 0 (ok)", "TLSv1.2", "No ALPN negotiated", "HELLO"}, true},
      {{"-tls1_1"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ClientArgs));
    TIdServerIOHandlerSSLOpenSSL server;
    server.SSLOptions().Assign(ServerOptions());
    server.OnALPNSelect = [](void*, const rtl::StringList& offered, std::string& chosen) {
      if (offered.IndexOf("h2") >= 0) chosen = "h2";
    };
    server.Init();
    auto listener = net::testing::Listen();
    std::string got;
    std::thread serving([&] { ServeOnce(*listener, server, got); });
    std::vector<std::string> argv{"openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(listener->LocalAddress().Port()),
                                  "-CAfile",
                                  certs.Root(),
                                  "-verify_return_error",
                                  "-servername",
                                  "localhost",
                                  "-showcerts",
                                  "-ign_eof"};
    argv.insert(argv.end(), c.ClientArgs.begin(), c.ClientArgs.end());
    std::string output;
    const int code = RunProgram(
        [&] {
          std::vector<std::string> a{"sh", "-c", "(echo hello; sleep 1) | \"$@\" 2>&1", "sh"};
          a.insert(a.end(), argv.begin(), argv.end());
          return a;
        }(),
        {}, output, 20000);
    serving.join();
    if (c.Served) {
      EXPECT_EQ(got, "hello");
      for (const std::string& seen : c.Seen) {
        EXPECT_NE(output.find(seen), std::string::npos) << seen << "\n" << output;
      }
    } else {
      EXPECT_NE(code, 0);
      EXPECT_TRUE(got.starts_with("error: Error accepting connection with SSL.")) << got;
    }
  }
}

// Blocks far larger than the socket buffers, written by the owner of a write queue, reach a
// peer that reads as it goes whole and in order: each is encrypted a part at a time, and what
// the socket does not take waits (once) until it does. The first block's last part takes the
// short rest after it along.
TEST(TIdServerIOHandlerSSLOpenSSLTest, QueuedLargeBlocksArriveWholeAndInOrder)
{
  TIdServerIOHandlerSSLOpenSSL server;
  server.SSLOptions().Assign(ServerOptions());
  server.Init();
  auto listener = net::testing::Listen();
  TBytes first((24 << 20) + 5000);
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<uint8_t>(i * 131 + (i >> 14));
  }
  const TBytes second = Bytes("and the end");
  std::string error;
  std::string answer;
  std::thread serving([&] {
    auto accepted = listener->Accept(PeerWaitMs);
    if (!accepted) {
      error = "no connection";
      return;
    }
    auto handler = server.Accept(std::move(accepted));
    handler->SetReadTimeout(PeerWaitMs);
    try {
      handler->SetPassThrough(false);
      if (!handler->EnableWriteQueue(256 * 1024, PeerWaitMs)) error = "no write queue";
      handler->Write(first);
      handler->Write(second);
      answer = handler->ReadLine();  // what stays queued goes out meanwhile
      handler->Close();
    } catch (const Exception& e) {
      error = e.Message;
    }
  });
  TIdSSLIOHandlerSocketOpenSSL client(ConnectTo(listener->LocalAddress().Port()), false);
  client.SSLOptions().Assign(ClientOptions());
  client.Host = "localhost";
  client.SetReadTimeout(PeerWaitMs);
  TBytes got;
  try {
    client.ConnectAndStartTLS();
    client.ReadBytes(got, first.size() + second.size());
    client.WriteLine("read");
  } catch (const Exception& e) {
    ADD_FAILURE() << e.Message;
  }
  serving.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(answer, "read");
  ASSERT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + first.size()));
}

TEST(TIdServerIOHandlerSSLOpenSSLTest, HandlersMadeForOtherConnections)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  TIdServerIOHandlerSSLOpenSSL server;
  server.SSLOptions().Assign(ServerOptions());
  server.SSLOptions().KeyFile = certs.EncryptedKey();
  server.OnGetPassword = [](std::string& password) { password = kTLSTestPassword; };
  server.Init();
  auto listener = net::testing::Listen();
  const uint16_t port = listener->LocalAddress().Port();

  // A client handler: plain, the server's options, its own context made with the server's
  // password (the key is encrypted).
  auto client = server.MakeClientIOHandler(ConnectTo(port));
  auto accepted = listener->Accept(PeerWaitMs);
  EXPECT_TRUE(client->GetPassThrough());
  EXPECT_FALSE(client->IsPeer());
  EXPECT_EQ(client->SSLContext(), nullptr);
  EXPECT_EQ(client->SSLOptions().KeyFile, certs.EncryptedKey());
  EXPECT_NO_THROW(client->InitContext());

  // The two data-channel handlers serve TLS as the server side: the active one on the server's
  // context, the passive one on its own.
  struct Case {
    const char* Name;
    bool SharesContext;
  };
  for (const Case& c : {Case{"port", true}, Case{"pasv", false}}) {
    SCOPED_TRACE(c.Name);
    auto peer = ConnectTo(port);
    auto socket = listener->Accept(PeerWaitMs);
    ASSERT_TRUE(socket);
    auto data = c.SharesContext ? server.MakeFTPSvrPort(std::move(socket))
                                : server.MakeFTPSvrPasv(std::move(socket));
    EXPECT_TRUE(data->IsPeer());
    EXPECT_EQ(data->SSLOptions().Mode, sslmBoth);
    EXPECT_EQ(data->SSLContext(), c.SharesContext ? server.SSLContext() : nullptr);
    data->SetReadTimeout(PeerWaitMs);
    std::string got;
    std::thread serving([&] {
      try {
        data->InitContext();
        data->SetPassThrough(false);
        got = data->ReadLine();
        data->WriteLine("served " + got);
      } catch (const Exception& e) {
        got = "error: " + e.Message;
      }
    });
    TIdSSLIOHandlerSocketOpenSSL tls(std::move(peer), false);
    tls.SSLOptions().Assign(ClientOptions());
    tls.Host = "localhost";
    tls.CheckHostName = true;
    tls.SetReadTimeout(PeerWaitMs);
    std::string answer;
    try {
      tls.ConnectAndStartTLS();
      tls.WriteLine(c.Name);
      answer = tls.ReadLine();
    } catch (const Exception& e) {
      answer = "error: " + e.Message;
    }
    serving.join();
    EXPECT_EQ(got, c.Name);
    EXPECT_EQ(answer, std::string("served ") + c.Name);
  }
}

}  // namespace
}  // namespace ferrowire::testing
