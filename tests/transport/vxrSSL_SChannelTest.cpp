// The system-provider TLS engine: its cipher table and settings classes, the provider layer in
// memory (records split and damaged, stores, PKCS#12), and the handler against openssl s_server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/transport/vxrSSL_SChannel.h"
#include "lib/transport/vxrSSL_SChannel_Indy.h"
#include "lib/transport/vxrSSL_WinSSPI.h"
#include "lib/transport/sspi/SspiInternal.h"
#include "tests/support/ChildProcess.h"
#include "tests/transport/OpenSSLTestSupport.h"
#include "tests/transport/SChannelTestSupport.h"

namespace ferrowire {
namespace {

using namespace sspi;
using testing::ProviderMemoryPair;
using testing::TestCertStores;
using testing::TLSCertificates;

// ---------------------------------------------------------------------------------------------
// Cipher table and settings classes

TEST(SChannelCipherTableTest, IdsFollowTheDocumentedLayoutAndNamesAreExact)
{
  // The table size and both ends are pinned, so adding, removing or reordering an entry fails here
  // before any lookup does.
  EXPECT_EQ(SChannelCipherTable.size(), 50u);
  EXPECT_STREQ(SChannelCipherTable.front().Name, "CALG_3DES");
  EXPECT_STREQ(SChannelCipherTable.back().Name, "CALG_TLS1PRF");
  const struct {
    const char* Name;
    uint32_t Id;
  } cases[] = {
      {"CALG_AES_256", 0x6610},
      {"CALG_ECDH_EPHEM", 0xAE06},
      {"CALG_SHA_256", 0x800C},
      {"CALG_SHA", 0x8004},
      {"CALG_SHA1", 0x8004},
      {"CALG_3DES", 0x6603},
      {"CALG_RSA_KEYX", 0xA400},
      {"CALG_RC4", 0x6801},
      {"CALG_DH_EPHEM", 0xAA02},
      {"CALG_TLS1_MASTER", 0x4C06},
      {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
      {"calg_aes_256", 0},
      {"CALG_AES_256 ", 0},
      {"", 0},
  };
  // Lookup is exact and case-sensitive: the lowercase name, the name with a trailing space and the
  // empty string all give 0. CALG_SHA and CALG_SHA1 share 0x8004, and a name may map to
  // 0xFFFFFFFF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(GetSChannelCipherId(c.Name), c.Id);
  }
  // A shared id reads back as the first name; an unknown one as nothing.
  EXPECT_EQ(GetSChannelCipherName(0x8004), "CALG_SHA");
  // The reverse lookup of 0x8004 returns the earlier table entry. An id missing from the table
  // yields an empty string, not an error.
  EXPECT_EQ(GetSChannelCipherName(0x1234), "");
}

TEST(SChannelClassesTest, ConnectionInfoAndCertificateSettings)
{
  const struct {
    uint32_t Value;
    TwsTLSVersions Protocol;
  } protocols[] = {{128, tls1_0},  {512, tls1_1},      {2048, tls1_2},
                   {8192, tls1_3}, {64, tlsUndefined}, {0, tlsUndefined}};
  // Each value gets a fresh info object, so a mapping cannot leak from one case into the next. 64
  // and 0 fall outside the four known values and read as tlsUndefined.
  for (const auto& p : protocols) {
    TvxrSChannelConnectionInfo info;
    info.SetProtocolValue(p.Value);
    EXPECT_EQ(info.Protocol, p.Protocol) << p.Value;
  }
  TvxrSChannelConnectionInfo info;
  info.SetCipherId(0x6610);
  info.SetHashId(0x8004);
  // 0x4242 is not in the table, so Exchange stays empty while ExchangeId() still returns the raw
  // id.
  info.SetExchangeId(0x4242);
  EXPECT_EQ(info.Cipher, "CALG_AES_256");
  EXPECT_EQ(info.Hash, "CALG_SHA");
  EXPECT_EQ(info.Exchange, "");
  EXPECT_EQ(info.ExchangeId(), 0x4242u);

  // Every field is set to a non-default value, so a field that Assign skips shows up as a
  // mismatch.
  TvxrSChannelCertificate source;
  source.CertFilePassword = "pw";
  source.CertHash = "AB";
  source.CertFile = "f.pfx";
  source.CertStoreName = scsnCA;
  source.CertStorePath = scspStoreLocalMachine;
  source.VerifyCertificate = true;
  TvxrSChannelCertificate copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.CertFilePassword == "pw" && copy.CertHash == "AB" && copy.CertFile == "f.pfx" &&
              copy.CertStoreName == scsnCA && copy.CertStorePath == scspStoreLocalMachine &&
              copy.VerifyCertificate);
  EXPECT_EQ(GetCertStoreName(scsnTrust), "Trust");
  EXPECT_EQ(GetCertStoreLocation(scspStoreLocalMachine), 0x20000u);
  EXPECT_EQ(GetCertStoreLocation(scspStoreCurrentUser), 0x10000u);
}

// ---------------------------------------------------------------------------------------------
// The provider in memory

// Decrypts bytes arriving in the given pieces as the engine does: keeps what is incomplete,
// moves extra bytes to the front. The plaintext, or the first failing status.
struct DecryptRun {
  // Plaintext from every SECBUFFER_DATA slot, appended across all decrypt calls in arrival order.
  std::string Plain;
  // Holds the first status other than SEC_E_OK and SEC_E_INCOMPLETE_MESSAGE. It stays SEC_E_OK
  // when the run ends normally.
  SECURITY_STATUS Failure = SEC_E_OK;
  // Set when an extra-bytes slot points outside the bytes handed to the provider, which would make
  // the move-to-front copy read foreign memory.
  bool ExtraBeyondInput = false;
};

// The outer loop feeds at most `piece` new bytes per round, and the inner loop decrypts as many
// records as the buffer holds. For example, with piece 3 and a 5-byte record header, the first
// call sees 3 bytes and is incomplete; the next round adds 3 more, giving 6 bytes, which are still
// short of the record body.
DecryptRun DecryptInPieces(ProviderMemoryPair& pair, const TBytes& wire, size_t piece)
{
  DecryptRun run;
  TBytes buffer;
  size_t given = 0;
  // Keeps going while bytes remain undelivered or while leftovers from the last record are still
  // buffered.
  while (given < wire.size() || !buffer.empty()) {
    if (given < wire.size()) {
      const size_t n = std::min(piece, wire.size() - given);
      buffer.insert(buffer.end(), wire.begin() + given, wire.begin() + given + n);
      given += n;
    }
    while (!buffer.empty()) {
      SecBuffer b[4];
      b[0] = {static_cast<uint32_t>(buffer.size()), SECBUFFER_DATA, buffer.data()};
      // Only slot 0 is filled in; the loop below reads the provider's results from slots 1 to 3,
      // where the decrypted data and any extra bytes are reported.
      SecBufferDesc desc{0, 4, b};
      const SECURITY_STATUS status = pair.F->DecryptMessage(&pair.Ctx, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        // Once every byte has been delivered, an incomplete remainder ends the run with Failure
        // still SEC_E_OK. A truncated tail is therefore not reported as an error.
        if (given == wire.size()) return run;  // an incomplete tail stays unread
        // More bytes can still come, so return to the outer loop to append the next piece.
        break;
      }
      if (status != SEC_E_OK) {
        run.Failure = status;
        return run;
      }
      TBytes extra;
      for (int i = 1; i < 4; ++i) {
        const auto* p = static_cast<const uint8_t*>(b[i].pvBuffer);
        if (b[i].BufferType == SECBUFFER_DATA) run.Plain.append(p, p + b[i].cbBuffer);
        if (b[i].BufferType == SECBUFFER_EXTRA) {
          // The extra bytes must lie inside `buffer`, because they are copied out of it below.
          if (p < buffer.data() || p + b[i].cbBuffer > buffer.data() + buffer.size()) {
            run.ExtraBeyondInput = true;
            return run;
          }
          // The bytes are copied before `buffer` is reassigned, since `p` points into the buffer's
          // own storage.
          extra.assign(p, p + b[i].cbBuffer);
        }
      }
      // When no extra slot was reported, `extra` is empty, so the buffer is cleared and the inner
      // loop ends.
      buffer = extra;
    }
  }
  return run;
}

TEST(SChannelProviderTest, RecordsArriveInAnySplitAndDecipherOneAtATime)
{
  // Two protocol masks, so record handling is checked under each negotiated setup.
  for (const uint32_t protocols : {0u, 0xC00u}) {
    SCOPED_TRACE(protocols);
    ProviderMemoryPair pair(protocols);
    ASSERT_TRUE(pair.Ready()) << std::hex << pair.Status;
    // Two records and the tail of the handshake, delivered in pieces of every kind: a byte at a
    // time, within a header, header and a byte, and all at once.
    TBytes wire = pair.Pending;
    const TBytes first = pair.ServerSends("first record");
    // 20000 bytes is more than the 16384-byte TLS plaintext limit per record, so this message
    // spans two records.
    const TBytes second = pair.ServerSends(std::string(20000, 'x'));  // two records
    wire.insert(wire.end(), first.begin(), first.end());
    wire.insert(wire.end(), second.begin(), second.end());
    // The last piece size takes its length from the first pair's stream of the same messages, so
    // the whole stream is meant to arrive in one piece.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{6}, size_t{4096}, wire.size()}) {
      SCOPED_TRACE(piece);
      // Each piece size gets its own pair: decrypting consumes the records in sequence, so one
      // stream cannot be read twice through the same context.
      ProviderMemoryPair fresh(protocols);
      ASSERT_TRUE(fresh.Ready());
      TBytes again = fresh.Pending;
      const TBytes a = fresh.ServerSends("first record");
      const TBytes b = fresh.ServerSends(std::string(20000, 'x'));
      again.insert(again.end(), a.begin(), a.end());
      again.insert(again.end(), b.begin(), b.end());
      // Records from the handshake tail come first in `again`, so the decrypt loop also has to
      // move past them.
      const DecryptRun run = DecryptInPieces(fresh, again, piece);
      EXPECT_EQ(run.Failure, SEC_E_OK);
      EXPECT_FALSE(run.ExtraBeyondInput);
      EXPECT_EQ(run.Plain, "first record" + std::string(20000, 'x'));
    }
  }
}

