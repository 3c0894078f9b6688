#pragma once
// An HTTP server on a loopback port that speaks HTTP/2 in cleartext (prior knowledge) and
// answers its HTTP/2 requests the way the peer tests expect:
//   GET or HEAD /size/N      N octets of "abc...z" repeated (HEAD: the fields alone);
//   GET /push/K              a short page, pushing /size/1000, /size/1001, ... (K paths);
//   POST (any path)          the length of the body received, in decimal; to /digest, a blank
//                            and the body's FNV-1a hash (64 bits, hexadecimal) after it;
//   anything else            the server's own answer (a built-in file, else 404).
// Events run on the raising thread; requests are counted.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire::testing {

class H2TestServer : public TvxrWSHTTPServer {
 public:
  H2TestServer()
  {
    SetNotifyEvents(neNoSync);
    SetPort(0);
    SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    HTTP2Options.Enabled = true;
  }
  ~H2TestServer() override { DoDestroy(); }

  // Starts listening; Port tells where.
  void Start()
  {
    SetActive(true);
    Port = GetTCPServer().ListeningBindings().at(0).Port;
  }

  // The octets /size/N answers with.
  static TBytes Body(int64_t aSize)
  {
    TBytes body(static_cast<size_t>(aSize));
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>('a' + i % 26);
    return body;
  }

  uint16_t Port = 0;
  std::atomic<int> Requests{0};

 protected:
  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>& aHeaders,
                      const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                      int32_t aPushStreamIdentifier, rtl::Stream* aPostStream) override
  {
    ++Requests;
    const std::string method = HTTP2FieldValue(aHeaders, ":method");
    const std::string path = HTTP2FieldValue(aHeaders, ":path");
    const std::string authority = HTTP2FieldValue(aHeaders, ":authority");
    rtl::StringList headers;
    if (method == "POST") {
      const int64_t size =
          aPostStream != nullptr ? aPostStream->Size() : static_cast<int64_t>(aBytes.size());
      std::string answer = std::to_string(size);
      if (path == "/digest") answer += " " + Digest(aBytes, aPostStream);
      rtl::MemoryStream body(BytesOf(answer));
      headers.Add("Content-Type: text/plain");
      connection->DoHTTP2SendResponse(200, headers, &body, aPushStreamIdentifier,
                                      aRequestStreamIdentifier, nullptr, authority);
      return;
    }
    if (path.rfind("/size/", 0) == 0) {
      const int64_t size = rtl::StrToInt64Def(path.substr(6), -1);
      if (size >= 0 && size <= int64_t{64} * 1024 * 1024) {
        headers.Add("Content-Type: application/octet-stream");
        headers.Add("Content-Length: " + std::to_string(size));
        rtl::MemoryStream body(Body(size));
        connection->DoHTTP2SendResponse(200, headers, method == "HEAD" ? nullptr : &body,
                                        aPushStreamIdentifier, aRequestStreamIdentifier, nullptr,
                                        authority);
        return;
      }
    }
    if (path.rfind("/push/", 0) == 0) {
      rtl::StringList pushes;
      const int count = rtl::StrToIntDef(path.substr(6), 0);
      for (int i = 0; i < count; ++i) pushes.Add("/size/" + std::to_string(1000 + i));
      headers.Add("Content-Type: text/html");
      rtl::MemoryStream body(BytesOf("<html>pushed " + std::to_string(count) + "</html>"));
      connection->DoHTTP2SendResponse(200, headers, &body, aPushStreamIdentifier,
                                      aRequestStreamIdentifier, &pushes, authority);
      return;
    }
    TvxrWSHTTPServer::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                     aPushStreamIdentifier, aPostStream);
  }

 private:
  static TBytes BytesOf(const std::string& text) { return TBytes(text.begin(), text.end()); }
  // The FNV-1a hash (64 bits) of the body, in hexadecimal.
  static std::string Digest(const TBytes& aBytes, rtl::Stream* aPostStream)
  {
    uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](const uint8_t* data, size_t size) {
      for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    };
    if (aPostStream != nullptr) {
      aPostStream->SetPosition(0);
      uint8_t block[65536];
      for (size_t n; (n = aPostStream->Read(block, sizeof block)) > 0;) add(block, n);
    } else {
      add(aBytes.data(), aBytes.size());
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
  }
};

}  // namespace ferrowire::testing
