#pragma once
// The registry of built-in file providers: each provider serves the text of one file by name.
// The servers look a request's file names up here and serve what the providers return.
//
// Threads: registration and lookups may run on any thread; the registry has its own lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ferrowire {

// A file provider. Each concrete provider has a static GetFileName (the file name it serves)
// and returns the file's text; it is made for one request and has no state.
class TvxrWSHTTPResponse_Base {
 public:
  virtual ~TvxrWSHTTPResponse_Base() = default;

  // The file name the provider serves; empty here.
  static std::string GetFileName() { return {}; }
  // The file's text; empty here.
  virtual std::string GetResponseMessage() { return {}; }
};

class TvxrWSHTTPResponse {
 public:
  using Factory = std::function<std::unique_ptr<TvxrWSHTTPResponse_Base>()>;

  // Appends a provider class.
  template <class Provider>
  static void RegisterFileName()
  {
    RegisterFileName(Provider::GetFileName(), [] { return std::make_unique<Provider>(); });
  }
  static void RegisterFileName(const std::string& aFileName, Factory aMake);

  // aFileName is a comma list of file names (blanks kept). For each name in order, the first
  // provider registered under it (names compared without case) is made, its text taken and
  // the provider freed; the result is every non-empty text found, each followed by CR LF.
  // Names without a provider contribute nothing.
  static std::string GetResponseMessage(std::string_view aFileName);
};

}  // namespace ferrowire
