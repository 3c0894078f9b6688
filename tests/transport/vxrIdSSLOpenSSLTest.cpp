/*
 * Tests the layer that loads OpenSSL, and its certificate and cipher views. The OpenSSL10Test
 * fixture puts two libraries under 1.0 names in a LibraryFolder, opens them itself, and points the
 * loader at that folder with the 1.0 API. Tests set knobs through dlsym'd functions before
 * EnsureOpenSSLLoaded and read each library's comma-terminated call record afterwards. The
 * certificate views are checked field by field against the openssl command's output for the same
 * TestCertificate. MemorySessions joins two real OpenSSL 3 sessions through memory BIOs so the
 * cipher view can be read from a negotiated session.
 */
#include "lib/transport/vxrIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "tests/transport/OpenSSLTestSupport.h"

namespace ferrowire {
namespace {

using testing::LibraryFolder;
using testing::OpenSSLCommand;
using testing::OpenSSLTest;
using testing::StubCalls;
using testing::TestCertificate;

// A 1.0 folder whose stand-ins this test also holds (so their knobs can be set before the load
// and their records read after the release).
class OpenSSL10Test : public OpenSSLTest {
 protected:
  // Order matters: the files must exist before dlopen, and the library path and API version must
  // be set before any test calls EnsureOpenSSLLoaded. A fatal ASSERT here makes gtest skip the
  // test body.
  void SetUp() override
  {
    OpenSSLTest::SetUp();
    Folder.AddStub("1.0", "libcrypto.so.1.0.0", "libcrypto.so.1.0.0");
    Folder.AddStub("1.0", "libssl.so.1.0.0", "libssl.so.1.0.0");
    Crypto = ::dlopen(Folder.File("libcrypto.so.1.0.0").c_str(), RTLD_NOW | RTLD_LOCAL);
    SSLLibrary = ::dlopen(Folder.File("libssl.so.1.0.0").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Crypto, nullptr);
    ASSERT_NE(SSLLibrary, nullptr);
    SetOpenSSLLibraryPath(Folder.Path());
    OpenSSLAPIVersion = OpenSSLAPI_1_0;
  }
  // The fixture's own handles are closed only after the base teardown has run.
  void TearDown() override
  {
    OpenSSLTest::TearDown();
    ::dlclose(SSLLibrary);
    ::dlclose(Crypto);
  }

  // Looks up an exported function and casts it to the signature F the caller names. dlsym gives
  // null for a name that is not exported.
  template <class F>
  F Stub(void* library, const char* name)
  {
    return reinterpret_cast<F>(::dlsym(library, name));
  }
  // Each record is the called names in order, each followed by a comma, e.g.
  // "SSL_load_error_strings,SSL_library_init,".
  std::string CryptoCalls() { return Stub<const char* (*)()>(Crypto, "stub_calls")(); }
  std::string SSLCalls() { return Stub<const char* (*)()>(SSLLibrary, "stub_calls")(); }
  // Drives the locking callback the loader installed through CRYPTO_set_locking_callback, with a
  // CRYPTO mode and a lock index.
  void Lock(int mode, int n) { Stub<void (*)(int, int)>(Crypto, "stub_lock")(mode, n); }

