/*
 * Tests the OpenSSL loader and the code built on it. Each loader test either puts a generation's
 * stub libraries into a temporary folder or leaves the path empty for the system's OpenSSL 3. It
 * then sets the requested generation in OpenSSLAPIVersion, calls EnsureOpenSSLLoaded, and checks
 * the resolved slots of the OpenSSL table, the comma-separated list of missing names, the texts
 * and what ReleaseOpenSSL clears. The path and generation are process-wide and must be set before
 * a load; once a load succeeds they are not read again until ReleaseOpenSSL. The raiser tests
 * compare exception messages with what the openssl tool's errstr prints for a code, and the
 * hashing tests compare the hash hooks with its dgst output.
 */
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "tests/transport/OpenSSLTestSupport.h"

namespace ferrowire {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFolder;
using testing::OpenSSLCommand;
using testing::OpenSSLTest;
using testing::StubCalls;

// The failed list's entries, sorted (the order in which they are found is free).
std::vector<std::string> FailedNames()
{
  std::vector<std::string> names = rtl::Split(OpenSSLFailedToLoad(), ',');
  std::sort(names.begin(), names.end());
  return names;
}

// Takes its argument by value, so the expected list written in a case stays as given; sorting both
// sides the same way lets EXPECT_EQ compare the names as sets.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
  std::sort(names.begin(), names.end());
  return names;
}

// A folder holding one stand-in build under the file names of a generation.
void AddGeneration(const LibraryFolder& folder, const std::string& build, uint8_t api)
{
  // Any api other than 1.0 gets the 1.1 file names, so callers pass only the two stub generations,
  // never 3.0.
  const std::string version = api == OpenSSLAPI_1_0 ? "1.0.0" : "1.1";
  folder.AddStub(build, "libcrypto.so." + version, OpenSSLCryptoLibraryName(api));
  folder.AddStub(build, "libssl.so." + version, OpenSSLSSLLibraryName(api));
}

// The text openssl errstr gives for a code.
std::string ErrStr(uint32_t code)
{
  // The code goes to the tool as eight hex digits, the form errstr reads.
  return rtl::Trim(OpenSSLCommand({"errstr", rtl::IntToHex(code, 8)}));
}

using OpenSSLLoaderTest = OpenSSLTest;

