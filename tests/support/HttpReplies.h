#pragma once
// HTTP/1.1 replies as a client sees them, taken apart by the platform's own head parser: the
// tests of the HTTP server side read what a server wrote with it. Header only: a test program
// that includes it links the platform's network library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/HttpParser.h"

namespace ferrowire::testing {

struct HttpReply {
  int Status = 0;
  net::HttpHeaderList Fields;
  std::string Body;
};

// The replies in bytes a server wrote, one after the other, bodies by Content-Length (none
// with aHeads: the requests were HEAD). An interim reply (1xx) is one of them.
inline std::vector<HttpReply> ParseReplies(std::string bytes, bool aHeads = false)
{
  std::vector<HttpReply> replies;
  while (!bytes.empty()) {
    net::HttpHeadParser head(net::HttpHeadParser::Kind::Response, 65536);
    if (head.Parse(bytes) != net::HttpParseResult::Complete) {
      ADD_FAILURE() << "not a reply: " << bytes;
      break;
    }
    HttpReply reply;
    reply.Status = head.Status;
    reply.Fields = head.Fields;
    bytes.erase(0, head.Consumed);
    if (!aHeads && head.Status >= 200) {
      const size_t length = std::stoul("0" + head.Fields.Value("Content-Length"));
      reply.Body = bytes.substr(0, length);
      bytes.erase(0, length);
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

}  // namespace ferrowire::testing