  LibraryFolder Folder;
  void* Crypto = nullptr;
  void* SSLLibrary = nullptr;
};

constexpr int kLock = 1;    // CRYPTO_LOCK | CRYPTO_READ
constexpr int kUnlock = 2;  // CRYPTO_UNLOCK

// With CRYPTO_num_locks reporting 5, the lock table has indices 0 to 4. The 1.0 API reports
// version number 0.
TEST_F(OpenSSL10Test, StartsUpTheLibraryAndLocksThroughItsTable)
{
  Stub<void (*)(int)>(Crypto, "stub_set_num_locks")(5);
  ASSERT_TRUE(EnsureOpenSSLLoaded()) << OpenSSLFailedToLoad();
  EXPECT_EQ(CryptoCalls(),
            "OpenSSL_add_all_ciphers,OpenSSL_add_all_digests,CRYPTO_num_locks,"
            "CRYPTO_set_locking_callback,");
  EXPECT_EQ(SSLCalls(), "SSL_load_error_strings,SSL_library_init,");
  EXPECT_NE(OpenSSLCallbackLock(oclPassword), nullptr);
  EXPECT_EQ(OpenSSLLibraryVersionNumber(), 0u);

  // Lock 4, the table's last, is held by this thread: another thread waits for it, and passes
  // lock 3 meanwhile.
  Lock(kLock, 4);
  // The other thread takes and frees lock 3 while this thread holds 4, which shows that locks are
  // separate. It then blocks on 4.
  std::atomic<bool> otherPassed3{false};
  std::atomic<bool> otherHas4{false};
  std::thread other([&] {
    Lock(kLock, 3);
    otherPassed3 = true;
    Lock(kUnlock, 3);
    Lock(kLock, 4);
    otherHas4 = true;
    Lock(kUnlock, 4);
  });
  while (!otherPassed3) std::this_thread::yield();
  // Gives the other thread time to reach lock 4. otherHas4 still false shows that it is waiting
  // rather than passing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherHas4);
  Lock(kUnlock, 4);
  other.join();
  EXPECT_TRUE(otherHas4);

  // Releasing unregisters the callback, recorded as "CRYPTO_set_locking_callback NULL", and drops
  // the callback locks.
  ReleaseOpenSSL();
  EXPECT_TRUE(CryptoCalls().ends_with("CRYPTO_set_locking_callback NULL,"));
  EXPECT_EQ(OpenSSLCallbackLock(oclPassword), nullptr);
}

TEST_F(OpenSSL10Test, ALockNumberBeyondTheTableIsAnAssertionFailure)
{
  // The threadsafe style runs the death test in a freshly started process, so the fixture's setup
  // runs again there. The thread-based test above makes the default style unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Stub<void (*)(int)>(Crypto, "stub_set_num_locks")(5);
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // Index 5 is one past a table of 5, which holds indices 0 to 4.
  EXPECT_DEATH(Lock(kLock, 5), "Assertion failure");
}

TEST_F(OpenSSL10Test, AFailedLibraryStartLeavesNoLocksAndIsTriedAgain)
{
  // SSL_library_init reporting 0 makes the load fail after the cipher and digest registration.
  // CRYPTO_num_locks and the callback are never called, so no lock table exists.
  Stub<void (*)(int)>(SSLLibrary, "stub_set_library_init_result")(0);
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  EXPECT_EQ(OpenSSLFailedToLoad(), "");
  EXPECT_EQ(OpenSSLCouldNotLoadText(), "Could not load SSL library.");
  EXPECT_EQ(OpenSSLCallbackLock(oclStatus), nullptr);
  EXPECT_EQ(CryptoCalls(), "OpenSSL_add_all_ciphers,OpenSSL_add_all_digests,");

  // The failure is not cached: the next call runs the whole start-up again, so the SSL calls
  // appear twice.
  Stub<void (*)(int)>(SSLLibrary, "stub_set_library_init_result")(1);
  EXPECT_TRUE(EnsureOpenSSLLoaded());
  EXPECT_EQ(SSLCalls(),
            "SSL_load_error_strings,SSL_library_init,"
            "SSL_load_error_strings,SSL_library_init,");
  EXPECT_NE(OpenSSLCallbackLock(oclStatus), nullptr);
}

TEST_F(OpenSSL10Test, EightThreadsLoadOnce)
{
  // The latch releases all 8 threads at once, so they race into EnsureOpenSSLLoaded. A single pair
  // of SSL calls shows that one thread loaded the library and the rest waited for it.
  std::latch start(8);
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (EnsureOpenSSLLoaded()) ++loaded;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loaded, 8);
  EXPECT_EQ(SSLCalls(), "SSL_load_error_strings,SSL_library_init,");
}

// The base fixture has no 1.0 folder, and nothing loads OpenSSL first. 8 threads times 20 digests
// makes 160, each compared with rtl::Hash, and the crypto handle is set afterwards.
TEST_F(OpenSSLTest, EightThreadsDigestWhileOpenSSL3Loads)
{
  const TBytes data = BytesOf("eight threads, one load");
  const TBytes expected = rtl::Hash(rtl::HashKind::SHA512, data);
  std::latch start(8);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < 20; ++n) {
        if (DigestSHA512(data) == expected) ++right;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right, 160);
  EXPECT_NE(GetCryptoLibraryHandle(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Certificate views

// The certificate in OpenSSL's hands, read through the table.
X509* ReadCertificate(const std::string& pem)
{
  // The memory BIO only reads pem, and it is freed once the certificate is parsed. The X509, or
  // null if the text does not parse, goes to the caller.
  BIO* bio = OpenSSL.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = OpenSSL.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  OpenSSL.BIO_free(bio);
  return x;
}

// "key=value" of openssl x509's output.
std::string Field(const std::string& output, const std::string& key)
{
  // Returns the trimmed value of the first "key=" line, e.g. "serial=010A" gives "010A". A missing
  // key returns a marker naming it, so the comparison failure shows which key was missing.
  for (const std::string& line : rtl::Split(output, '\n')) {
    if (line.starts_with(key + "=")) return rtl::Trim(line.substr(key.size() + 1));
  }
  return "<no " + key + ">";
}

// "AB:CD" as the views write it.
std::string Lower(const std::string& text)
{
  // openssl prints hex in capitals. The views write it in lower case, so "AB:CD" becomes "ab:cd".
  return rtl::LowerCase(text);
}

// The UTC instant of a local date and time as the views give it.
time_t Instant(std::tm local)
{
  // mktime reads the tm as local time, so a tm the view fills in local time maps back to its UTC
  // instant.
  return ::mktime(&local);
}

// Offsets follow struct tm: 2049-12-31 gives tm_year 149 and tm_mon 11. timegm reads the fields as
// UTC.
time_t UTCInstant(int year, int month, int day, int hour, int minute, int second)
{
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return ::timegm(&utc);
}

using CertificateViewTest = OpenSSLTest;

TEST_F(CertificateViewTest, ViewsAgreeWithTheOpenSSLCommand)
{
  const TestCertificate certificate;
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  X509* x = ReadCertificate(certificate.PemText());
  ASSERT_NE(x, nullptr);
  TIdX509 view(x);
  const std::string printed = certificate.Print(
      {"-serial", "-subject", "-issuer", "-nameopt", "compat", "-subject_hash", "-issuer_hash"});

  // Serial 0x010A, which is 266, is written as colon-separated lower-case bytes. openssl prints it
  // as bare capitals.
  EXPECT_EQ(view.SerialNumber(), "01:0a");
  EXPECT_EQ(Field(printed, "serial"), "010A");
  EXPECT_EQ(view.Subject().OneLine(), "/CN=leaf.ferrowire.test/O=Ferrowire");
  EXPECT_EQ(view.Subject().OneLine(), Field(printed, "subject"));
  EXPECT_EQ(view.Issuer().OneLine(), Field(printed, "issuer"));
  const std::vector<std::string> lines = rtl::Split(printed, '\n');
  // The printed lines run serial, subject, issuer, subject hash, issuer hash, so the two hashes
  // are at indices 3 and 4.
  EXPECT_EQ(view.Subject().HashAsString(), lines.at(3));
  EXPECT_EQ(view.Issuer().HashAsString(), lines.at(4));
  // HashAsString is Hash as 8 zero-padded hex digits.
  EXPECT_EQ(rtl::Format("%.8x", view.Subject().Hash()), view.Subject().HashAsString());
  EXPECT_EQ(view.Subject().CertificateName(), OpenSSL.X509_get_subject_name(x));
  EXPECT_EQ(view.Certificate(), x);
  EXPECT_EQ(view.Version(), 2);

  // The validity: a UTCTime with a year below 50 and a GeneralizedTime.
  const std::string dates = certificate.Print({"-dates"});
  // "49" in a UTCTime means 2049, and 2050 can only be written as a GeneralizedTime, so both
  // encodings are exercised.
  EXPECT_EQ(Field(dates, "notBefore"), "Dec 31 23:59:59 2049 GMT");
  EXPECT_EQ(Field(dates, "notAfter"), "Jan  1 00:00:00 2050 GMT");
  EXPECT_EQ(Instant(view.notBefore()), UTCInstant(2049, 12, 31, 23, 59, 59));
  EXPECT_EQ(Instant(view.notAfter()), UTCInstant(2050, 1, 1, 0, 0, 0));

  struct Fingerprint {
    const char* Option;
    std::string Mine;
    uint32_t Length;
  };
  TIdX509Fingerprints& f = view.Fingerprints();
  const Fingerprint fingerprints[] = {
      {"-md5", f.MD5AsString(), f.MD5().Length},
      {"-sha1", f.SHA1AsString(), f.SHA1().Length},
      {"-sha224", f.SHA224AsString(), f.SHA224().Length},
      {"-sha256", f.SHA256AsString(), f.SHA256().Length},
      {"-sha384", f.SHA384AsString(), f.SHA384().Length},
      {"-sha512", f.SHA512AsString(), f.SHA512().Length},
  };
  for (const Fingerprint& fp : fingerprints) {
    const std::string output = certificate.Print({"-fingerprint", fp.Option});
    // openssl prints "<digest> Fingerprint=AB:..."; the value after '=' is trimmed and lowered.
    const std::string theirs = Lower(rtl::Trim(output.substr(output.find('=') + 1)));
    EXPECT_EQ(fp.Mine, theirs) << fp.Option;
    // n bytes are written as n two-digit pairs with n-1 colons, so the text is 3n-1 long; MD5's 16
    // bytes give 47.
    EXPECT_EQ(fp.Length * 3 - 1, theirs.size()) << fp.Option;
  }
  // The single fingerprint is the MD5 one.
  EXPECT_EQ(view.FingerprintAsString(), f.MD5AsString());

  EXPECT_EQ(view.SigInfo().SigType(), NID_sha256WithRSAEncryption);
  EXPECT_EQ(view.SigInfo().SigTypeAsString(), "sha256WithRSAEncryption");
  EXPECT_EQ(view.SigInfo().Certificate(), x);
  // openssl prints the signature's bytes in rows below "Signature Value:".
  const std::string text = certificate.Print({"-text"});
  std::string signature;
  // 16 is the length of "Signature Value:". Every non-space character after it, to the end of the
  // text, is the signature's hex.
  for (size_t at = text.find("Signature Value:") + 16; at < text.size(); ++at) {
    if (!std::isspace(static_cast<unsigned char>(text[at]))) signature += text[at];
  }
  EXPECT_EQ(view.SigInfo().Signature(), signature);
  // A 256-byte RSA signature gives 3*256-1 = 767 characters.
  EXPECT_EQ(view.SigInfo().Signature().size(), 256 * 3 - 1);

  // The printed certificate, one line each.
  const rtl::StringList& info = view.DisplayInfo();
  ASSERT_GT(info.Count(), 10);
  EXPECT_EQ(info[0], "Certificate:");
  EXPECT_NE(info.IndexOf("        Serial Number: 266 (0x10a)"), -1) << info.Text();
  EXPECT_NE(info.IndexOf("        Signature Algorithm: sha256WithRSAEncryption"), -1);

  // A copy of the name compares equal; a view that does not own the certificate leaves it.
  X509_NAME* copy = DuplicateX509Name(view.Subject().CertificateName());
  EXPECT_EQ(OpenSSL.X509_NAME_cmp(copy, OpenSSL.X509_get_subject_name(x)), 0);
  OpenSSL.X509_NAME_free(copy);
  {
    // A view made with false leaves x alone when it goes, so x can still be read on the next line.
    TIdX509 borrowed(x, false);
  }
  EXPECT_EQ(TIdX509(x, false).SerialNumber(), "01:0a");
}

TEST_F(CertificateViewTest, ViewsOfNothingAreEmpty)
{
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // Every accessor of a view over null returns its zero form: empty strings, 0, a zeroed tm, and
  // "00000000" for the hash.
  TIdX509 view(nullptr, true);
  EXPECT_EQ(view.SerialNumber(), "");
  EXPECT_EQ(view.Version(), 0);
  EXPECT_EQ(view.notBefore().tm_year, 0);
  EXPECT_EQ(view.notAfter().tm_mday, 0);
  EXPECT_EQ(view.Subject().OneLine(), "");
  EXPECT_EQ(view.Issuer().Hash(), 0u);
  EXPECT_EQ(view.Issuer().HashAsString(), "00000000");
  EXPECT_EQ(view.Fingerprints().SHA256().Length, 0u);
  EXPECT_EQ(view.Fingerprints().SHA256AsString(), "");
  EXPECT_EQ(view.FingerprintAsString(), "");
  EXPECT_EQ(view.SigInfo().Signature(), "");
  EXPECT_EQ(view.SigInfo().SigTypeAsString(), "");
  EXPECT_EQ(view.DisplayInfo().Count(), 0);
  // Two bytes 0x01 and 0x0A give "01:0a".
  EXPECT_EQ(DigestAsString(TIdSSLEVP_MD{2, {0x01, 0x0A}}), "01:0a");

  // A digest whose constructor is not resolved gives the zero value.
  const TestCertificate certificate;
  X509* x = ReadCertificate(certificate.PemText());
  TIdX509 real(x);
  // Clears the SHA-224 constructor in the loaded table, so that fingerprint comes out with length
  // 0.
  OpenSSL.EVP_sha224 = nullptr;
  EXPECT_EQ(real.Fingerprints().SHA224().Length, 0u);
  EXPECT_EQ(real.Fingerprints().SHA224AsString(), "");
}

TEST(ValidityTimeTest, TextForms)
{
  struct Case {
    const char* Text;
    bool Generalized;
    bool Read;
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  };
  // A two-digit UTCTime year below 50 means 20xx and 50 or above means 19xx, so 49 gives 2049 and
  // 50 gives 1950. The 2000-02-29 case passes because 2000 is a leap year.
  const Case cases[] = {
      {"491231235959Z", false, true, 2049, 12, 31, 23, 59, 59},
      {"500101000000Z", false, true, 1950, 1, 1, 0, 0, 0},
      {"000229120000Z", false, true, 2000, 2, 29, 12, 0, 0},
      {"491231235959", false, true, 2049, 12, 31, 23, 59, 59},  // what follows is not read
      {"20500101000000Z", true, true, 2050, 1, 1, 0, 0, 0},
      {"19500101000000Z", true, true, 1950, 1, 1, 0, 0, 0},
      {"49123123595", false, false},     // too short
      {"2050010100000Z", true, false},   // too short
      {"4912312359a9Z", false, false},   // not numeric
      {"-91231235959Z", false, false},   // not numeric
      {"491331235959Z", false, false},   // month 13
      {"490229000000Z", false, false},   // 2049 is no leap year
      {"491231245959Z", false, false},   // hour 24
      {"491231235960Z", false, false},   // second 60
      {"20500100000000Z", true, false},  // day 0
  };
  for (const Case& c : cases) {
    std::tm utc{};
    // A preset year of -1 means a successful read has to overwrite the field.
    utc.tm_year = -1;
    EXPECT_EQ(ASN1TimeTextToUTC(c.Text, c.Generalized, utc), c.Read) << c.Text;
    if (!c.Read) continue;
    EXPECT_EQ(::timegm(&utc), UTCInstant(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second))
        << c.Text;
  }
}

// ---------------------------------------------------------------------------------------------
// Cipher view

// A client and a server session of OpenSSL 3 that shake hands in memory.
class MemorySessions {
 public:
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey keep their own references, so the local
  // X509 and key are freed straight away. The client context sets no verification.
  explicit MemorySessions(const TestCertificate& certificate)
  {
    Server_ = OpenSSL.SSL_CTX_new(OpenSSL.TLS_method());
    Client_ = OpenSSL.SSL_CTX_new(OpenSSL.TLS_method());
    const std::string pem = certificate.PemText();
    const std::string key = testing::ReadFile(certificate.Key());
    BIO* bio = OpenSSL.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = OpenSSL.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    OpenSSL.BIO_free(bio);
    bio = OpenSSL.BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* pkey = OpenSSL.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    OpenSSL.BIO_free(bio);
    EXPECT_EQ(OpenSSL.SSL_CTX_use_certificate(Server_, x), 1);
    EXPECT_EQ(OpenSSL.SSL_CTX_use_PrivateKey(Server_, pkey), 1);
    OpenSSL.X509_free(x);
    OpenSSL.EVP_PKEY_free(pkey);
    ServerSSL = Session(Server_, ServerIn_, ServerOut_);
    ClientSSL = Session(Client_, ClientIn_, ClientOut_);
  }
  ~MemorySessions()
  {
    OpenSSL.SSL_free(ServerSSL);
    OpenSSL.SSL_free(ClientSSL);
    OpenSSL.SSL_CTX_free(Server_);
    OpenSSL.SSL_CTX_free(Client_);
  }

  // Runs both sides' handshake, carrying the bytes between them; true once both finished.
  bool Handshake()
  {
    // Each round steps the client, hands its bytes to the server, steps the server, and hands its
    // bytes back. It stops when both calls return 1, and gives up after 20 rounds.
    for (int round = 0; round < 20; ++round) {
      const int client = OpenSSL.SSL_connect(ClientSSL);
      Carry(ClientOut_, ServerIn_);
      const int server = OpenSSL.SSL_accept(ServerSSL);
      Carry(ServerOut_, ClientIn_);
      if (client == 1 && server == 1) return true;
    }
    return false;
  }

  SSL* ServerSSL = nullptr;
  SSL* ClientSSL = nullptr;

 private:
  // SSL_set_bio gives both BIOs to the session, so SSL_free frees them. The stored pointers stay
  // usable only while the session lives.
  static SSL* Session(SSL_CTX* ctx, BIO*& in, BIO*& out)
  {
    SSL* ssl = OpenSSL.SSL_new(ctx);
    in = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
    out = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
    OpenSSL.SSL_set_bio(ssl, in, out);  // the session owns both
    return ssl;
  }
  // Moves everything pending, 4096 bytes at a time, until BIO_read reports nothing left (0 or
  // less).
  static void Carry(BIO* from, BIO* to)
  {
    char buffer[4096];
    int n;
    while ((n = OpenSSL.BIO_read(from, buffer, sizeof(buffer))) > 0)
      OpenSSL.BIO_write(to, buffer, n);
  }

  SSL_CTX* Server_ = nullptr;
  SSL_CTX* Client_ = nullptr;
  BIO* ServerIn_ = nullptr;
  BIO* ServerOut_ = nullptr;
  BIO* ClientIn_ = nullptr;
  BIO* ClientOut_ = nullptr;
};

TEST_F(OpenSSLTest, CipherViewOfANegotiatedSession)
{
  const TestCertificate certificate;
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  MemorySessions sessions(certificate);
  // Before the handshake no cipher has been chosen, so the name is empty.
  EXPECT_EQ(TIdSSLCipher(sessions.ClientSSL).Name(), "") << "nothing negotiated yet";
  ASSERT_TRUE(sessions.Handshake());

  for (SSL* ssl : {sessions.ClientSSL, sessions.ServerSSL}) {
    const TIdSSLCipher cipher(ssl);
    ASSERT_FALSE(cipher.Name().empty());
    EXPECT_EQ(cipher.Version(), "TLSv1.3");
    // openssl ciphers -v prints the same description line, and the bits are the key's.
    EXPECT_EQ(cipher.Description(),
              OpenSSLCommand({"ciphers", "-v", "-s", "-tls1_3", "-ciphersuites", cipher.Name()}));
    const std::map<std::string, int> bits = {{"TLS_AES_256_GCM_SHA384", 256},
                                             {"TLS_AES_128_GCM_SHA256", 128},
                                             {"TLS_CHACHA20_POLY1305_SHA256", 256}};
    // Looks up the key size by suite name. bits.at throws for a suite missing from the map, which
    // fails the test.
    EXPECT_EQ(cipher.Bits(), bits.at(cipher.Name()));
  }
  // A view over no session gives an empty description and 0 bits.
  EXPECT_EQ(TIdSSLCipher(nullptr).Description(), "");
  EXPECT_EQ(TIdSSLCipher(nullptr).Bits(), 0);
}

}  // namespace
}  // namespace ferrowire
