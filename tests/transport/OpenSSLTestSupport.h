#pragma once
// Helpers of the OpenSSL binding's tests: a fixture that leaves the binding unloaded and its
// settings at their defaults, folders composed of the stand-in libraries of the older
// generations, the stand-ins' records, the openssl command, and a certificate made at test time.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

namespace fs = std::filesystem;

// Every test starts and ends with nothing loaded, the 3.x generation asked for and no folder.
class OpenSSLTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset()
  {
    ReleaseOpenSSL();
    OpenSSLAPIVersion = OpenSSLAPI_3_0;
    SetOpenSSLLibraryPath("");
  }
};

// The folder the stand-ins of one build were put in ("1.0", "1.1", "1.0-sparse", "1.1-sparse").
inline fs::path StubFolder(const std::string& build)
{
  return fs::path(FERROWIRE_OPENSSL_STUBS) / build;
}

// A temporary folder of library files, each a copy (so that two names never share one loaded
// object).
class LibraryFolder {
 public:
  // Copies the stand-in file of a build (crypto or ssl, by its generation's file name) under
  // name.
  void AddStub(const std::string& build, const std::string& file, const std::string& name) const
  {
    fs::copy_file(fs::canonical(StubFolder(build) / file), Folder_.Path() / name,
                  fs::copy_options::overwrite_existing);
  }
  // A link named name to a file elsewhere.
  void AddLink(const fs::path& target, const std::string& name) const
  {
    fs::create_symlink(target, Folder_.Path() / name);
  }
  std::string Path() const { return Folder_.Path().string() + "/"; }
  std::string File(const std::string& name) const { return Path() + name; }

 private:
  net::testing::TempFolder Folder_;
};

// The handle of a library that is loaded; null when it is not.
inline void* LoadedLibrary(const std::string& file)
{
  return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

// Runs fn with a stand-in library that is loaded, through its handle.
template <class Fn>
void WithLoadedStub(const std::string& file, Fn fn)
{
  void* handle = LoadedLibrary(file);
  ASSERT_NE(handle, nullptr) << file << " is not loaded";
  fn(handle);
  ::dlclose(handle);
}

// The calls a loaded stand-in recorded, "name,name,".
inline std::string StubCalls(const std::string& file)
{
  std::string calls;
  WithLoadedStub(file, [&](void* handle) {
    auto get = reinterpret_cast<const char* (*)()>(::dlsym(handle, "stub_calls"));
    calls = get();
  });
  return calls;
}

// The file the system's libraries were loaded from (for a library the binding loaded).
inline fs::path LoadedFileOf(void* handle)
{
  link_map* map = nullptr;
  if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return {};
  return map->l_name;
}

// Runs the openssl command; its standard output, or a failed test. A chatty command (one that
// reports its progress on standard error) has both streams in its output, shown only when it
// fails.
inline std::string OpenSSLCommand(const std::vector<std::string>& args,
                                  const std::string& input = {}, bool chatty = false)
{
  std::vector<std::string> argv{"openssl"};
  if (chatty) argv = {"sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int code = RunProgram(argv, input, output);
  EXPECT_EQ(code, 0) << "openssl " << ::testing::PrintToString(args) << (chatty ? output : "");
  return output;
}

inline std::string ReadFile(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A certificate issued at test time by a CA of its own (openssl req and ca): subject
// "/CN=leaf.ferrowire.test/O=Ferrowire", serial 0x010A, valid from the UTCTime 491231235959Z to
// the GeneralizedTime 20500101000000Z, version 3, signed with sha256WithRSAEncryption.
class TestCertificate {
 public:
  TestCertificate()
  {
    const fs::path dir = Folder_.Path();
    Folder_.Write("index.txt", "");
    Folder_.Write("serial", "010A\n");
    Folder_.Write("ca.cnf",
                  "[ca]\n"
                  "default_ca = issuer\n"
                  "[issuer]\n"
                  "database = " +
                      (dir / "index.txt").string() +
                      "\n"
                      "new_certs_dir = " +
                      dir.string() +
                      "\n"
                      "serial = " +
                      (dir / "serial").string() +
                      "\n"
                      "default_md = sha256\n"
                      "policy = anything\n"
                      "unique_subject = no\n"
                      "x509_extensions = leaf\n"
                      "[leaf]\n"
                      "basicConstraints = CA:FALSE\n"
                      "[anything]\n"
                      "commonName = supplied\n"
                      "organizationName = optional\n");
    for (const char* key : {"ca.key", "leaf.key"}) {
      OpenSSLCommand({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                      "-out", (dir / key).string()});
    }
    OpenSSLCommand({"req", "-x509", "-key", (dir / "ca.key").string(), "-subj",
                    "/CN=Ferrowire Test CA", "-days", "2", "-out", (dir / "ca.pem").string()});
    OpenSSLCommand({"req", "-new", "-key", (dir / "leaf.key").string(), "-subj",
                    "/CN=leaf.ferrowire.test/O=Ferrowire", "-out", (dir / "leaf.csr").string()});
    OpenSSLCommand({"ca", "-batch", "-notext", "-config", (dir / "ca.cnf").string(), "-cert",
                    (dir / "ca.pem").string(), "-keyfile", (dir / "ca.key").string(), "-in",
                    (dir / "leaf.csr").string(), "-out", (dir / "leaf.pem").string(), "-startdate",
                    "491231235959Z", "-enddate", "20500101000000Z"},
                   {}, true);
  }

  fs::path Pem() const { return Folder_.Path() / "leaf.pem"; }
  fs::path Key() const { return Folder_.Path() / "leaf.key"; }
  std::string PemText() const { return ReadFile(Pem()); }
  // What openssl x509 prints for the certificate with these options.
  std::string Print(const std::vector<std::string>& options) const
  {
    std::vector<std::string> args{"x509", "-noout", "-in", Pem().string()};
    args.insert(args.end(), options.begin(), options.end());
    return OpenSSLCommand(args);
  }

 private:
  net::testing::TempFolder Folder_;
};

}  // namespace ferrowire::testing