TEST(SChannelProviderTest, DamagedAndOversizedRecordsAndCloseNotify)
{
  struct Case {
    const char* Name;
    std::function<TBytes(ProviderMemoryPair&)> Wire;
    SECURITY_STATUS Expected;
  };
  // The header case is type 23 with version 3,3 and length 0x4801 = 18433, one byte beyond the
  // 18432 a TLS record may carry.
  const Case cases[] = {
      {"a flipped byte",
       [](ProviderMemoryPair& p) {
         TBytes w = p.ServerSends("secret");
         // Changing the last byte damages the record's authentication, so the record arrives whole
         // but fails to decrypt.
         w.back() ^= 1;
         return w;
       },
       SEC_E_DECRYPT_FAILURE},
      {"a header announcing more than a record holds",
       [](ProviderMemoryPair&) { return TBytes{23, 3, 3, 0x48, 0x01, 0, 0, 0}; },
       SEC_E_ILLEGAL_MESSAGE},
      {"the peer's close notification",
       [](ProviderMemoryPair& p) {
         // Shutdown makes the server emit its close notification, and TakeOutput returns those
         // bytes as the wire.
         p.Server.Shutdown();
         return p.Server.TakeOutput();
       },
       SEC_I_CONTEXT_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ProviderMemoryPair pair(0xC00);
    ASSERT_TRUE(pair.Ready());
    // The pieces are 7 bytes long. The oversized header case delivers only 8 bytes in total, so
    // its refusal has to come from the header's length field rather than from a complete record.
    const DecryptRun run = DecryptInPieces(pair, c.Wire(pair), 7);
    EXPECT_EQ(run.Failure, c.Expected);
  }
}

TEST(SChannelProviderTest, EncryptedRecordsReachTheServerAndQueriesAnswer)
{
  // A third mask; the query below expects this session to come out as tls1_3.
  ProviderMemoryPair pair(0x3000);
  ASSERT_TRUE(pair.Ready());
  SecPkgContext_StreamSizes sizes;
  ASSERT_EQ(pair.F->QueryContextAttributesW(&pair.Ctx, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  // The record buffer is sized for the largest possible record: header, maximum message and
  // trailer.
  TBytes record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
  const std::string text = "client says hello";
  // The plaintext goes right after the header space, because encryption works in place on these
  // buffers.
  std::memcpy(record.data() + sizes.cbHeader, text.data(), text.size());
  SecBuffer b[4];
  b[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
  b[1] = {static_cast<uint32_t>(text.size()), SECBUFFER_DATA, record.data() + sizes.cbHeader};
  // The trailer slot starts right after the actual text rather than after the maximum message, so
  // header, data and trailer form one contiguous run.
  b[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + text.size()};
  SecBufferDesc desc{0, 4, b};
  ASSERT_EQ(pair.F->EncryptMessage(&pair.Ctx, 0, &desc, 0), SEC_E_OK);
  // After encryption the three cbBuffer values are the sizes actually written, so this prefix is
  // exactly one record.
  TBytes wire(record.begin(), record.begin() + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
  // Recv takes the record and leaves the decrypted bytes in `wire`.
  ASSERT_GT(pair.Server.Recv(wire), 0);
  EXPECT_EQ(std::string(wire.begin(), wire.end()), text);

  SecPkgContext_ConnectionInfo info;
  ASSERT_EQ(pair.F->QueryContextAttributesW(&pair.Ctx, SECPKG_ATTR_CONNECTION_INFO, &info),
            SEC_E_OK);
  // 0x2000 is 8192, which SetProtocolValue maps to tls1_3. 0xAE06 is CALG_ECDH_EPHEM in the cipher
  // table.
  EXPECT_EQ(info.dwProtocol, 0x2000u);
  EXPECT_EQ(info.aiExch, 0xAE06u);
  PCCERT_CONTEXT remote = nullptr;
  ASSERT_EQ(pair.F->QueryContextAttributesW(&pair.Ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote),
            SEC_E_OK);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Data->Chain.size(), 1u);  // the intermediate came along
  // The returned certificate context belongs to the caller and is released here.
  CertFreeCertificateContext(remote);
}

// ---------------------------------------------------------------------------------------------
// Stores, thumbprints and PKCS#12

std::string Thumbprint(const std::string& pemFile)
{
  // openssl prints a line such as "SHA1 Fingerprint=AB:CD:…". The text after '=' is kept and only
  // hex digits survive, so colons and the newline are dropped, leaving 40 digits.
  std::string out =
      testing::OpenSSLCommand({"x509", "-in", pemFile, "-noout", "-fingerprint", "-sha1"});
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  return hex;
}

TEST(SChannelStoreTest, HexThumbprintsAndStoreLookups)
{
  // Whitespace between digit pairs is skipped. A non-hex character ("0g") fails, and so does an
  // odd number of digits ("abc").
  const struct {
    const char16_t* Text;
    bool Ok;
    std::vector<uint8_t> Bytes;
  } hex[] = {{u"0aFF10", true, {0x0A, 0xFF, 0x10}},
             {u"0a ff\n10", true, {0x0A, 0xFF, 0x10}},
             {u"0g", false, {}},
             {u"abc", false, {}}};
  for (const auto& h : hex) {
    uint8_t out[8];
    // The size goes in as the output capacity of 8 and comes back as the number of bytes written.
    uint32_t size = sizeof out;
    EXPECT_EQ(CryptStringToBinaryW(h.Text, 0, CRYPT_STRING_HEX, out, &size, nullptr, nullptr),
              h.Ok);
    if (h.Ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + size), h.Bytes);
    }
  }

  TestCertStores stores;
  const TLSCertificates& certs = TLSCertificates::Get();
  stores.AddTestClientCertificate();
  // A broken PEM file and a non-certificate file in MY check that lookups still work past entries
  // that cannot be read.
  stores.AddCurrentUser("MY", "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  stores.AddCurrentUser("MY", "notes.txt", "not a certificate file");
  // A missing store is refused when it must exist; the MY store is read whatever it holds.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0,
                          CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"MY"),
            nullptr);
  HCERTSTORE my =
      CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"MY");
  ASSERT_NE(my, nullptr);
  const std::string thumb = Thumbprint(certs.Leaf());
  std::vector<uint8_t> hash(20);
  uint32_t size = 20;
  const std::u16string thumb16 = ToUTF16(thumb);
  // An explicit length of 40 converts exactly the 40 hex digits into 20 bytes.
  ASSERT_TRUE(CryptStringToBinaryW(thumb16.c_str(), 40, CRYPT_STRING_HEX, hash.data(), &size,
                                   nullptr, nullptr));
  CRYPT_DATA_BLOB blob{20, hash.data()};
  PCCERT_CONTEXT found = CertFindCertificateInStore(my, 0, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  ASSERT_NE(found, nullptr);
  // The certificate added by AddTestClientCertificate is found together with its private key.
  EXPECT_NE(found->Data->Key, nullptr);
  // Passing `found` as the previous match continues the search after it. The thumbprint matches
  // only once, so nothing further is found.
  EXPECT_EQ(CertFindCertificateInStore(my, 0, 0, CERT_FIND_SHA1_HASH, &blob, found), nullptr);
  // The blob points at `hash`, so flipping one bit changes the thumbprint being searched for, and
  // the search now finds nothing.
  hash[0] ^= 1;
  EXPECT_EQ(CertFindCertificateInStore(my, 0, 0, CERT_FIND_SHA1_HASH, &blob, nullptr), nullptr);
  CertCloseStore(my, 0);
}

TEST(SChannelStoreTest, PfxImportWithAndWithoutPassword)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  net::testing::TempFolder folder;
  const std::string open = (folder.Path() / "open.pfx").string();
  // "pass:" with nothing after it exports the PKCS#12 file with an empty password.
  testing::OpenSSLCommand({"pkcs12", "-export", "-in", certs.Leaf(), "-inkey", certs.Key(),
                           "-passout", "pass:", "-out", open});
  // An import counts as a success only when exactly one certificate comes back and that
  // certificate carries a key.
  const auto import = [](const std::string& file, const char16_t* password) {
    const std::string bytes = testing::ReadFile(file);
    CRYPT_DATA_BLOB blob{static_cast<uint32_t>(bytes.size()),
                         reinterpret_cast<const uint8_t*>(bytes.data())};
    HCERTSTORE store = PFXImportCertStore(&blob, password, 0);
    const bool withKey =
        store != nullptr && store->Certs.size() == 1 && store->Certs[0]->Key != nullptr;
    CertCloseStore(store, 0);
    return withKey;
  };
  EXPECT_TRUE(import(certs.Pfx(), u"plover-key"));
  EXPECT_FALSE(import(certs.Pfx(), u"wrong"));
  EXPECT_TRUE(import(open, u""));
  // A PEM certificate is not PKCS#12, so it is rejected whatever the password.
  EXPECT_FALSE(import(certs.Leaf(), u""));  // not PKCS#12 at all
}

