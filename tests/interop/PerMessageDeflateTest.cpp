// Our compression extensions against python3-websockets' own permessage-deflate objects (and
// plain raw zlib streams for deflate-frame): each side negotiates from the other's header and
// decodes what the other compresses, 50 messages of mixed sizes in each direction, single-frame
// and fragmented, with context takeover on and off.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Extensions.h"
#include "platform/rtl/Crypto.h"

// Checks our WebSocket extension set against a Python child process that answers one line per
// command (CLIENT, SERVER, OFFER, ANSWER, ENCODE, DECODE, RAW, RAWENC, RAWDEC), with every byte
// string sent as hex. PythonPeer owns the child and its two pipes, and each test setting starts a
// fresh peer so no compression context leaks between cases. Each test negotiates first, by passing
// header values between our TvxrWSExtensions and the peer, and only then runs the Messages()
// corpus through both directions. The negotiated extension object keeps its compression state
// across all 50 messages, so their order matters.
extern char** environ;

namespace ferrowire {
namespace {

// The Python peer, spoken to a line at a time over its standard input and output.
class PythonPeer {
 public:
  PythonPeer()
  {
    int in[2], out[2];
    // If either pipe fails, Pid_ stays -1 and Running() reports false, so the test stops at its
    // ASSERT.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor duplicated by dup2 loses close-on-exec, so only the child's stdin and stdout
    // survive exec while the O_CLOEXEC originals close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = FERROWIRE_SOURCE_DIR "/tests/interop/permessage_deflate_peer.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    if (posix_spawn(&Pid_, argv[0], &actions, nullptr, argv, environ) != 0) Pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that ToPeer_ is the only writer and getline sees end of
    // file once the child exits.
    close(in[0]);
    close(out[1]);
    ToPeer_ = in[1];
    FromPeer_ = fdopen(out[0], "r");
  }

  ~PythonPeer()
  {
    // Closing input before waitpid is required: the peer exits on end of input, and waiting first
    // would block forever.
    if (ToPeer_ >= 0) close(ToPeer_);  // end of input ends the peer
    if (FromPeer_ != nullptr) fclose(FromPeer_);
    if (Pid_ > 0) {
      int status = 0;
      waitpid(Pid_, &status, 0);
    }
  }

  bool Running() const { return Pid_ > 0 && FromPeer_ != nullptr; }

