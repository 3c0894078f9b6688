// The server's HTTP/1.1 request processing on arbitrary bytes from a client: heads, bodies by
// length and chunks, parameters, cookies, credentials, sessions and keep-alive, over an
// in-memory connection that ends after the input. The first byte picks the settings (limits,
// keep-alive, sessions, a handler that answers with what it read). Answers are written to the
// memory connection; a crash, a hang or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/HttpProcessor.h"
#include "platform/net/MemoryIOHandler.h"

using namespace ferrowire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  net::HttpProcessor processor;
  processor.KeepAlive = (settings & 1) != 0;
  processor.SessionState = (settings & 2) != 0;
  processor.AutoStartSession = (settings & 4) != 0;
  processor.MaxHeaderSize = (settings & 8) != 0 ? 256 : 65536;
  processor.MaxRequestBodySize = (settings & 16) != 0 ? 64 : 1 << 20;
  // The memory connection never makes a wait last: its chunks are there, then its end.
  processor.ReadTimeOut = 1000;
  processor.KeepAliveTimeOut = 1000;
  if ((settings & 32) != 0) {
    processor.OnCreatePostStream = [](net::TcpServerContext*, const net::HttpHeaderList&,
                                      std::unique_ptr<rtl::Stream>& stream) {
      stream = std::make_unique<rtl::MemoryStream>();
    };
  }
  processor.OnParseAuthentication = [](net::TcpServerContext*, net::HttpRequest&,
                                       const std::string& type, const std::string& value,
                                       std::string& user, std::string&, bool& handled) {
    handled = type.size() == 1;
    user = value;
  };
  processor.OnCommandGet = [settings](net::TcpServerContext*, net::HttpRequest& request,
                                      net::HttpResponse& response) {
    response.ContentText = request.Document + request.Params.Text() + request.CookieValue("a");
    if ((settings & 64) != 0 && request.PostStream) {
      response.ContentStream = std::move(request.PostStream);
    }
    response.CustomHeaders.Add("X", request.QueryParams);
  };
  processor.OnCommandOther = processor.OnCommandGet;

  net::MemoryIOHandler io;
  io.FeedInChunks(TBytes(data + 1, data + size), (settings & 128) != 0 ? 7 : size);
  io.FeedEnd();
  processor.Execute(nullptr, io);
  return 0;
}