// ---------------------------------------------------------------------------------------------
// The handler against openssl s_server

// openssl s_server on a free loopback port with the test chain; its standard input is a pipe
// the test writes into (lines it sends, "r" to renegotiate).
class SServer {
 public:
  // Builds and starts the server command, then blocks until the server logs ACCEPT, meaning it is
  // listening.
  explicit SServer(const std::vector<std::string>& args)
  {
    const TLSCertificates& certs = TLSCertificates::Get();
    Port_ = net::testing::FreePort();
    Fifo_ = (Folder_.Path() / "stdin").string();
    ::mkfifo(Fifo_.c_str(), 0600);
    // With exec, the shell is replaced by the command, and stdbuf -o0 leaves output unbuffered so
    // log lines appear as soon as they are written.
    std::string command =
        "exec stdbuf -o0 openssl s_server -accept 127.0.0.1:" + std::to_string(Port_) + " -cert " +
        certs.Leaf() + " -cert_chain " + certs.Intermediate() + " -key " + certs.Key();
    // Each extra argument is single-quoted for the shell.
    for (const std::string& a : args) command += " '" + a + "'";
    command += " < " + Fifo_;
    Log_ = (Folder_.Path() / "s_server.log").string();
    Process_.Start({"sh", "-c", command}, Log_);
    Input_.open(Fifo_);  // meets the server's open of its input
    EXPECT_TRUE(WaitForLog("ACCEPT")) << Output();
  }
  uint16_t Port() const { return Port_; }
  std::string Output() const { return testing::ReadFile(Log_); }
  bool WaitForLog(const std::string& text) const
  {
    // Polls by rereading the whole log until the text appears or WaitUntil gives up.
    return net::testing::WaitUntil([&] { return Output().find(text) != std::string::npos; });
  }
  void Type(const std::string& line)
  {
    // The flush sends the line to the server right away instead of leaving it in the stream
    // buffer.
    Input_ << line << '\n';
    Input_.flush();
  }

