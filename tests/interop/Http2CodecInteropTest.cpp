// Our HPACK coder and frame classes against python3-hpack and python3-hyperframe
// (tests/interop/h2_codec_peer.py): header lists both ways through whole connections, and every
// frame type built by one side and read by the other.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrHTTP2_Classes.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/H2Frames.h"

namespace ferrowire {
namespace {

using Fields = std::vector<std::string>;

// The parts between the separators, without a last empty one.
std::vector<std::string> SplitText(const std::string& text, char separator)
{
  // The peer's output ends with a newline, so splitting it leaves an empty last part; dropping
  // that part keeps one answer per line. A field with an empty last value, such as "61:" from
  // PeerText, also loses its empty part here, which FromPeer turns back into an empty value.
  std::vector<std::string> parts = rtl::Split(text, separator);
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Runs the requests through the peer script; one answer (its fields after "OK") per request.
std::vector<Fields> Peer(const std::vector<std::string>& requests)
{
  // Requests go one per line with tab-separated fields, so a request must not contain a newline
  // itself.
  std::string input;
  for (const std::string& r : requests) input += r + "\n";
  std::string output;
  // The whole batch goes to one run of the peer. The tests put every request that shares a codec
  // name, such as c0, frames or ours, into the same call, so those requests reach the peer in
  // order within a single run.
  const int code = testing::RunProgram(
      {"/usr/bin/python3", FERROWIRE_SOURCE_DIR "/tests/interop/h2_codec_peer.py"}, input, output);
  // A nonzero exit fails the test but the output is still parsed, and it is printed to show what
  // the peer reported.
  EXPECT_EQ(code, 0) << output;
  std::vector<Fields> answers;
  for (const std::string& line : SplitText(output, '\n')) {
    Fields fields = SplitText(line, '\t');
    // Each answer line has to start with OK; the marker is then removed, so an answer's fields
    // begin with its first payload field.
    EXPECT_TRUE(!fields.empty() && fields[0] == "OK") << line;
    if (!fields.empty()) fields.erase(fields.begin());
    answers.push_back(std::move(fields));
  }
  // Missing answers are padded with empty field lists, and surplus answers are dropped. Callers
  // can then index answers by request position without going past the end; the first test skips
  // the empty ones.
  EXPECT_EQ(answers.size(), requests.size()) << output;
  answers.resize(requests.size());
  return answers;
}

// Names, values and blocks cross to the peer as hex text. Octets above 0x7F, and any tab or colon,
// therefore arrive unchanged.
std::string Hex(const std::string& octets)
{
  return rtl::HexOf(BytesOf(octets));
}

// One header field as the tests write it, together with its never-indexed mark.
struct Field {
  std::string Name;
  std::string Value;
  bool Sensitive = false;

  // Only the name and value are compared through this text, so the Sensitive mark has to be
  // checked on its own.
  std::string Line() const { return Name + "=" + Value; }
  // For example, {"a", "b", true} gives "61:62:N", and the same field without the mark gives
  // "61:62".
  std::string PeerText() const { return Hex(Name) + ":" + Hex(Value) + (Sensitive ? ":N" : ""); }
};
using HeaderList = std::vector<Field>;

// Reads a field back from the peer's hex text, the reverse of PeerText.
Field FromPeer(const std::string& text)
{
  const std::vector<std::string> parts = SplitText(text, ':');
  Field f;
  f.Name = StringOf(HexTextToBytes(parts.at(0)));
  f.Value = parts.size() > 1 ? StringOf(HexTextToBytes(parts[1])) : "";
  // Only a third part equal to N marks the field as sensitive; any other third part, or none,
  // leaves it unmarked.
  f.Sensitive = parts.size() > 2 && parts[2] == "N";
  return f;
}

// Header lists as a browser and a server exchange them on one connection: requests and
// responses for changing paths, now and then a 5000-octet cookie, an authorization that must
// never be indexed, and Latin-1 octets.
std::vector<HeaderList> Connection(unsigned seed, int count)
{
  // A fixed seed makes each connection's lists repeatable, so the same seed always yields the same
  // 50 lists.
  std::mt19937 random(seed);
  const std::string agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
      "Safari/537.36";
  std::vector<HeaderList> lists;
  // Even indexes build requests and odd indexes build responses, the way the two sides take turns
  // on one connection.
  for (int i = 0; i < count; ++i) {
    HeaderList list;
    const std::string page = "/shop/item/" + std::to_string(random() % 40);
    if (i % 2 == 0) {
      // POST is used at 0, 6, 12 and so on, which are all even, so it always lands in a request.
      list = {{":method", i % 6 == 0 ? "POST" : "GET"},
              {":scheme", "https"},
              {":authority", "www.example.com"},
              {":path", page + "?ref=" + std::to_string(random())},
              {"user-agent", agent},
              {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
              {"accept-language", "en-US,en;q=0.9"},
              {"accept-encoding", "gzip, deflate, br"},
              {"referer", "https://www.example.com" + page},
              {"cookie", "session=" + std::to_string(random()) + "; theme=dark"}};
      // This extra cookie is added at i = 4, 14, 24, and so on, filled with one repeated letter;
      // at i = 4 that letter is 'e'.
      if (i % 10 == 4) list.push_back({"cookie", std::string(5000, 'a' + i % 26)});
      // The never-indexed authorization falls on even i with i % 7 == 2 (2, 16, 30, 44), so with
      // 50 lists it appears four times.
      if (i % 7 == 2) list.push_back({"authorization", "Bearer tok" + std::to_string(i), true});
    } else {
      // A 404 is sent at odd i with i % 5 == 1, which are 1, 11, 21, 31 and 41.
      list = {{":status", i % 5 == 1 ? "404" : "200"},
              {"content-type", "text/html; charset=utf-8"},
              {"content-length", std::to_string(random() % 100000)},
              {"date", "Mon, 21 Oct 2013 20:13:" + std::to_string(10 + i % 50) + " GMT"},
              {"cache-control", "max-age=" + std::to_string(i)},
              {"etag", "\"" + std::to_string(random()) + "\""},
              {"server", "Ferrowire 2022.6.0"}};
    }
    // This applies to every third list, whether request or response, and adds octets above 0x7F to
    // the value.
    if (i % 3 == 0) list.push_back({"x-latin", "caf\xE9 na\xEFve \xA9 " + std::to_string(i)});
    lists.push_back(std::move(list));
  }
  return lists;
}

// Gives name=value strings in list order, the form compared against the decoded headers' Lines().
std::vector<std::string> Lines(const HeaderList& list)
{
  std::vector<std::string> lines;
  for (const Field& f : list) lines.push_back(f.Line());
  return lines;
}

// A table-size event of a connection: before list Index the peer's limit becomes Size.
struct SizeChange {
  // This is a list index within 0..49; an index outside that range never matches, so its change is
  // never applied.
  int Index;
  int32_t Size;
};

struct ConnectionCase {
  const char* Name;
  unsigned Seed;
  std::vector<SizeChange> Changes;
};

// The second case sets the limit to 0 before the first list, so nothing can be indexed. The third
// case shrinks the table to 256, empties it at list 25, and then lets it grow again.
const ConnectionCase kConnections[] = {
    {"browser-like", 1, {}},
    {"table size 0", 2, {{0, 0}}},
    {"size changes", 3, {{10, 256}, {25, 0}, {30, 4096}, {40, 1024}}},
};

TEST(Http2CodecInteropTest, PeerEncoderIntoOurDecoder)
{
  std::vector<std::string> requests;
  // This runs parallel to requests. SIZE_MAX marks an ENCSIZE answer, which carries no block to
  // decode.
  std::vector<std::pair<size_t, size_t>> blocks;  // (connection, list) of each ENC answer
  std::vector<std::vector<HeaderList>> connections;
  // All three connections go to the peer in one run under the names c0, c1 and c2, so each peer
  // encoder sees only its own lists, in order.
  for (size_t c = 0; c < std::size(kConnections); ++c) {
    connections.push_back(Connection(kConnections[c].Seed, 50));
    for (size_t i = 0; i < connections[c].size(); ++i) {
      // Several changes at the same index would each be sent, in the order they appear in the
      // table.
      for (const SizeChange& change : kConnections[c].Changes) {
        if (change.Index == static_cast<int>(i)) {
          requests.push_back("ENCSIZE\tc" + std::to_string(c) + "\t" + std::to_string(change.Size));
          blocks.push_back({c, SIZE_MAX});
        }
      }
      std::string request = "ENC\tc" + std::to_string(c) + "\t" + (i % 2 ? "1" : "0");
      for (const Field& f : connections[c][i]) request += "\t" + f.PeerText();
      requests.push_back(request);
      blocks.push_back({c, i});
    }
  }
  const std::vector<Fields> answers = Peer(requests);

  // Each connection gets its own decoder, because the dynamic table is per-connection state and
  // its blocks must be decoded in the order the peer encoded them.
  std::vector<std::unique_ptr<TvxrHTTP2_HPACK>> decoders;
  for (size_t c = 0; c < std::size(kConnections); ++c) {
    decoders.push_back(std::make_unique<TvxrHTTP2_HPACK>());
  }
  for (size_t r = 0; r < answers.size(); ++r) {
    const auto [c, i] = blocks[r];
    // Size answers and answers that are missing are skipped; a missing answer has already failed
    // in Peer.
    if (i == SIZE_MAX || answers[r].empty()) continue;
    SCOPED_TRACE(std::string(kConnections[c].Name) + " list " + std::to_string(i));
    // The decoder gets no separate message for a size change. Under HPACK the change has to reach
    // it inside the next block, which makes this a check of how that signal is read.
    const TBytes block = HexTextToBytes(answers[r][0]);
    TvxrHTTP2DecodedHeaders headers;
    decoders[c]->Decode(block, 0, block.size(), headers);
    EXPECT_EQ(headers.Lines(), Lines(connections[c][i]));
    // After every block, the used part of our table must fit within the size the decoder has
    // accepted.
    EXPECT_LE(decoders[c]->GetDynamicTableUsedSize(), decoders[c]->GetDynamicTableSize());
  }
}

TEST(Http2CodecInteropTest, OurEncoderIntoPeerDecoder)
{
  std::vector<std::string> requests;
  std::vector<std::vector<HeaderList>> connections;
  std::vector<std::unique_ptr<TvxrHTTP2_HPACK>> encoders;
  for (size_t c = 0; c < std::size(kConnections); ++c) {
    // Adding 10 to the seed makes these lists differ from the ones the first test produces.
    connections.push_back(Connection(kConnections[c].Seed + 10, 50));
    encoders.push_back(std::make_unique<TvxrHTTP2_HPACK>());
    TvxrHTTP2_HPACK& encoder = *encoders.back();
    // The block writer of a HEADERS frame for lists without a sensitive field; the coder itself
    // for the others, so that authorization goes never-indexed.
    TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frServerWrite);
    for (size_t i = 0; i < connections[c].size(); ++i) {
      for (const SizeChange& change : kConnections[c].Changes) {
        // The limit is applied before list i is encoded, matching where the first test sends
        // ENCSIZE.
        if (change.Index == static_cast<int>(i)) encoder.SetDynamicTableSizeLimit(change.Size);
      }
      // Over successive lists this cycles through the first three values of
      // TvxrHPackHuffmanStrategy.
      encoder.HuffmanStrategy = static_cast<TvxrHPackHuffmanStrategy>(i % 3);
      const HeaderList& list = connections[c][i];
      TBytes block;
      // AddField takes only a name and a value, so lists with a sensitive field go straight to
      // Encode with a flag on each field.
      if (std::any_of(list.begin(), list.end(), [](const Field& f) { return f.Sensitive; })) {
        std::vector<TvxrHTTP2_HeaderField> fields;
        for (const Field& f : list) fields.push_back({f.Name, f.Value, f.Sensitive});
        // The used and count outputs are not read here.
        size_t used = 0;
        int count = 0;
        encoder.Encode(block, 0, fields, used, count);
      } else {
        TvxrHTTP2HeadersToEncode lines;
        for (const Field& f : list) lines.AddField(f.Name, f.Value);
        block = writer.EncodeHeaderBlock(lines);
      }
      EXPECT_LE(encoder.GetDynamicTableSize(), encoder.GetDynamicTableSizeLimit());
      // Each block goes to the peer's decoder for the same connection name, so the peer's table
      // follows ours list by list.
      requests.push_back("DEC\tc" + std::to_string(c) + "\t" + rtl::HexOf(block));
    }
    // After the 50 lists, the peer is asked for the state of its table; the two numbers in its
    // answer are checked below.
    requests.push_back("DECTABLE\tc" + std::to_string(c));
  }
  const std::vector<Fields> answers = Peer(requests);

  // r walks through the answers in request order, which gives 50 DEC answers and then one DECTABLE
  // answer per connection, 51 in all per connection.
  size_t r = 0;
  for (size_t c = 0; c < connections.size(); ++c) {
    for (size_t i = 0; i < connections[c].size(); ++i, ++r) {
      SCOPED_TRACE(std::string(kConnections[c].Name) + " list " + std::to_string(i));
      std::vector<Field> got;
      for (const std::string& text : answers[r]) got.push_back(FromPeer(text));
      // The assertion stops the test on a count mismatch before the fields are indexed in the loop
      // below.
      ASSERT_EQ(got.size(), connections[c][i].size());
      for (size_t f = 0; f < got.size(); ++f) {
        EXPECT_EQ(got[f].Line(), connections[c][i][f].Line());
        // The never-indexed mark has to survive the peer's decoding, which Line() does not
        // compare.
        EXPECT_EQ(got[f].Sensitive, connections[c][i][f].Sensitive) << got[f].Name;
      }
    }
    // The peer's table is the size ours says, within its maximum.
    ASSERT_EQ(answers[r].size(), 2u);
    // The peer's first number is its used size and its second is its table size, matched against
    // our used size and our size.
    EXPECT_EQ(std::stoi(answers[r][0]), encoders[c]->GetDynamicTableUsedSize());
    EXPECT_EQ(std::stoi(answers[r][1]), encoders[c]->GetDynamicTableSize());
    // Steps over the DECTABLE answer to reach the next connection's first list.
    ++r;
  }
}

// ---- Frames ---------------------------------------------------------------------------------

std::map<std::string, std::string> KeyValues(const Fields& fields)
{
  // A field with no '=' becomes a key with an empty value, since substr(0, npos) takes the whole
  // text. A key that comes again overwrites the earlier one.
  std::map<std::string, std::string> out;
  for (const std::string& f : fields) {
    const size_t eq = f.find('=');
    out[f.substr(0, eq)] = eq == std::string::npos ? "" : f.substr(eq + 1);
  }
  return out;
}

// A frame read by the frame object of its type, as a framer would hand it over.
std::unique_ptr<TvxrHTTP2_Frame_Base> ReadFrame(const TBytes& wire, Th2FrameRole role,
                                                TvxrHTTP2_HPACK& hpack,
                                                const TBytes& continuation = {})
{
  // The wire bytes have to hold exactly one frame; CONTINUATION data is passed separately.
  const std::vector<testing::H2WireFrame> frames = testing::H2Frames(wire);
  EXPECT_EQ(frames.size(), 1u);
  if (frames.empty()) return nullptr;
  // The frame object is chosen by the type octet from the wire, and the role tells it which side
  // is reading.
  auto frame = NewHTTP2Frame(static_cast<Th2FrameType>(frames[0].Type), role, &hpack);
  // Flags, stream and length are set first, as a framer would have set them, before the payload is
  // handed over.
  frame->ReadFlags(frames[0].Flags);
  frame->StreamIdentifier = frames[0].Stream;
  frame->FrameLength = static_cast<int32_t>(frames[0].Payload.size());
  // Frames that carry a header block also take the CONTINUATION payload, so a block split across
  // frames is decoded as one block.
  if (auto* block = dynamic_cast<TvxrHTTP2_Frame_HPACK_Base*>(frame.get())) {
    block->ReadPayload(frames[0].Payload, continuation);
  } else {
    frame->ReadPayload(frames[0].Payload);
  }
  return frame;
}

TEST(Http2CodecInteropTest, PeerBuildsEveryFrameForUs)
{
  const HeaderList request = {
      {":method", "GET"},       {":scheme", "https"}, {":authority", "example.com"},
      {":path", "/index.html"}, {"accept", "*/*"},    {"x-latin", "\xE9t\xE9"}};
  const HeaderList response = {{":status", "200"}, {"content-type", "text/plain"}};
  const HeaderList promise = {{":method", "GET"},
                              {":scheme", "https"},
                              {":authority", "example.com"},
                              {":path", "/style.css"}};
  // The peer encodes the three blocks one after another under the name frames, so its table holds
  // the request fields when it encodes the response and the promise.
  std::vector<std::string> encode;
  for (const HeaderList* list : {&request, &response, &promise}) {
    std::string r = "ENC\tframes\t1";
    for (const Field& f : *list) r += "\t" + f.PeerText();
    encode.push_back(r);
  }
  const std::vector<Fields> blocks = Peer(encode);
  ASSERT_EQ(blocks.size(), 3u);
  const std::string requestBlock = blocks[0].at(0);
  const std::string responseBlock = blocks[1].at(0);
  const std::string promiseBlock = blocks[2].at(0);
  // The first 8 hex characters are 4 octets, so the request block is split into a HEADERS part and
  // a CONTINUATION part. This needs the block to be longer than 4 octets.
  const std::string head = requestBlock.substr(0, 8);
  const std::string tail = requestBlock.substr(8);

  // The wire(i) index of each frame below is its position in this list.
  const std::vector<std::string> builds = {
      "BUILD\ttype=DATA\tstream=1\tdata=" + Hex("hello, world!"),
      "BUILD\ttype=DATA\tstream=3\tflags=END_STREAM,PADDED\tpad=5\tdata=" + Hex("odd len"),
      "BUILD\ttype=DATA\tstream=5\tflags=END_STREAM",
      "BUILD\ttype=HEADERS\tstream=1\tflags=END_HEADERS,END_STREAM\tdata=" + requestBlock,
      "BUILD\ttype=HEADERS\tstream=3\tflags=END_HEADERS,PADDED,PRIORITY\tpad=3\tdepends_on=1\t"
      "weight=200\texclusive=1\tdata=" +
          requestBlock,
      "BUILD\ttype=HEADERS\tstream=5\tflags=END_STREAM\tdata=" + head,
      "BUILD\ttype=CONTINUATION\tstream=5\tflags=END_HEADERS\tdata=" + tail,
      "BUILD\ttype=PRIORITY\tstream=7\tdepends_on=3\tweight=17\texclusive=1",
      "BUILD\ttype=RST_STREAM\tstream=7\terror_code=8",
      "BUILD\ttype=SETTINGS\tsettings=1:8192,2:0,3:100,4:1048576,5:32768,6:65536,8:1,9:1",
      "BUILD\ttype=SETTINGS\tflags=ACK",
      "BUILD\ttype=PING\topaque=0102030405060708",
      "BUILD\ttype=PING\tflags=ACK\topaque=ffeeddccbbaa9988",
      "BUILD\ttype=GOAWAY\tlast_stream=9\terror_code=1\tdebug=" + Hex("bad frame"),
      "BUILD\ttype=WINDOW_UPDATE\tstream=0\tincrement=1048576",
      "BUILD\ttype=WINDOW_UPDATE\tstream=5\tincrement=1",
      "BUILD\ttype=HEADERS\tstream=1\tflags=END_HEADERS\tdata=" + responseBlock,
      "BUILD\ttype=PUSH_PROMISE\tstream=1\tflags=END_HEADERS,PADDED\tpad=4\tpromised=2\tdata=" +
          promiseBlock,
  };
  const std::vector<Fields> frames = Peer(builds);
  ASSERT_EQ(frames.size(), builds.size());
  // Decodes the hex of the i-th built frame into wire bytes.
  auto wire = [&](size_t i) { return HexTextToBytes(frames[i].at(0)); };

  TvxrHTTP2_HPACK server;  // decodes the request blocks in the order they were made
  TvxrHTTP2_HPACK client;  // the response and promise blocks
  // The peer's encoder made the three blocks in one row: the request block's fields went into
  // its table first, so the response decoder must see the request block too.
  {
    TvxrHTTP2DecodedHeaders skip;
    const TBytes block = HexTextToBytes(requestBlock);
    client.Decode(block, 0, block.size(), skip);
  }

  {
    // The server decoder reads the request block in frames 3, 4 and 5.
    auto f = ReadFrame(wire(0), h2frServerRead, server);
    auto& d = dynamic_cast<TvxrHTTP2_Frame_Data&>(*f);
    EXPECT_EQ(d.DataString(), "hello, world!");
    EXPECT_FALSE(d.EndStream);
  }
  {
    auto f = ReadFrame(wire(1), h2frServerRead, server);
    auto& d = dynamic_cast<TvxrHTTP2_Frame_Data&>(*f);
    EXPECT_EQ(d.DataString(), "odd len");
    EXPECT_EQ(d.PadLength, 5);
    EXPECT_TRUE(d.EndStream && d.Padded);
    EXPECT_EQ(d.StreamIdentifier, 3);
  }
  {
    auto f = ReadFrame(wire(2), h2frServerRead, server);
    auto& d = dynamic_cast<TvxrHTTP2_Frame_Data&>(*f);
    EXPECT_TRUE(d.Data.empty() && d.EndStream);
  }
  // Frames 3 and 4 carry the same request block; only frame 4 is padded and carries a priority.
  for (size_t i : {3, 4}) {
    auto f = ReadFrame(wire(i), h2frServerRead, server);
    auto& h = dynamic_cast<TvxrHTTP2_Frame_Headers&>(*f);
    EXPECT_EQ(h.Headers().Lines(), Lines(request));
    EXPECT_EQ(h.Method(), "GET");
    if (i == 4) {
      EXPECT_TRUE(h.Padded && h.Priority);
      EXPECT_EQ(h.PadLength, 3);
      EXPECT_EQ(h.StreamDependency, 1);
      EXPECT_EQ(h.Weight, 200);
    } else {
      EXPECT_TRUE(h.EndStream && h.EndHeaders);
    }
  }
  {
    // The CONTINUATION frame is read on its own first to check its flag and payload. Its payload
    // is then handed to the HEADERS frame 5 that it follows.
    const TBytes continuation = testing::H2Frames(wire(6)).at(0).Payload;
    auto c = ReadFrame(wire(6), h2frServerRead, server);
    EXPECT_TRUE(dynamic_cast<TvxrHTTP2_Frame_Continuation&>(*c).EndHeaders);
    EXPECT_EQ(dynamic_cast<TvxrHTTP2_Frame_Continuation&>(*c).PayLoad, continuation);
    auto f = ReadFrame(wire(5), h2frServerRead, server, continuation);
    auto& h = dynamic_cast<TvxrHTTP2_Frame_Headers&>(*f);
    EXPECT_TRUE(h.EndStream);
    // The HEADERS frame was built with END_STREAM only; END_HEADERS sits on the CONTINUATION.
    EXPECT_FALSE(h.EndHeaders);
    EXPECT_EQ(h.Headers().Lines(), Lines(request));
  }
  {
    auto f = ReadFrame(wire(7), h2frServerRead, server);
    auto& p = dynamic_cast<TvxrHTTP2_Frame_Priority&>(*f);
    // The dependency is read as one 32-bit field with the exclusive bit on top. With exclusive set
    // and a dependency of 3, it reads as 0x80000003, which is negative as an int32_t.
    EXPECT_EQ(p.StreamDependency & 0x7FFFFFFF, 3);
    EXPECT_LT(p.StreamDependency, 0);  // the exclusive bit, read whole
    EXPECT_EQ(p.Weight, 17);
  }
  {
    auto f = ReadFrame(wire(8), h2frServerRead, server);
    EXPECT_EQ(dynamic_cast<TvxrHTTP2_Frame_RSTStream&>(*f).ErrorCode, 8u);
    EXPECT_EQ(f->StreamIdentifier, 7);
  }
  {
    auto f = ReadFrame(wire(9), h2frServerRead, server);
    auto& s = dynamic_cast<TvxrHTTP2_Frame_Settings&>(*f);
    // IDs 1 to 6 and 8 map to the fields checked here; setting 9 is sent but not checked.
    EXPECT_EQ(s.HeaderTableSize, 8192u);
    // The peer sends 2:0, so push must read as disabled.
    EXPECT_FALSE(s.EnablePush);
    EXPECT_EQ(s.MaxConcurrentStreams, 100u);
    EXPECT_EQ(s.InitialWindowSize, 1048576u);
    EXPECT_EQ(s.MaxFrameSize, 32768u);
    EXPECT_EQ(s.MaxHeaderListSize, 65536u);
    EXPECT_TRUE(s.EnableConnectProtocol);
    auto ack = ReadFrame(wire(10), h2frServerRead, server);
    EXPECT_TRUE(dynamic_cast<TvxrHTTP2_Frame_Settings&>(*ack).ACK);
  }
  {
    auto f = ReadFrame(wire(11), h2frServerRead, server);
    auto& p = dynamic_cast<TvxrHTTP2_Frame_Ping&>(*f);
    EXPECT_FALSE(p.ACK);
    // The payload is copied into TBytes so that it can go to HexOf.
    EXPECT_EQ(rtl::HexOf(TBytes(p.PayLoad.begin(), p.PayLoad.end())), "0102030405060708");
    auto ack = ReadFrame(wire(12), h2frServerRead, server);
    EXPECT_TRUE(dynamic_cast<TvxrHTTP2_Frame_Ping&>(*ack).ACK);
  }
  {
    auto f = ReadFrame(wire(13), h2frServerRead, server);
    auto& g = dynamic_cast<TvxrHTTP2_Frame_GoAway&>(*f);
    EXPECT_EQ(g.LastStreamid, 9);
    EXPECT_EQ(g.ErrorCode, 1u);
    EXPECT_EQ(g.AdditionalDebugData, "bad frame");
  }
  for (size_t i : {14, 15}) {
    auto f = ReadFrame(wire(i), h2frServerRead, server);
    // Frame 14 is the connection-wide update on stream 0, and frame 15 is the smallest increment,
    // on stream 5.
    EXPECT_EQ(dynamic_cast<TvxrHTTP2_Frame_WindowUpdate&>(*f).WindowSizeIncrement,
              i == 14 ? 1048576 : 1);
  }
  {
    // The client decoder has already seen the request block, so it can read the response block and
    // then the promise block in the order the peer encoded them.
    auto f = ReadFrame(wire(16), h2frClientRead, client);
    auto& h = dynamic_cast<TvxrHTTP2_Frame_Headers&>(*f);
    EXPECT_EQ(h.Status(), 200);
    EXPECT_EQ(h.ContentType(), "text/plain");
    auto p = ReadFrame(wire(17), h2frClientRead, client);
    auto& pp = dynamic_cast<TvxrHTTP2_Frame_PushPromise&>(*p);
    EXPECT_EQ(pp.PromisedStreamid, 2);
    EXPECT_EQ(pp.PadLength, 4);
    EXPECT_EQ(pp.URL(), "/style.css");
    EXPECT_EQ(pp.Method(), h2meGet);
  }
}

// Frames written by our frame objects, each array of one write.
struct Written {
  // Every write call adds one byte array, so a single WriteBytes that emits several frames still
  // counts as one entry.
  void Attach(TvxrHTTP2_Frame_Base& frame)
  {
    // The lambda captures this, so the Written object must outlive every write made through the
    // attached frames.
    frame.OnWriteBytes = [this](void*, const TBytes& bytes) { Writes.push_back(bytes); };
  }
  std::vector<TBytes> Writes;
};

TEST(Http2CodecInteropTest, PeerParsesEveryFrameWeWrite)
{
  TvxrHTTP2_HPACK hpack;
  // Every string is Huffman-coded, so the peer also has to read Huffman strings from our encoder.
  hpack.HuffmanStrategy = h2huAlways;
  // The counter's first new identifier is expected to be 2 in the PUSH_PROMISE frame below.
  TvxrHTTP2_StreamIdentifierCounter promised(h2frServerRead);
  Written out;
  std::vector<std::map<std::string, std::string>> expected;

  TvxrHTTP2_Frame_Data data(h2frServerWrite);
  out.Attach(data);
  data.Data = BytesOf("seven!!");
  data.Padded = true;
  data.PadLength = 6;
  data.EndStream = true;
  // The DATA frame goes through the lower-level writer, with its type, flags, stream 1 and padding
  // flag given explicitly.
  data.DoWriteFrameBytes(h2ftDATA, h2flagEND_STREAM | h2flagPADDED, 65535, data.PayLoad(), 1,
                         h2flagPADDED);
  // Each entry lists only the keys to check; a key the peer does not report is compared as "-".
  expected.push_back({{"type", "DATA"},
                      {"stream", "1"},
                      {"flags", "END_STREAM,PADDED"},
                      {"pad", "6"},
                      {"data", Hex("seven!!")}});

  TvxrHTTP2_Frame_Headers headers(&hpack, nullptr, h2frServerWrite);
  out.Attach(headers);
  headers.StreamIdentifier = 1;
  headers.EndHeaders = true;
  headers.WriteHeaders().AddField(":status", "200");
  headers.WriteHeaders().AddField("content-type", "text/html");
  headers.WriteBytes();
  // The decoded content of this block is checked later through the DEC ours request.
  expected.push_back({{"type", "HEADERS"}, {"stream", "1"}, {"flags", "END_HEADERS"}});

  TvxrHTTP2_Frame_RSTStream reset(h2frServerWrite);
  out.Attach(reset);
  reset.StreamIdentifier = 3;
  reset.ErrorCode = h2erREFUSED_STREAM;
  reset.WriteBytes();
  expected.push_back({{"type", "RST_STREAM"}, {"stream", "3"}, {"error_code", "7"}});

  TvxrHTTP2_Frame_Settings settings(h2frServerWrite);
  out.Attach(settings);
  settings.MaxConcurrentStreams = 100;
  settings.InitialWindowSize = 1048576;
  settings.EnablePush = false;
  settings.WriteBytes();
  // Only the three settings set above are expected on the wire, in ID order, on stream 0.
  expected.push_back(
      {{"type", "SETTINGS"}, {"stream", "0"}, {"flags", ""}, {"settings", "2:0,3:100,4:1048576"}});
  // The same object is written again as an acknowledgment, which must carry no settings.
  settings.ACK = true;
  settings.WriteBytes();
  expected.push_back({{"type", "SETTINGS"}, {"flags", "ACK"}, {"settings", ""}});

  TvxrHTTP2_Frame_PushPromise push(&hpack, nullptr, h2frServerWrite);
  out.Attach(push);
  // The promised ID is drawn from the counter only at write time, through this callback.
  push.OnRequestPromisedStreamId = [&](int32_t& id) { id = promised.GetNewIdentifier(); };
  push.StreamIdentifier = 1;
  push.EndHeaders = true;
  push.WriteHeaders().AddField(":method", "GET");
  push.WriteHeaders().AddField(":path", "/app.js");
  push.WriteBytes();
  expected.push_back(
      {{"type", "PUSH_PROMISE"}, {"stream", "1"}, {"promised", "2"}, {"flags", "END_HEADERS"}});

  TvxrHTTP2_Frame_Ping ping(h2frServerWrite);
  out.Attach(ping);
  ping.ACK = true;
  ping.PayLoad = {9, 8, 7, 6, 5, 4, 3, 2};
  ping.WriteBytes();
  expected.push_back({{"type", "PING"}, {"flags", "ACK"}, {"opaque", "0908070605040302"}});

  TvxrHTTP2_Frame_GoAway goaway(h2frServerWrite);
  out.Attach(goaway);
  goaway.LastStreamid = 5;
  goaway.ErrorCode = h2erCOMPRESSION_ERROR;
  goaway.AdditionalDebugData = "odd";
  goaway.WriteBytes();
  expected.push_back(
      {{"type", "GOAWAY"}, {"last_stream", "5"}, {"error_code", "9"}, {"debug", Hex("odd")}});

  TvxrHTTP2_Frame_WindowUpdate update(h2frServerWrite);
  out.Attach(update);
  update.StreamIdentifier = 7;
  // The increment is 2147483647, the largest value that fits in the 31 bits of the field.
  update.WindowSizeIncrement = 2147483647;
  update.WriteBytes();
  expected.push_back({{"type", "WINDOW_UPDATE"}, {"stream", "7"}, {"increment", "2147483647"}});

  // A block longer than a frame: HEADERS and CONTINUATION frames from one write.
  TvxrHTTP2_Frame_Headers big(&hpack, nullptr, h2frServerWrite);
  out.Attach(big);
  big.StreamIdentifier = 9;
  big.EndHeaders = true;
  big.EndStream = true;
  big.WriteHeaders().AddField(":status", "200");
  // The block is too long for one frame, and the assertion below expects it split into one HEADERS
  // frame and two CONTINUATION frames.
  big.WriteHeaders().AddField("set-cookie", std::string(40000, 'z'));
  big.WriteBytes();

  // One write for each expected frame, plus one for the big block.
  ASSERT_EQ(out.Writes.size(), expected.size() + 1);
  std::vector<std::string> requests;
  for (size_t i = 0; i < expected.size(); ++i) {
    requests.push_back("PARSE\t" + rtl::HexOf(out.Writes[i]));
  }
  // The big write is split back into frames so the peer parses each one, and their payloads are
  // joined to rebuild the whole block.
  const std::vector<testing::H2WireFrame> bigFrames = testing::H2Frames(out.Writes.back());
  ASSERT_EQ(bigFrames.size(), 3u);
  TBytes bigBlock;
  for (const testing::H2WireFrame& f : bigFrames) {
    requests.push_back("PARSE\t" + rtl::HexOf(testing::H2FrameBytes(f)));
    bigBlock.insert(bigBlock.end(), f.Payload.begin(), f.Payload.end());
  }
  // The header blocks, decoded by the peer in the order we encoded them.
  requests.push_back("DEC\tours\t" + rtl::HexOf(testing::H2Frames(out.Writes[1]).at(0).Payload));
  // The PUSH_PROMISE frame is not padded, so its payload starts with the 4-octet promised stream
  // ID; skipping those 4 octets leaves the block.
  const TBytes pushPayload = testing::H2Frames(out.Writes[5]).at(0).Payload;
  requests.push_back("DEC\tours\t" +
                     rtl::HexOf(TBytes(pushPayload.begin() + 4, pushPayload.end())));
  // The three blocks go to the peer's decoder in the order our encoder made them (headers,
  // promise, big), which keeps the two tables in step.
  requests.push_back("DEC\tours\t" + rtl::HexOf(bigBlock));
  const std::vector<Fields> answers = Peer(requests);

  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].at("type"));
    const auto got = KeyValues(answers[i]);
    for (const auto& [key, value] : expected[i]) {
      EXPECT_EQ(got.count(key) ? got.at(key) : "-", value) << key;
    }
  }
  // at is the index of the first answer for the big block's frames; the three DEC answers follow
  // them.
  const size_t at = expected.size();
  const char* bigTypes[] = {"HEADERS", "CONTINUATION", "CONTINUATION"};
  // Only the first frame carries END_STREAM, and only the last CONTINUATION carries END_HEADERS.
  const char* bigFlags[] = {"END_STREAM", "", "END_HEADERS"};
  for (size_t i = 0; i < 3; ++i) {
    auto got = KeyValues(answers[at + i]);
    EXPECT_EQ(got["type"], bigTypes[i]);
    EXPECT_EQ(got["flags"], bigFlags[i]);
    EXPECT_EQ(got["stream"], "9");
  }
  // Turns the peer's decoded fields back into name=value lines for comparison.
  auto lines = [](const Fields& fields) {
    std::vector<std::string> out;
    for (const std::string& f : fields) out.push_back(FromPeer(f).Line());
    return out;
  };
  EXPECT_EQ(lines(answers[at + 3]),
            (std::vector<std::string>{":status=200", "content-type=text/html"}));
  EXPECT_EQ(lines(answers[at + 4]), (std::vector<std::string>{":method=GET", ":path=/app.js"}));
  EXPECT_EQ(lines(answers[at + 5]),
            (std::vector<std::string>{":status=200", "set-cookie=" + std::string(40000, 'z')}));
}

}  // namespace
}  // namespace ferrowire
