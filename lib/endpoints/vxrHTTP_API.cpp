/*
 * An HTTP API client whose public verbs each forward to an overridable Do method, and each Do
 * method goes through Call. Call builds a fresh TvxrIdHTTP for every request, hands it the shared
 * TLS options through Assign, the log settings and the caller's header lines, then runs the given
 * request on it. A failure is kept as its own exception object; with no OnHTTPAPIException handler
 * it is raised again, otherwise the handler receives it and the call returns an empty string.
 */
#include "lib/endpoints/vxrHTTP_API.h"

namespace ferrowire {

TvxrHTTPAPI_client::TvxrHTTPAPI_client()
{
  // The options are made and set to TLS 1.2 here, before any request passes them to its
  // connection.
  GetTLSOptions().Version = tls1_2;
}

TvxrIdHTTPTLS_Options& TvxrHTTPAPI_client::GetTLSOptions()
{
  // Created on first use, so every later call and every Call share this one options object.
  if (!TLSOptions_) TLSOptions_ = std::make_unique<TvxrIdHTTPTLS_Options>();
  return *TLSOptions_;
}

std::string TvxrHTTPAPI_client::Get(const std::string& aURL, const rtl::StringList* aHeaders)
{
  return DoGet(aURL, aHeaders);
}
std::string TvxrHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody,
                                     const rtl::StringList* aHeaders)
{
  return DoPost(aURL, aBody, aHeaders);
}
std::string TvxrHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody,
                                    const rtl::StringList* aHeaders)
{
  return DoPut(aURL, aBody, aHeaders);
}
std::string TvxrHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody,
                                      const rtl::StringList* aHeaders)
{
  return DoPatch(aURL, aBody, aHeaders);
}
std::string TvxrHTTPAPI_client::Delete(const std::string& aURL, const rtl::StringList* aHeader,
                                       const std::string* aBody)
{
  return DoDelete(aURL, aHeader, aBody);
}

std::string TvxrHTTPAPI_client::DoGet(const std::string& aURL, const rtl::StringList* aHeaders)
{
  return Call(aHeaders, [&](TvxrIdHTTP& http) { return http.Get(aURL); });
}
std::string TvxrHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody,
                                       const rtl::StringList* aHeaders)
{
  return Call(aHeaders, [&](TvxrIdHTTP& http) { return http.Post(aURL, aBody); });
}
std::string TvxrHTTPAPI_client::DoDelete(const std::string& aURL, const rtl::StringList* aHeaders,
                                         const std::string* aBody)
{
  return Call(aHeaders, [&](TvxrIdHTTP& http) {
    // A null body picks the Delete overload that sends no body.
    return aBody != nullptr ? http.Delete(aURL, *aBody) : http.Delete(aURL);
  });
}
std::string TvxrHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody,
                                        const rtl::StringList* aHeaders)
{
  return Call(aHeaders, [&](TvxrIdHTTP& http) { return http.Patch(aURL, aBody); });
}
std::string TvxrHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody,
                                      const rtl::StringList* aHeaders)
{
  return Call(aHeaders, [&](TvxrIdHTTP& http) { return http.Put(aURL, aBody); });
}

std::string TvxrHTTPAPI_client::Call(const rtl::StringList* aHeaders,
                                     const std::function<std::string(TvxrIdHTTP&)>& aRequest)
{
  std::unique_ptr<Exception> failure;
  try {
    TvxrIdHTTP http;
    http.TLSOptions.Assign(GetTLSOptions());
    http.SetLog(Log);
    http.LogOptions.FileName = LogFileName;
    if (aHeaders != nullptr) {
      for (int i = 0; i < aHeaders->Count(); ++i) {
        // Empty entries are skipped, so a blank line in the list adds no header.
        if (!(*aHeaders)[i].empty()) http.Request.CustomHeaders.AddLine((*aHeaders)[i]);
      }
    }
    return aRequest(http);
  } catch (const net::HttpProtocolError& e) {
    // A protocol error's copy gets ". " and its ErrorMessage appended to Message before it is
    // stored.
    auto error = std::make_unique<net::HttpProtocolError>(e);
    error->Message += ". " + e.ErrorMessage;
    failure = std::move(error);
  } catch (const Exception& e) {
    failure = e.Clone();
  }
  // With no handler, the stored failure propagates to the caller from here.
  if (!OnHTTPAPIException) failure->Raise();
  OnHTTPAPIException(this, *failure);
  // With a handler, a failure ends in an empty string, which the caller cannot tell apart from an
  // empty reply body.
  return {};
}

}  // namespace ferrowire
