#pragma once
// TvxrHTTPAPI_client: one GET, POST, PUT, PATCH or DELETE per call, each on a fresh TvxrIdHTTP
// with this component's TLS and log settings. The result is the answer's body; an error
// (a status of 400 or more gives its message, ". " and the answer's body) goes to
// OnHTTPAPIException when assigned (the call then returns an empty text), else to the caller.
//
//   TvxrHTTPAPI_client api;
//   api.GetTLSOptions().RootCertFile = "ca.pem";
//   std::string items = api.Get("https://api.example/items", nullptr);
//   api.Post("https://api.example/items", "{\"a\":1}", &headers);   // headers: "Name: value"

#include <functional>
#include <memory>
#include <string>

#include "lib/endpoints/vxrHTTP_Client.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

using TvxrHTTPAPIExceptionEvent =
    std::function<void(TvxrHTTPComponent_Base* Sender, const Exception& E)>;

class TvxrHTTPAPI_client : public TvxrHTTPComponentClient_Base {
 public:
  TvxrHTTPAPI_client();

  // aHeaders: header lines "Name: value" (may be null).
  std::string Get(const std::string& aURL, const rtl::StringList* aHeaders = nullptr);
  std::string Post(const std::string& aURL, const std::string& aBody,
                   const rtl::StringList* aHeaders = nullptr);
  std::string Put(const std::string& aURL, const std::string& aBody,
                  const rtl::StringList* aHeaders = nullptr);
  std::string Patch(const std::string& aURL, const std::string& aBody,
                    const rtl::StringList* aHeaders = nullptr);
  // Without a body when aBody is null.
  std::string Delete(const std::string& aURL, const rtl::StringList* aHeader = nullptr,
                     const std::string* aBody = nullptr);

  // Made on first use (Version tls1_2).
  TvxrIdHTTPTLS_Options& GetTLSOptions();
  void SetTLSOptions(const TvxrIdHTTPTLS_Options& value) { GetTLSOptions().Assign(value); }

  bool Log = false;
  std::string LogFileName;
  TvxrHTTPAPIExceptionEvent OnHTTPAPIException;

 protected:
  virtual std::string DoGet(const std::string& aURL, const rtl::StringList* aHeaders);
  virtual std::string DoPost(const std::string& aURL, const std::string& aBody,
                             const rtl::StringList* aHeaders);
  virtual std::string DoDelete(const std::string& aURL, const rtl::StringList* aHeaders,
                               const std::string* aBody);
  virtual std::string DoPatch(const std::string& aURL, const std::string& aBody,
                              const rtl::StringList* aHeaders);
  virtual std::string DoPut(const std::string& aURL, const std::string& aBody,
                            const rtl::StringList* aHeaders);

 private:
  // Runs one request on a new client; errors as the class comment says.
  std::string Call(const rtl::StringList* aHeaders,
                   const std::function<std::string(TvxrIdHTTP&)>& aRequest);

  std::unique_ptr<TvxrIdHTTPTLS_Options> TLSOptions_;
};

}  // namespace ferrowire