 private:
  // Members are destroyed in reverse order: Input_ first, then Process_, then the paths, and
  // Folder_ last, so the folder outlives everything that uses its files.
  net::testing::TempFolder Folder_;
  uint16_t Port_ = 0;
  std::string Fifo_;
  std::string Log_;
  testing::ChildProcess Process_;
  std::ofstream Input_;
};

std::unique_ptr<net::Socket> ConnectTo(uint16_t port)
{
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  // 5000 is the timeout passed to Socket::Connect.
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
  return socket;
}

// A started handler; its failure as text (empty when it started).
std::string Start(TvxrIdSSLIOHandlerSocketSChannel& handler, uint32_t* certStatus = nullptr)
{
  // Only SChannelError is turned into text; any other exception propagates and fails the test.
  try {
    handler.StartSSL();
    return {};
  } catch (const SChannelError& e) {
    // certStatus is written only on failure, so callers set it to 0 beforehand.
    if (certStatus != nullptr) *certStatus = e.CertStatus;
    return e.Message;
  }
}

class SChannelServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TvxrIdSSLIOHandlerSocketSChannel> Handler(uint16_t port)
  {
    // The false argument makes these handlers handshake on StartSSL; the one-argument form used in
    // the last test starts in pass-through.
    auto handler = std::make_shared<TvxrIdSSLIOHandlerSocketSChannel>(ConnectTo(port), false);
    handler->Host = "localhost";
    // tlsUndefined leaves the version to the system unless a test overrides it.
    handler->TLSVersion = tlsUndefined;
    handler->SetReadTimeout(10000);
    return handler;
  }
  TestCertStores Stores;
};