  // Sends one command and returns the answer line.
  std::string Ask(const std::string& command)
  {
    const std::string line = command + "\n";
    // write may send only part of the line, so the loop resumes at the offset already sent.
    for (size_t sent = 0; sent < line.size();) {
      const ssize_t n = write(ToPeer_, line.data() + sent, line.size() - sent);
      // Error answers begin with "ERR", so callers' comparisons fail instead of hanging on a read.
      if (n <= 0) return "ERR peer gone";
      sent += static_cast<size_t>(n);
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    // getline allocates or grows buffer itself, which is why it starts null and is freed below.
    const ssize_t n = getline(&buffer, &capacity, FromPeer_);
    std::string answer = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "ERR no answer";
    free(buffer);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  pid_t Pid_ = -1;
  int ToPeer_ = -1;
  FILE* FromPeer_ = nullptr;
};

std::string Hex(const TBytes& bytes)
{
  return rtl::HexOf(bytes);
}

TBytes Unhex(const std::string& text)
{
  // Each pair of characters becomes one byte, e.g. "0aff" gives {0x0a, 0xff}; an odd trailing
  // character is dropped.
  TBytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Empty fields are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// 50 messages of mixed sizes and kinds: empty, tiny, around the frame-length boundaries, large;
// repetitive text, signalling-like lines that share a lot with earlier messages, and random bytes.
std::vector<TBytes> Messages()
{
  // The fixed seed makes every call return the same corpus, so reruns fail on the same message.
  std::mt19937 random(20220601);
  // 125/126/127 and 65535/65536 sit on either side of the WebSocket payload-length encoding
  // limits; the first 14 messages take these sizes in order.
  const size_t sizes[] = {0, 1, 2, 10, 125, 126, 127, 300, 1000, 4096, 65535, 65536, 70000, 150000};
  std::vector<TBytes> out;
  for (int i = 0; i < 50; ++i) {
    // Later sizes are random: below 120000 when i is a multiple of 5, otherwise below 3000, e.g.
    // i=15 may be large, i=16 is small.
    const size_t size = i < 14 ? sizes[i] : random() % (i % 5 == 0 ? 120000 : 3000);
    TBytes m(size);
    // i%3 picks the content: random bytes that barely compress, a repeated candidate line whose
    // port changes with i, or a letter pattern.
    switch (i % 3) {
      case 0:
        for (size_t k = 0; k < size; ++k) m[k] = static_cast<uint8_t>(random());
        break;
      case 1: {
        const std::string line = "a=candidate:1 1 udp 2130706431 127.0.0.1 " +
                                 std::to_string(50000 + i) + " typ host\r\n";
        for (size_t k = 0; k < size; ++k) m[k] = static_cast<uint8_t>(line[k % line.size()]);
        break;
      }
      default:
        for (size_t k = 0; k < size; ++k) m[k] = static_cast<uint8_t>('a' + (k * k + i) % 7);
    }
    out.push_back(std::move(m));
  }
  return out;
}

const std::string kPrefix = "Sec-WebSocket-Extensions: ";

// Expects exactly one header line starting with kPrefix and returns only its value; on any
// mismatch it records a failure and returns an empty string.
std::string HeaderValue(const TvxrWSExtensions& set)
{
  rtl::StringList lines;
  set.WriteHeader(lines);
  EXPECT_EQ(lines.Count(), 1);
  if (lines.Count() != 1) return {};
  // rfind from position 0 matches only at the start, so this is a starts-with test.
  EXPECT_EQ(lines[0].rfind(kPrefix, 0), 0u) << lines[0];
  return lines[0].substr(kPrefix.size());
}

// Both directions over one negotiated pair: we compress and Python decodes, Python compresses
// and we decode. Every other message is fragmented into 1000-byte frames: our whole compressed
// message is cut into frames for Python; Python's compressed frames are joined and inflated
// whole on our side.
void Exchange(PythonPeer& peer, TvxrWSExtensions& ours, const std::string& what)
{
  const std::vector<TBytes> messages = Messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    const TBytes& message = messages[i];
    // Odd-indexed messages are fragmented in both directions.
    const bool fragmented = i % 2 == 1;

    // ours -> Python
    rtl::MemoryStream stream(message);
    // The test reads the wire payload back from the same stream, so stream.Bytes() after
    // WriteStream is what Python must inflate.
    ours.WriteStream(stream);
    const TBytes wire = stream.Bytes();
    std::string frames = Hex(wire);
    // Payloads of 1000 bytes or fewer go as one frame; 2500 bytes would go as three
    // comma-separated frames of 1000, 1000 and 500.
    if (fragmented && wire.size() > 1000) {
      frames.clear();
      for (size_t at = 0; at < wire.size(); at += 1000) {
        const auto from = wire.begin() + static_cast<ptrdiff_t>(at);
        const auto to = wire.begin() + static_cast<ptrdiff_t>(std::min(at + 1000, wire.size()));
        frames += (at == 0 ? "" : ",") + Hex(TBytes(from, to));
      }
    }
    const std::string decoded = peer.Ask("DECODE " + frames);
    ASSERT_EQ(decoded, Hex(message))
        << what << ": message " << i << " of " << message.size() << " bytes, our side to Python";

    // Python -> ours
    const std::string encoded =
        peer.Ask("ENCODE " + std::to_string(fragmented ? 1000 : 0) + " " + Hex(message));
    ASSERT_EQ(encoded.rfind("ERR", 0), std::string::npos) << encoded;
    const std::vector<std::string> answer = Split(encoded, ' ');
    ASSERT_EQ(answer.size(), 2u);
    // The compressed bit is on the first frame only.
    ASSERT_EQ(answer[0], "1" + std::string(answer[0].size() - 1, '0')) << what;
    TBytes joined;
    for (const std::string& part : Split(answer[1], ',')) {
      const TBytes bytes = Unhex(part);
      joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    rtl::MemoryStream received(joined);
    // The header byte is decoded before every ReadStream, so each received message is treated as a
    // fresh compressed message.
    ours.DecodeHeader(0xC2);
    ours.ReadStream(received);
    ASSERT_EQ(received.Bytes(), message)
        << what << ": message " << i << " of " << message.size() << " bytes, Python to our side";
  }
}

// One negotiation case: Ours adjusts our extension before headers are exchanged, and Expected is
// compared with the resulting header value.
struct Setting {
  const char* Name;
  const char* PythonSettings;  // the Python factory's settings
  void (*Ours)(TvxrWSExtension_PerMessage_Deflate&);
  const char* Expected;  // the answer's header value
};

void Defaults(TvxrWSExtension_PerMessage_Deflate&) {}

TEST(PerMessageDeflateInterop, PythonClientOurServer)
{
  const Setting settings[] = {
      {"context takeover both ways", "", Defaults, "permessage-deflate;client_max_window_bits=15"},
      {"no context takeover either way", "client_no_context_takeover server_no_context_takeover",
       Defaults,
       "permessage-deflate;server_no_context_takeover;client_no_context_takeover;"
       "client_max_window_bits=15"},
      {"small windows, ours at 8", "server_max_window_bits=8 client_max_window_bits=10", Defaults,
       "permessage-deflate;server_max_window_bits=8;client_max_window_bits=10"},
      {"our server forgoes its own context", "",
       [](TvxrWSExtension_PerMessage_Deflate& p) { p.ServerNoContextTakeOver = true; },
       "permessage-deflate;client_max_window_bits=15"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.Name);
    // A new peer per setting keeps both sides' contexts from the previous case out of this one.
    PythonPeer peer;
    ASSERT_TRUE(peer.Running());
    const std::string offer = peer.Ask(std::string("CLIENT ") + s.PythonSettings);
    ASSERT_EQ(offer.rfind("permessage-deflate", 0), 0u) << offer;

    TvxrWSExtensions server;
    server.SetMode(appServer);
    server.PerMessage_Deflate().Enabled = true;
    s.Ours(server.PerMessage_Deflate());
    // Our server answers Python's offer; HeaderValue then renders that answer for Python to
    // accept.
    server.DecodeExtensions(offer);
    ASSERT_TRUE(server.ExtensionNegotiated);
    const std::string answer = HeaderValue(server);
    EXPECT_EQ(answer, s.Expected);
    // Python echoes the object it built from our answer, which must be a PerMessageDeflate.
    const std::string negotiated = peer.Ask("ANSWER " + answer);
    ASSERT_EQ(negotiated.rfind("PerMessageDeflate(", 0), 0u) << negotiated;
    Exchange(peer, server, s.Name);
  }
}

TEST(PerMessageDeflateInterop, PythonServerOurClient)
{
  const Setting settings[] = {
      {"defaults", "", Defaults, "permessage-deflate"},
      {"we ask for no context takeover either way", "",
       [](TvxrWSExtension_PerMessage_Deflate& p) {
         p.ClientNoContextTakeOver = true;
         p.ServerNoContextTakeOver = true;
       },
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"we limit the server's window", "",
       [](TvxrWSExtension_PerMessage_Deflate& p) { p.SetServerMaxWindowBits(10); },
       "permessage-deflate; server_max_window_bits=10"},
      {"our own window", "",
       [](TvxrWSExtension_PerMessage_Deflate& p) { p.SetClientMaxWindowBits(11); },
       "permessage-deflate; client_max_window_bits=11"},
      {"the server limits our window and its context",
       "client_max_window_bits=9 server_no_context_takeover", Defaults,
       "permessage-deflate; server_no_context_takeover; client_max_window_bits=9"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.Name);
    PythonPeer peer;
    ASSERT_TRUE(peer.Running());
    // SERVER only configures Python's side; its answer header comes back later in reply to OFFER.
    ASSERT_EQ(peer.Ask(std::string("SERVER ") + s.PythonSettings), "OK");

    TvxrWSExtensions client;
    client.SetMode(appClient);
    client.PerMessage_Deflate().Enabled = true;
    s.Ours(client.PerMessage_Deflate());
    // The expected strings use Python's "; " spacing, so the match is exact text, not just equal
    // parameters.
    const std::string answer = peer.Ask("OFFER " + HeaderValue(client));
    ASSERT_EQ(answer, s.Expected);
    client.DecodeExtensions(answer);
    ASSERT_TRUE(client.ExtensionNegotiated);
    ASSERT_TRUE(client.PerMessage_Deflate().Active);
    Exchange(peer, client, s.Name);
  }
}

// deflate-frame has no parameters: each message's payload is a raw deflate stream cut at a sync
// flush, with the context carried along. Python's side is plain zlib.
TEST(PerMessageDeflateInterop, DeflateFrameAgainstRawZlib)
{
  // Our side stays the same in both passes; only Python's choice to keep or reset its zlib context
  // changes.
  for (const bool pythonContext : {true, false}) {
    SCOPED_TRACE(pythonContext ? "Python keeps its context" : "Python starts afresh each message");
    PythonPeer peer;
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask(std::string("RAW 15 ") + (pythonContext ? "1" : "0")), "OK");
    TvxrWSExtensions ours;
    ours.SetMode(appServer);
    ours.DeflateFrame().Enabled = true;
    // A bare name with no parameters is enough to activate deflate-frame on our side.
    ours.DecodeExtensions("x-webkit-deflate-frame");
    ASSERT_TRUE(ours.DeflateFrame().Active);
    const std::vector<TBytes> messages = Messages();
    for (size_t i = 0; i < messages.size(); ++i) {
      rtl::MemoryStream stream(messages[i]);
      ours.WriteStream(stream);
      // Unlike Exchange, nothing is fragmented here: each message travels as one payload in each
      // direction.
      ASSERT_EQ(peer.Ask("RAWDEC " + Hex(stream.Bytes())), Hex(messages[i])) << "message " << i;
      const std::string encoded = peer.Ask("RAWENC " + Hex(messages[i]));
      rtl::MemoryStream received(Unhex(encoded));
      // As with permessage-deflate, the header must be decoded before ReadStream inflates the
      // payload.
      ours.DecodeHeader(0xC1);
      ours.ReadStream(received);
      ASSERT_EQ(received.Bytes(), messages[i]) << "message " << i;
    }
  }
}

}  // namespace
}  // namespace ferrowire