TEST_F(OpenSSLLoaderTest, EachGenerationLoadsItsOwnFilesAndExportNames)
{
  struct Case {
    uint8_t API;
    const char* Build;  // empty: the system's OpenSSL 3
    const char* StackExport;
    uint32_t VersionNumber;  // 0: the system's own
  };
  // For 1.0 the expected library version number is 0; for 1.1 it is the value the 1.1 stub's
  // OpenSSL_version_num returns.
  const Case cases[] = {{OpenSSLAPI_1_0, "1.0", "sk_num", 0},
                        {OpenSSLAPI_1_1, "1.1", "OPENSSL_sk_num", 0x1010107F},
                        {OpenSSLAPI_3_0, "", "OPENSSL_sk_num", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(OpenSSLCryptoLibraryName(c.API));
    LibraryFolder folder;
    // *c.Build != 0 tests for a non-empty build; an empty one leaves the folder unused and sets an
    // empty library path, so the system's libraries are loaded.
    if (*c.Build != 0) AddGeneration(folder, c.Build, c.API);
    SetOpenSSLLibraryPath(*c.Build != 0 ? folder.Path() : "");
    // Set before EnsureOpenSSLLoaded, which reads the requested generation.
    OpenSSLAPIVersion = c.API;
    ASSERT_TRUE(EnsureOpenSSLLoaded()) << OpenSSLFailedToLoad();
    EXPECT_EQ(OpenSSLFailedToLoad(), "");
    EXPECT_EQ(OpenSSLLoadedAPIVersion(), c.API);
    void* crypto = GetCryptoLibraryHandle();
    ASSERT_NE(crypto, nullptr);
    // The stack functions under the generation's names, and 3.x's renamed exports in their
    // one slot each.
    EXPECT_EQ(reinterpret_cast<void*>(OpenSSL.sk_num), ::dlsym(crypto, c.StackExport));
    if (c.API == OpenSSLAPI_3_0) {
      EXPECT_EQ(reinterpret_cast<void*>(OpenSSL.X509_NAME_hash),
                ::dlsym(crypto, "X509_NAME_hash_ex"));
      // For 3.x the version number is whatever the system library's own OpenSSL_version_num
      // reports, at or above 0x30000000.
      EXPECT_EQ(OpenSSLLibraryVersionNumber(), OpenSSL.OpenSSL_version_num());
      EXPECT_GE(OpenSSLLibraryVersionNumber(), 0x30000000u);
    } else {
      EXPECT_EQ(OpenSSLLibraryVersionNumber(), c.VersionNumber);
    }
    // While loaded, each of the three callback kinds has a lock; release takes them away again, as
    // the check after ReleaseOpenSSL shows.
    for (auto which : {oclPassword, oclStatus, oclVerify}) {
      EXPECT_NE(OpenSSLCallbackLock(which), nullptr);
    }
    // Release returns the loader to its unloaded state: no crypto handle, no callback locks and
    // cleared function slots such as SSL_new.
    ReleaseOpenSSL();
    EXPECT_EQ(GetCryptoLibraryHandle(), nullptr);
    EXPECT_EQ(OpenSSLCallbackLock(oclVerify), nullptr);
    EXPECT_EQ(OpenSSL.SSL_new, nullptr);
  }
}

TEST_F(OpenSSLLoaderTest, TheDefaultsAskForOpenSSL3)
{
  // Both the options' default and the process-wide default ask for 3.0, so a test that sets no
  // generation loads the system's OpenSSL 3.
  EXPECT_EQ(TvxrSocketOpenSSL_Options().APIVersion, oslAPI_3_0);
  EXPECT_EQ(OpenSSLAPIVersion.load(), OpenSSLAPI_3_0);
  EXPECT_TRUE(EnsureOpenSSLLoaded()) << OpenSSLFailedToLoad();
}

TEST_F(OpenSSLLoaderTest, MissingRequiredNamesAreListedByGeneration)
{
  struct Case {
    uint8_t API;
    const char* Build;
    std::vector<std::string> Missing;
  };
  // The sparse builds leave out, among others, a name each generation requires, names only
  // some generations require, a stack function and both names of each rule with a second name.
  const Case cases[] = {
      {OpenSSLAPI_1_0,
       "1.0-sparse",
       {"DES_set_key", "EVP_CIPHER_flags", "HMAC_CTX_init", "sk_value", "ERR_remove_state",
        "OpenSSL_add_all_algorithms", "SSL_CTX_free", "SSL_library_init"}},
      {OpenSSLAPI_1_1,
       "1.1-sparse",
       {"DES_set_key", "EVP_CIPHER_flags", "OPENSSL_sk_value", "OpenSSL_version_num",
        "ERR_remove_state", "SSL_CTX_free", "TLS_method"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Build);
    LibraryFolder folder;
    AddGeneration(folder, c.Build, c.API);
    SetOpenSSLLibraryPath(folder.Path());
    OpenSSLAPIVersion = c.API;
    // A failed load goes on resolving after the first missing name, so the list equals exactly the
    // names the build lacks.
    EXPECT_FALSE(EnsureOpenSSLLoaded());
    EXPECT_EQ(FailedNames(), Sorted(c.Missing));
    // The libraries stay loaded and what was found stays resolved.
    EXPECT_NE(GetCryptoLibraryHandle(), nullptr);
    EXPECT_NE(OpenSSL.SSL_new, nullptr);
    EXPECT_NE(OpenSSL.X509_free, nullptr);
    const std::string text = OpenSSLCouldNotLoadText();
    // One line: the markers follow each other after blanks.
    EXPECT_EQ(text, "Could not load SSL library. ***PATH*** " + folder.Path() + " ***VERSION*** " +
                        GetOpenSSLVersionText() + " ***METHODS*** " + OpenSSLFailedToLoad());
    // The version text names the generation that was asked for, even though the load failed.
    EXPECT_EQ(GetOpenSSLVersionText(), c.API == OpenSSLAPI_1_0 ? "OpenSSL 1.0" : "OpenSSL 1.1");
    ReleaseOpenSSL();
  }
}

TEST_F(OpenSSLLoaderTest, OpenSSL3FilesUnderTheOlderNamesLackExactlyTheirRenamesAndRemovals)
{
  // Loads the system's OpenSSL 3 only to learn where its crypto file lives; the SSL file is taken
  // from the same folder under 3.x's name, and release comes before the next load so the new
  // folder and generation are read.
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  const fs::path crypto = testing::LoadedFileOf(GetCryptoLibraryHandle());
  ASSERT_FALSE(crypto.empty());
  const fs::path ssl = crypto.parent_path() / OpenSSLSSLLibraryName(OpenSSLAPI_3_0);
  ReleaseOpenSSL();

  LibraryFolder folder;
  // Links the 3.x files under 1.1's names, so a 1.1 load resolves 1.1's list against 3.x's
  // exports; the missing names are those 3.x renamed, such as X509_NAME_hash, or dropped.
  folder.AddLink(crypto, OpenSSLCryptoLibraryName(OpenSSLAPI_1_1));
  folder.AddLink(ssl, OpenSSLSSLLibraryName(OpenSSLAPI_1_1));
  SetOpenSSLLibraryPath(folder.Path());
  OpenSSLAPIVersion = OpenSSLAPI_1_1;
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  EXPECT_EQ(FailedNames(), Sorted({"SSL_get_peer_certificate", "X509_NAME_hash", "EVP_MD_type",
                                   "EVP_MD_size", "EVP_MD_block_size", "EVP_CIPHER_flags",
                                   "EVP_CIPHER_type", "CRYPTO_mem_ctrl"}));
}

TEST_F(OpenSSLLoaderTest, AFailedFileIsNamedAndTheNextAttemptResumes)
{
  // No crypto library: one entry, and the SSL library is not tried.
  LibraryFolder empty;
  // Only an SSL library, under 3.x's name, is present; the generation is left at its default, 3.0,
  // so the crypto file looked for is libcrypto.so.3.
  empty.AddStub("1.1", "libssl.so.1.1", "libssl.so.3");
  SetOpenSSLLibraryPath(empty.Path());
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  // The entry is the full path of the file tried, in double quotes and ending with a period.
  EXPECT_EQ(OpenSSLFailedToLoad(), "\"Failed to load " + empty.File("libcrypto.so.3") + ".\"");
  // The SSL file, though present, was never opened, so a missing crypto library stops the load
  // before it.
  EXPECT_EQ(testing::LoadedLibrary(empty.File("libssl.so.3")), nullptr);
  EXPECT_EQ(OpenSSLCouldNotLoadText(), "Could not load SSL library. ***PATH*** " + empty.Path() +
                                           " ***VERSION*** OpenSSL 3.x ***METHODS*** " +
                                           OpenSSLFailedToLoad());

  // 1.0: the crypto library loads, the SSL library does not; the second SSL name completes it
  // and the crypto library is kept.
  LibraryFolder folder;
  folder.AddStub("1.0", "libcrypto.so.1.0.0", "libcrypto.so.1.0.0");
  SetOpenSSLLibraryPath(folder.Path());
  OpenSSLAPIVersion = OpenSSLAPI_1_0;
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  // The list now holds only the first SSL name tried for 1.0; the earlier entry is gone.
  EXPECT_EQ(OpenSSLFailedToLoad(), "\"Failed to load " + folder.File("libssl.so.1.0.0") + ".\"");
  void* crypto = GetCryptoLibraryHandle();
  ASSERT_NE(crypto, nullptr);
  // The SSL stub goes in under 1.0's second name only; the retry finds it there and keeps the
  // crypto library it already had, with the same handle as before.
  folder.AddStub("1.0", "libssl.so.1.0.0", "libssl.so.1.0.2");
  EXPECT_TRUE(EnsureOpenSSLLoaded()) << OpenSSLFailedToLoad();
  EXPECT_EQ(GetCryptoLibraryHandle(), crypto);
  EXPECT_NE(testing::LoadedLibrary(folder.File("libssl.so.1.0.2")), nullptr);
  ReleaseOpenSSL();

  // 1.1 has no second SSL name: a 1.0 file under it is never taken.
  LibraryFolder mixed;
  mixed.AddStub("1.1", "libcrypto.so.1.1", "libcrypto.so.1.1");
  // The SSL file present carries 1.0's second name, which a 1.1 load does not look for, so its
  // list names libssl.so.1.1.
  mixed.AddStub("1.0", "libssl.so.1.0.0", "libssl.so.1.0.2");
  SetOpenSSLLibraryPath(mixed.Path());
  OpenSSLAPIVersion = OpenSSLAPI_1_1;
  EXPECT_FALSE(EnsureOpenSSLLoaded());
  EXPECT_EQ(OpenSSLFailedToLoad(), "\"Failed to load " + mixed.File("libssl.so.1.1") + ".\"");

  // Asking for another generation after a failure starts again with that generation's files.
  OpenSSLAPIVersion = OpenSSLAPI_3_0;
  SetOpenSSLLibraryPath("");
  EXPECT_TRUE(EnsureOpenSSLLoaded()) << OpenSSLFailedToLoad();
  EXPECT_EQ(OpenSSLLoadedAPIVersion(), OpenSSLAPI_3_0);
  // The 1.1 crypto file that the failed attempt loaded is no longer loaded in the process once 3.x
  // has loaded.
  EXPECT_EQ(testing::LoadedLibrary(mixed.File("libcrypto.so.1.1")), nullptr);
}

TEST_F(OpenSSLLoaderTest, TheFirstLoadFixesTheGenerationAndTheFolder)
{
  LibraryFolder folder;
  AddGeneration(folder, "1.0", OpenSSLAPI_1_0);
  SetOpenSSLLibraryPath(folder.Path());
  OpenSSLAPIVersion = OpenSSLAPI_1_0;
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  void* crypto = GetCryptoLibraryHandle();
  // The SSL stub's record after the first load, kept to show later that a second
  // EnsureOpenSSLLoaded makes no further start-up calls.
  const std::string calls = StubCalls(folder.File("libssl.so.1.0.0"));

  OpenSSLAPIVersion = OpenSSLAPI_3_0;
  SetOpenSSLLibraryPath("");
  // Succeeds at once with the loaded 1.0 libraries: the changed generation and the empty path are
  // not read while a load stands.
  EXPECT_TRUE(EnsureOpenSSLLoaded());
  EXPECT_EQ(GetCryptoLibraryHandle(), crypto);
  EXPECT_EQ(StubCalls(folder.File("libssl.so.1.0.0")), calls) << "nothing started again";
  // Every branch goes on reading the loaded generation.
  EXPECT_EQ(OpenSSLLoadedAPIVersion(), OpenSSLAPI_1_0);
  // Codes are split in the loaded generation's layout: in 1.0's the library is the top byte, so
  // 0x0906D06C gives 0x09, which is 9.
  EXPECT_EQ(ERR_GET_LIB(0x0906D06C), 9);
}

TEST(OpenSSLLibraryPathTest, TheFolderEndsInOneDelimiter)
{
  // A delimiter is added only when one is missing, and an empty folder stays empty instead of
  // becoming "/".
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/ssl", "/opt/ssl/"}, {"/opt/ssl/", "/opt/ssl/"}, {"", ""}};
  for (const auto& [folder, stored] : cases) {
    SetOpenSSLLibraryPath(folder);
    EXPECT_EQ(GetOpenSSLLibraryPath(), stored) << folder;
  }
}

TEST_F(OpenSSLLoaderTest, ErrorCodesSplitByTheLoadedGeneration)
{
  struct Case {
    uint8_t API;
    uint32_t Code;  // PEM's "no start line" in the generation's layout
  };
  // In 1.x the library is the top byte and the reason is the low twelve bits, so 0x0909006C gives
  // 0x09 and 0x06C; in 3.x the library starts at bit 23, so 0x0480006C also gives 9, with reason
  // 0x6C.
  for (const Case& c : {Case{OpenSSLAPI_3_0, 0x0480006C}, Case{OpenSSLAPI_1_0, 0x0906D06C},
                        Case{OpenSSLAPI_1_1, 0x0909006C}}) {
    LibraryFolder folder;
    // 3.0 sets no path, so it comes first in the list, before any stub folder has been set.
    if (c.API != OpenSSLAPI_3_0) {
      AddGeneration(folder, c.API == OpenSSLAPI_1_0 ? "1.0" : "1.1", c.API);
      SetOpenSSLLibraryPath(folder.Path());
    }
    OpenSSLAPIVersion = c.API;
    ASSERT_TRUE(EnsureOpenSSLLoaded());
    EXPECT_EQ(ERR_GET_LIB(c.Code), ERR_LIB_PEM) << std::hex << c.Code;
    EXPECT_EQ(ERR_GET_REASON(c.Code), PEM_R_NO_START_LINE) << std::hex << c.Code;
    ReleaseOpenSSL();
  }
}

TEST_F(OpenSSLLoaderTest, OptionsGoThroughTheExportedSettersFrom11On)
{
  struct Case {
    uint8_t API;
    const char* Build;
    const char* Calls;
  };
  // On 1.0, setting and clearing options go through SSL_CTX_ctrl, which the stub records with
  // command and argument; from 1.1 on they reach the exported setters, which record only their
  // names.
  const Case cases[] = {
      {OpenSSLAPI_1_0, "1.0", "SSL_CTX_ctrl 32 4,SSL_CTX_ctrl 77 4,"},
      {OpenSSLAPI_1_1, "1.1", "SSL_CTX_set_options,SSL_CTX_clear_options,"},
  };
  for (const Case& c : cases) {
    LibraryFolder folder;
    AddGeneration(folder, c.Build, c.API);
    SetOpenSSLLibraryPath(folder.Path());
    OpenSSLAPIVersion = c.API;
    ASSERT_TRUE(EnsureOpenSSLLoaded());
    const std::string ssl = folder.File(OpenSSLSSLLibraryName(c.API));
    // Empties the SSL stub's record after the load's own start-up calls, so only the two option
    // calls remain to compare.
    testing::WithLoadedStub(ssl, [](void* handle) {
      reinterpret_cast<void (*)()>(::dlsym(handle, "stub_clear_calls"))();
    });
    // A null context is enough here because the stubs never read it.
    SetSSLCtxOptions(nullptr, 4);
    ClearSSLCtxOptions(nullptr, 4);
    EXPECT_EQ(StubCalls(ssl), c.Calls);
    ReleaseOpenSSL();
  }

  // OpenSSL 3 itself: the options stick and come off again, and the control wrappers reach
  // the context.
  OpenSSLAPIVersion = OpenSSLAPI_3_0;
  SetOpenSSLLibraryPath("");
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  SSL_CTX* ctx = OpenSSL.SSL_CTX_new(OpenSSL.TLS_method());
  ASSERT_NE(ctx, nullptr);
  // The setter's result includes the bit just set, and the clearer's result lacks the bit just
  // cleared.
  EXPECT_NE(SetSSLCtxOptions(ctx, SSL_OP_NO_TLSv1_3) & SSL_OP_NO_TLSv1_3, 0u);
  EXPECT_EQ(ClearSSLCtxOptions(ctx, SSL_OP_NO_TLSv1_3) & SSL_OP_NO_TLSv1_3, 0u);
  // The protocol bounds are set through wrappers and read back with SSL_CTX_ctrl's get commands,
  // showing that both reach the same context.
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  EXPECT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), 1);
  EXPECT_EQ(OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr), TLS1_2_VERSION);
  EXPECT_EQ(OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MAX_PROTO_VERSION, 0, nullptr), TLS1_3_VERSION);
  EXPECT_NE(SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY) & SSL_MODE_AUTO_RETRY, 0);
  OpenSSL.SSL_CTX_free(ctx);

  BIO* bio = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
  // Five bytes written into a memory BIO are both pending and readable through BIO_get_mem_data.
  ASSERT_EQ(OpenSSL.BIO_write(bio, "hello", 5), 5);
  EXPECT_EQ(BIO_pending(bio), 5);
  char* data = nullptr;
  ASSERT_EQ(BIO_get_mem_data(bio, &data), 5);
  EXPECT_EQ(std::string(data, 5), "hello");
  OpenSSL.BIO_free(bio);
}