TEST_F(SChannelServerTest, VersionsAlpnAndVerification)
{
  // Trusting the test root lets verification succeed, so these cases fail only on version or ALPN.
  Stores.TrustTestRoot();
  const struct {
    const char* Name;
    std::string ServerVersion;
    TwsTLSVersions Version;
    uint32_t Protocol;
  } versions[] = {{"TLS 1.2", "-tls1_2", tls1_2, 2048},
                  {"TLS 1.3", "-tls1_3", tls1_3, 8192},
                  {"system's choice", "-tls1_3", tlsUndefined, 8192}};
  for (const auto& v : versions) {
    SCOPED_TRACE(v.Name);
    // -rev makes s_server send each received line back reversed. The server offers h2 and
    // http/1.1, while the client asks only for http/1.1.
    SServer server({v.ServerVersion, "-alpn", "h2,http/1.1", "-rev"});
    auto handler = Handler(server.Port());
    handler->TLSVersion = v.Version;
    handler->Certificate().VerifyCertificate = true;
    handler->ALPNProtocols().Add("http/1.1");
    ASSERT_EQ(Start(*handler), "") << server.Output();
    EXPECT_EQ(handler->GetALPNProtocol(), "http/1.1");
    ASSERT_NE(handler->GetInfo(), nullptr);
    // With the system's choice, the server allows only TLS 1.3, so the session is expected to come
    // out as tls1_3.
    EXPECT_EQ(handler->GetInfo()->Protocol, v.Version == tlsUndefined ? tls1_3 : v.Version);
    handler->WriteLine("hello");
    EXPECT_EQ(handler->ReadLine(), "olleh");
  }
}

