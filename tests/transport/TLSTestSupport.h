#pragma once
// Helpers of the TLS tests: a certificate set made once per test program with the openssl
// command (a root, an intermediate, a leaf for "localhost" and 127.0.0.1 issued by the
// intermediate, a second root that trusts nothing of it, the leaf's key encrypted and as PKCS#12),
// contexts made from option sets, two sessions joined in memory, and openssl s_server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

// Runs the openssl command (its output shown only when it fails).
inline void RunOpenSSL(const std::vector<std::string>& args)
{
  std::vector<std::string> argv{"sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  ASSERT_EQ(RunProgram(argv, {}, output), 0) << ::testing::PrintToString(args) << output;
}

inline std::string ReadTextFile(const std::string& path)
{
  return net::testing::ReadFile(path);
}

// The password of the encrypted key and of the PKCS#12 file.
inline constexpr const char* kTLSTestPassword = "plover-key";

class TLSCertificates {
 public:
  static const TLSCertificates& Get()
  {
    static const TLSCertificates* set = new TLSCertificates;
    return *set;
  }

  std::string Root() const { return File("root.pem"); }
  std::string OtherRoot() const { return File("other-root.pem"); }
  std::string Intermediate() const { return File("inter.pem"); }
  std::string Leaf() const { return File("leaf.pem"); }
  // The leaf followed by the intermediate.
  std::string Chain() const { return File("chain.pem"); }
  // The intermediate and the root in one file (a store of trusted issuers).
  std::string Issuers() const { return File("issuers.pem"); }
  std::string Key() const { return File("leaf.key"); }
  std::string EncryptedKey() const { return File("leaf-enc.key"); }
  std::string Pfx() const { return File("leaf.PFX"); }
  std::string File(const std::string& name) const { return (Folder_.Path() / name).string(); }

 private:
  TLSCertificates()
  {
    const auto key = [this](const std::string& name) {
      RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                  File(name)});
    };
    for (const char* k : {"root.key", "other-root.key", "inter.key", "leaf.key"}) key(k);
    Folder_.Write("ca.ext",
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    Folder_.Write("leaf.ext",
                  "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth,clientAuth\n");
    for (const char* root : {"root", "other-root"}) {
      RunOpenSSL({"req", "-x509", "-new", "-key", File(std::string(root) + ".key"), "-subj",
                  std::string("/CN=Ferrowire ") + root, "-days", "2", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-out", File(std::string(root) + ".pem")});
    }
    const auto issue = [this](const std::string& name, const std::string& subject,
                              const std::string& issuer, const std::string& ext) {
      RunOpenSSL({"req", "-new", "-key", File(name + ".key"), "-subj", subject, "-out",
                  File(name + ".csr")});
      RunOpenSSL({"x509", "-req", "-in", File(name + ".csr"), "-CA", File(issuer + ".pem"),
                  "-CAkey", File(issuer + ".key"), "-CAcreateserial", "-days", "2", "-extfile",
                  File(ext), "-out", File(name + ".pem")});
    };
    issue("inter", "/CN=Ferrowire intermediate", "root", "ca.ext");
    issue("leaf", "/CN=localhost", "inter", "leaf.ext");
    Folder_.Write("chain.pem", ReadTextFile(Leaf()) + ReadTextFile(Intermediate()));
    Folder_.Write("issuers.pem", ReadTextFile(Intermediate()) + ReadTextFile(Root()));
    RunOpenSSL({"pkey", "-in", Key(), "-aes256", "-passout",
                std::string("pass:") + kTLSTestPassword, "-out", EncryptedKey()});
    RunOpenSSL({"pkcs12", "-export", "-in", Leaf(), "-inkey", Key(), "-certfile", Intermediate(),
                "-passout", std::string("pass:") + kTLSTestPassword, "-out", Pfx()});
  }

  net::testing::TempFolder Folder_;
};

// Server options with the test leaf, its chain and key.
inline TIdSSLOptions ServerOptions()
{
  const TLSCertificates& certs = TLSCertificates::Get();
  TIdSSLOptions options;
  options.SetSSLVersions(SSLVersionsAll);
  options.CertFile = certs.Chain();
  options.KeyFile = certs.Key();
  options.Mode = sslmServer;
  return options;
}

// Client options trusting the test root and verifying the server.
inline TIdSSLOptions ClientOptions()
{
  TIdSSLOptions options;
  options.SetSSLVersions(SSLVersionsTLS);
  options.RootCertFile = TLSCertificates::Get().Root();
  options.VerifyMode = SSLVerifyBit(sslvrfPeer);
  options.Mode = sslmClient;
  return options;
}

inline std::shared_ptr<TIdSSLContext> MakeTestContext(const TIdSSLOptions& options,
                                                      TIdSSLCtxMode mode,
                                                      const rtl::StringList& alpn = {})
{
  auto context = std::make_shared<TIdSSLContext>();
  context->CopyOptions(options);
  context->ALPNProtocols() = alpn;
  context->InitContext(mode);
  return context;
}

// Two sessions joined in memory: each one's output is fed to the other.
struct MemorySessions {
  MemorySessions(std::shared_ptr<TIdSSLContext> serverContext,
                 std::shared_ptr<TIdSSLContext> clientContext,
                 const std::string& host = "localhost")
  {
    Server.SetSSLContext(std::move(serverContext));
    Client.SetSSLContext(std::move(clientContext));
    Client.HostName = host;
    Server.Accept();
    Client.Connect();
  }
  // Moves bytes both ways until nothing moves; the plaintext each side received is appended.
  void Pump()
  {
    for (int round = 0; round < 20; ++round) {
      TBytes toServer = Client.TakeOutput();
      TBytes toClient = Server.TakeOutput();
      if (toServer.empty() && toClient.empty() && round > 0) return;
      if (Server.Recv(toServer) > 0)
        ServerGot.insert(ServerGot.end(), toServer.begin(), toServer.end());
      if (Client.Recv(toClient) > 0)
        ClientGot.insert(ClientGot.end(), toClient.begin(), toClient.end());
    }
  }

  TIdSSLSocket Server{nullptr};
  TIdSSLSocket Client{nullptr};
  TBytes ServerGot;
  TBytes ClientGot;
};

// openssl s_server on a free loopback port, with the test leaf and its chain (or the given
// certificate and key), plus args.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(const std::vector<std::string>& args)
      : OpenSSLServer(TLSCertificates::Get().Leaf(), TLSCertificates::Get().Key(), [&] {
          std::vector<std::string> all{"-cert_chain", TLSCertificates::Get().Intermediate()};
          all.insert(all.end(), args.begin(), args.end());
          return all;
        }())
  {}
  OpenSSLServer(const std::string& cert, const std::string& key,
                const std::vector<std::string>& args)
  {
    Port_ = net::testing::FreePort();
    std::vector<std::string> argv{"/usr/bin/openssl",
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:" + std::to_string(Port_),
                                  "-cert",
                                  cert,
                                  "-key",
                                  key};
    argv.insert(argv.end(), args.begin(), args.end());
    Process_ =
        std::make_unique<net::testing::ChildProcess>(argv, (Log_.Path() / "s_server.log").string());
    EXPECT_TRUE(WaitForLog("ACCEPT")) << Output();
  }
  uint16_t Port() const { return Port_; }
  std::string Output() const { return ReadTextFile((Log_.Path() / "s_server.log").string()); }
  bool WaitForLog(const std::string& text, int timeoutMs = 10000) const
  {
    return net::testing::WaitUntil([&] { return Output().find(text) != std::string::npos; },
                                   timeoutMs);
  }

 private:
  net::testing::TempFolder Log_;
  uint16_t Port_ = 0;
  std::unique_ptr<net::testing::ChildProcess> Process_;
};

}  // namespace ferrowire::testing