// ---------------------------------------------------------------------------------------------
// Raisers

// OpenSSL 3 loaded, its SSL library's texts too (which its first context loads).
class OpenSSLRaiserTest : public OpenSSLTest {
 protected:
  void SetUp() override
  {
    OpenSSLTest::SetUp();
    ASSERT_TRUE(EnsureOpenSSLLoaded());
    OpenSSL.SSL_CTX_free(OpenSSL.SSL_CTX_new(OpenSSL.TLS_method()));
  }
};

TEST_F(OpenSSLRaiserTest, CryptoErrorsCarryOpenSSLsTextOfTheQueuedCode)
{
  const std::string garbage = "not a certificate";
  // Run once with a message and once with none, to check both message forms.
  for (const std::string message : {"Could not load certificate.", ""}) {
    BIO* bio = OpenSSL.BIO_new_mem_buf(garbage.data(), static_cast<int>(garbage.size()));
    // Text that is not PEM makes the read fail and queues PEM's "no start line" error, as the
    // checks after the catch confirm.
    EXPECT_EQ(OpenSSL.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
    OpenSSL.BIO_free(bio);
    // Peeked, not taken, so the raiser still finds it queued and must report the same code.
    const uint32_t queued = static_cast<uint32_t>(OpenSSL.ERR_peek_error());
    ASSERT_NE(queued, 0u);
    try {
      EIdOSSLLoadingCertError::RaiseException(message);
      FAIL() << "no exception";
    } catch (const EIdOSSLLoadingCertError& e) {
      EXPECT_EQ(e.ErrorCode, queued);
      // An empty message gives the code's text alone; otherwise the message, a colon and a blank
      // come before it.
      EXPECT_EQ(e.Message, message.empty() ? ErrStr(queued) : message + ": " + ErrStr(queued));
      EXPECT_EQ(e.ClassName(), "EIdOSSLLoadingCertError");
    }
    EXPECT_EQ(ERR_GET_LIB(queued), ERR_LIB_PEM);
    EXPECT_EQ(ERR_GET_REASON(queued), PEM_R_NO_START_LINE);
    // Empties the queue so that the next round's peek sees only its own error.
    OpenSSL.ERR_clear_error();
  }

  // The errors this binding pushes read back as OpenSSL's own.
  X509err(0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  SSLerr(0, SSL_R_BAD_DATA);
  const uint32_t x509 = static_cast<uint32_t>(OpenSSL.ERR_get_error());
  const uint32_t ssl = static_cast<uint32_t>(OpenSSL.ERR_get_error());
  EXPECT_EQ(ERR_GET_LIB(x509), ERR_LIB_X509);
  EXPECT_EQ(ERR_GET_REASON(x509), X509_R_CERT_ALREADY_IN_HASH_TABLE);
  EXPECT_EQ(ERR_GET_LIB(ssl), ERR_LIB_SSL);
  // The binding's error text for a code matches the tool's, for X509 and SSL errors alike.
  EXPECT_EQ(detail::OpenSSLErrorText(x509, ""), ErrStr(x509));
  EXPECT_EQ(detail::OpenSSLErrorText(ssl, ""), ErrStr(ssl));
}

TEST_F(OpenSSLRaiserTest, SSLErrorsByTheirCode)
{
  const std::string eof = "EOF was observed that violates the protocol";
  struct Case {
    const char* Name;
    uint32_t Code;
    int32_t Ret;
    bool Queue;  // an error waits in the queue
    std::string Message;
    std::string Class;
    std::string Text;  // "queued": the queued error's text after the message
  };
  // The class raised follows the code and the result: SSL_ERROR_SYSCALL with 0 and nothing queued
  // is an unexpected EOF; SYSCALL with -1 and a queued error, or SSL_ERROR_SSL, becomes the
  // underlying crypto error carrying the queued code; other codes, or SYSCALL with a positive
  // result, give the message and the text of the SSL_ERROR code itself.
  const Case cases[] = {
      {"EOF", SSL_ERROR_SYSCALL, 0, false, "", "EIdOSSLConnectError", eof},
      {"EOF after a message", SSL_ERROR_SYSCALL, 0, false, "Error connecting with SSL.",
       "EIdOSSLConnectError", "Error connecting with SSL.: " + eof},
      {"system call with a queued cause", SSL_ERROR_SYSCALL, -1, true, "m",
       "EIdOSSLUnderlyingCryptoError", "queued"},
      {"SSL library failure", SSL_ERROR_SSL, -1, true, "m", "EIdOSSLUnderlyingCryptoError",
       "queued"},
      {"other code", SSL_ERROR_ZERO_RETURN, 0, false, "m", "EIdOSSLConnectError",
       "m: " + ErrStr(SSL_ERROR_ZERO_RETURN)},
      {"system call with a positive result", SSL_ERROR_SYSCALL, 1, false, "m",
       "EIdOSSLConnectError", "m: " + ErrStr(SSL_ERROR_SYSCALL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    uint32_t queued = 0;
    if (c.Queue) {
      SSLerr(0, SSL_R_BAD_DATA);
      queued = static_cast<uint32_t>(OpenSSL.ERR_peek_error());
    }
    try {
      EIdOSSLConnectError::RaiseExceptionCode(c.Code, c.Ret, c.Message);
      FAIL() << "no exception";
    } catch (const EIdOSSLUnderlyingCryptoError& e) {
      EXPECT_EQ(c.Class, e.ClassName());
      EXPECT_EQ(e.ErrorCode, queued);
      EXPECT_EQ(e.Message, c.Message + ": " + ErrStr(queued));
    } catch (const EIdOSSLConnectError& e) {
      EXPECT_EQ(c.Class, e.ClassName());
      EXPECT_EQ(e.Message, c.Text);
      EXPECT_EQ(e.ErrorCode, c.Code);
      EXPECT_EQ(e.RetCode, c.Ret);
    }
    OpenSSL.ERR_clear_error();
  }

  // A failed system call without a queued cause is the socket's own error.
  errno = ECONNRESET;
  try {
    EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, -1);
    FAIL() << "no exception";
  } catch (const net::SocketError& e) {
    EXPECT_EQ(e.ErrorCode, ECONNRESET);
  }
}

// ---------------------------------------------------------------------------------------------
// Hashing hooks

using OpenSSLHashHookTest = OpenSSLTest;

TEST_F(OpenSSLHashHookTest, NothingIsAvailableBeforeALoad)
{
  // Before any load the hooks report nothing, and turning FIPS mode on fails.
  EXPECT_FALSE(OpenSSLIsHashingIntfAvail());
  EXPECT_FALSE(OpenSSLIsHashIntfAvail(hiaSHA256));
  EXPECT_FALSE(OpenSSLIsHMACAvail());
  EXPECT_FALSE(OpenSSLIsHMACIntfAvail(hiaSHA256));
  EXPECT_FALSE(OpenSSLGetFIPSMode());
  EXPECT_FALSE(OpenSSLSetFIPSMode(true));
}

TEST_F(OpenSSLHashHookTest, DigestsThroughOpenSSLEqualOpenSSLDgst)
{
  std::string mebibyte(1 << 20, '\0');
  // A pattern without a short period, so that the two halves fed below differ: byte i is i*7 +
  // i/251 cut to eight bits, e.g. i = 1 gives 7 and i = 251 gives 1758, that is 222.
  for (size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i * 7 + i / 251);
  struct Digest {
    TIdHashIntfAlgorithm Algorithm;
    const char* Name;
  };
  const Digest digests[] = {{hiaMD4, "-md4"},       {hiaMD5, "-md5"},       {hiaSHA1, "-sha1"},
                            {hiaSHA224, "-sha224"}, {hiaSHA256, "-sha256"}, {hiaSHA384, "-sha384"},
                            {hiaSHA512, "-sha512"}};

  // The foundation's routines load OpenSSL on their first use.
  EXPECT_EQ(rtl::HexOf(DigestSHA256(BytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(GetCryptoLibraryHandle(), nullptr);
  EXPECT_TRUE(OpenSSLIsHashingIntfAvail());
  // MD2 is reported unavailable, while each of the seven digests below must be available.
  EXPECT_FALSE(OpenSSLIsHashIntfAvail(hiaMD2));

  // Empty, short and one-mebibyte inputs check a digest with nothing, with less than one block and
  // across many blocks.
  for (const std::string& data : {std::string(), std::string("abc"), mebibyte}) {
    for (const Digest& d : digests) {
      ASSERT_TRUE(OpenSSLIsHashIntfAvail(d.Algorithm)) << d.Name;
      TIdHashIntfCtx ctx;
      try {
        ctx = OpenSSLGetHashInst(d.Algorithm);
      } catch (const EIdDigestInitEx& e) {
        // MD4 lives in OpenSSL 3's legacy provider, which is not loaded by default.
        EXPECT_EQ(d.Algorithm, hiaMD4) << e.Message;
        EXPECT_TRUE(e.Message.starts_with("EVP_DigestInit_ex error: error:")) << e.Message;
        continue;
      }
      // dgst -r prints the hex digest, a blank and the input's name, so the first field is the
      // digest.
      const std::string expected =
          rtl::Split(OpenSSLCommand({"dgst", d.Name, "-r"}, data), ' ').front();
      // Fed in two pieces.
      OpenSSLUpdateHashInst(ctx, data.data(), data.size() / 2);
      OpenSSLUpdateHashInst(ctx, data.data() + data.size() / 2, data.size() - data.size() / 2);
      EXPECT_EQ(rtl::HexOf(OpenSSLFinalHashInst(ctx)), expected) << d.Name << " " << data.size();
      // Finishing releases the state, so the holder tests false afterwards.
      EXPECT_FALSE(ctx) << "released";
    }
    const TBytes bytes = BytesOf(data);
    // The foundation's SHA-2 routines, now loaded through OpenSSL, match rtl::Hash for each input.
    EXPECT_EQ(DigestSHA256(bytes), rtl::Hash(rtl::HashKind::SHA256, bytes));
    EXPECT_EQ(DigestSHA384(bytes), rtl::Hash(rtl::HashKind::SHA384, bytes));
    EXPECT_EQ(DigestSHA512(bytes), rtl::Hash(rtl::HashKind::SHA512, bytes));
  }

  // A state that is never finished is released with its holder.
  TIdHashIntfCtx unfinished = OpenSSLGetHashInst(hiaSHA256);
  OpenSSLUpdateHashInst(unfinished, "x", 1);
}

TEST_F(OpenSSLHashHookTest, HMACGoesThroughOpenSSLOnlyOn10)
{
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // With OpenSSL 3 loaded the HMAC hook is off, yet the foundation's HMAC still gives the RFC's
  // expected value.
  EXPECT_FALSE(OpenSSLIsHMACAvail());
  // RFC 4231 test case 2, computed by the foundation's own HMAC.
  EXPECT_EQ(rtl::HexOf(HMACSHA256Bytes(BytesOf("what do ya want for nothing?"), BytesOf("Jefe"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  ReleaseOpenSSL();

  LibraryFolder folder;
  AddGeneration(folder, "1.0", OpenSSLAPI_1_0);
  SetOpenSSLLibraryPath(folder.Path());
  OpenSSLAPIVersion = OpenSSLAPI_1_0;
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  // With the 1.0 stubs the HMAC hook is on, and SHA-1 HMAC is offered.
  EXPECT_TRUE(OpenSSLIsHMACAvail());
  EXPECT_TRUE(OpenSSLIsHMACIntfAvail(hiaSHA1));
  EXPECT_FALSE(OpenSSLIsHMACIntfAvail(hiaSHA256)) << "the stand-in has no EVP_sha256";
}

}  // namespace
}  // namespace ferrowire