TEST_F(SChannelServerTest, ChainPolicyFailuresCarryTheirStatus)
{
  struct Case {
    const char* Name;
    bool TrustRoot;
    std::string Host;
    std::string Text;
    uint32_t CertStatus;
  };
  const Case cases[] = {
      {"untrusted root", false, "localhost",
       "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109 "
       "(untrusted root certificate)",
       0x800B0109},
      {"another name", true, "elsewhere.test",
       "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B010F "
       "(host name mismatch)",
       0x800B010F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Stores local to each case, so the root trusted in one case is gone in the next.
    TestCertStores stores;
    if (c.TrustRoot) stores.TrustTestRoot();
    SServer server({"-tls1_3", "-rev"});
    auto handler = Handler(server.Port());
    handler->Host = c.Host;
    handler->Certificate().VerifyCertificate = true;
    uint32_t status = 0;
    EXPECT_EQ(Start(*handler, &status), c.Text);
    EXPECT_EQ(status, c.CertStatus);
    // The connect's failure is also the process-wide one.
    EXPECT_EQ(SChannelCertStatus(), c.CertStatus);
  }
  // A registered checker may accept an untrusted root.
  const int id = RegisterSChannelCertificateChecker(
      [](PCCERT_CONTEXT cert, uint32_t status) { return cert != nullptr && status == 0x800B0109; });
  SServer server({"-tls1_3", "-rev"});
  auto handler = Handler(server.Port());
  handler->Certificate().VerifyCertificate = true;
  EXPECT_EQ(Start(*handler), "");
  // Unregistering keeps the checker from affecting later tests.
  UnregisterSChannelCertificateChecker(id);
}

TEST_F(SChannelServerTest, ClientCertificatesFromFilesAndStores)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  // The MY store needs the client certificate for the thumbprint and issuer cases.
  Stores.AddTestClientCertificate();
  net::testing::TempFolder folder;
  const std::string open = (folder.Path() / "open.pfx").string();
  // This PKCS#12 file also carries the intermediate and has an empty password.
  testing::OpenSSLCommand({"pkcs12", "-export", "-in", certs.Leaf(), "-inkey", certs.Key(),
                           "-certfile", certs.Intermediate(), "-passout", "pass:", "-out", open});
  const std::string garbage = folder.Write("garbage.pfx", "not a PKCS#12 file");
  const std::string thumb = Thumbprint(certs.Leaf());
  struct Case {
    const char* Name;
    std::string File, Password, Hash;
    std::string Failure;  // empty: the server sees the certificate
  };
  // A case with neither file nor hash leaves the handler to find a certificate in the MY store on
  // its own.
  const Case cases[] = {
      {"PFX with password", certs.Pfx(), testing::kTLSTestPassword, "", ""},
      {"PFX without password", open, "", "", ""},
      {"by thumbprint", "", "", thumb, ""},
      {"by issuer from the MY store", "", "", "", ""},
      {"PFX with a wrong password", certs.Pfx(), "wrong", "",
       "SChannel initialization error: Cannot import the certificate."},
      {"not a PFX", garbage, "", "",
       "SChannel initialization error: Cannot import the certificate."},
      {"short thumbprint", "", "", thumb.substr(1),
       "SChannel initialization error: Invalid Certificate Hash Length, must be 40."},
      {"unknown thumbprint", "", "", std::string(40, '0'),
       "SChannel initialization error: Certificate not found in Store MY with Hash " +
           std::string(40, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case runs under both TLS 1.2 and TLS 1.3.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
      SCOPED_TRACE(version);
      // -Verify 1 makes the server demand a client certificate and check it against the test root.
      SServer server({version, "-Verify", "1", "-CAfile", certs.Root(), "-rev"});
      auto handler = Handler(server.Port());
      handler->Certificate().CertFile = c.File;
      handler->Certificate().CertFilePassword = c.Password;
      handler->Certificate().CertHash = c.Hash;
      int asked = 0;
      // Counts credential callbacks and checks that each one names this handler as its sender.
      handler->SetOnCredentials([&](TvxrIdSSLIOHandlerSocketSChannel* sender) {
        EXPECT_EQ(sender, handler.get());
        ++asked;
      });
      ASSERT_EQ(Start(*handler), c.Failure) << server.Output();
      // Failing cases end once their message matches; no data is exchanged.
      if (!c.Failure.empty()) continue;
      handler->WriteLine("with certificate");
      EXPECT_EQ(handler->ReadLine(), "etacifitrec htiw");
      // s_server logs the client certificate's subject, so this shows the certificate actually
      // arrived.
      EXPECT_NE(server.Output().find("CN = localhost"), std::string::npos) << server.Output();
      EXPECT_GE(asked, 1);
    }
  }
}

TEST_F(SChannelServerTest, DataAfterTheHandshakeRenegotiationAndClose)
{
  Stores.TrustTestRoot();
  // -nbio: with a blocking socket, s_server can sit in a read of the connection after the
  // handshake and not look at its input, so the "r" below would wait for the client.
  SServer server({"-tls1_2", "-nbio"});
  // The pipe holds this line until the server, once the client is in, reads it and sends it.
  server.Type("early");  // waits in the server's input, sent as soon as the client is in
  auto handler = Handler(server.Port());
  ASSERT_EQ(Start(*handler), "") << server.Output();
  EXPECT_EQ(handler->ReadLine(), "early");
  // The server asks for a new handshake; reads run it and go on.
  server.Type("r");
  // The server logs this once the renegotiation handshake has run, so the next line is sent after
  // it.
  ASSERT_TRUE(server.WaitForLog("SSL_do_handshake -> ")) << server.Output();
  server.Type("after the renegotiation");
  EXPECT_EQ(handler->ReadLine(), "after the renegotiation") << server.Output();
  handler->WriteLine("client after it");
  EXPECT_TRUE(server.WaitForLog("client after it")) << server.Output();
  // A record split by the server's writes still arrives whole.
  handler->SetMaxLineLength(65536);
  // 30000 bytes is more than one TLS record can carry, so the line arrives across several records.
  server.Type(std::string(30000, 'z'));
  EXPECT_EQ(handler->ReadLine(), std::string(30000, 'z'));
  // Our close sends the close notification the server reports.
  handler->Close();
  EXPECT_TRUE(server.WaitForLog("CONNECTION CLOSED")) << server.Output();
}

TEST_F(SChannelServerTest, StartUpFailuresAreReportedOnEveryConnect)
{
  SServer server({"-tls1_3", "-rev"});
  const struct {
    LoadFailure Failure;
    const char* Text;
  } cases[] = {{LoadFailure::EntryMissing, "InitSecurityInterface() not found"},
               {LoadFailure::TableNull, "InitSecurityInterface() returns nil"},
               {LoadFailure::SystemStoreFails, "CertOpenSystemStore(0, 'MY') returns 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Unloading first forces the next connect to load again, so the injected failure applies to
    // it.
    UnloadSChannel();
    InjectLoadFailure(c.Failure);
    // Two attempts check that the failure is reported on every connect, not only the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto handler = Handler(server.Port());
      EXPECT_EQ(Start(*handler), std::string("SChannel initialization error: ") + c.Text);
    }
    // Clearing the injection lets the final connect load normally and succeed.
    InjectLoadFailure(LoadFailure::None);
  }
  auto handler = Handler(server.Port());
  EXPECT_EQ(Start(*handler), "");
}

TEST_F(SChannelServerTest, AlpnNamesThatDoNotFitAreRefused)
{
  SServer server({"-tls1_3", "-rev"});
  auto handler = Handler(server.Port());
  // The names "protocol-0" to "protocol-11" take 10×10 + 2×11 = 122 bytes. With the one-byte
  // length each name carries in ALPN's wire format, they come to 134 bytes, over 128.
  for (int i = 0; i < 12; ++i) handler->ALPNProtocols().Add("protocol-" + std::to_string(i));
  EXPECT_EQ(Start(*handler),
            "SChannel initialization error: The ALPN protocol list does not fit in 128 bytes.");
}

TEST_F(SChannelServerTest, PassThroughThenTlsAndClonesKeepSettings)
{
  SServer server({"-tls1_3", "-rev"});
  // The one-argument constructor starts the handler in pass-through mode.
  auto handler = std::make_shared<TvxrIdSSLIOHandlerSocketSChannel>(ConnectTo(server.Port()));
  handler->Host = "localhost";
  handler->TLSVersion = tls1_3;
  handler->Certificate().VerifyCertificate = true;
  handler->SetReadTimeout(10000);
  EXPECT_TRUE(handler->GetPassThrough());
  EXPECT_EQ(handler->SSL(), nullptr);
  // In pass-through mode, StartSSL leaves the handler without a session.
  handler->StartSSL();  // nothing in pass-through mode
  EXPECT_EQ(handler->SSL(), nullptr);

  // The clone takes a new socket and copies the version, verification setting and host.
  auto clone = handler->Clone(ConnectTo(server.Port()));
  EXPECT_EQ(clone->TLSVersion, tls1_3);
  EXPECT_TRUE(clone->Certificate().VerifyCertificate);
  EXPECT_EQ(clone->Host, "localhost");

  // The root is trusted only now, before the session starts, because verification is switched on.
  Stores.TrustTestRoot();
  handler->SetPassThrough(false);  // starts the session
  ASSERT_NE(handler->SSL(), nullptr);
  handler->WriteLine("abc");
  EXPECT_EQ(handler->ReadLine(), "cba");
}

}  // namespace
}  // namespace ferrowire
