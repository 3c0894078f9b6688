/*
 * Tests for the WebSocket extension set, covering permessage-deflate and x-webkit-deflate-frame.
 * The set is first put in server or client mode and given the extensions it may use.
 * DecodeExtensions then reads a peer's Sec-WebSocket-Extensions value, and WriteHeader writes the
 * offer or the answer. Once an extension is negotiated, EncodeHeader and DecodeHeader carry the
 * RSV1 compressed bit of each frame's first byte. WriteStream and ReadStream deflate and inflate
 * the payload, and the receive side is bounded by a size limit or a growth callback. The later
 * tests build a negotiated client and server pair through a real offer and answer, then send
 * payloads between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "lib/foundation/vxrWebSocket_Extensions.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {
namespace {

std::string Line(const std::string& value)
{
  // The set writes every line in this form, so expected answers and offers are built with the same
  // prefix.
  return "Sec-WebSocket-Extensions: " + value;
}

std::vector<std::string> Lines(const TvxrWSExtensions& set)
{
  // WriteHeader appends to a caller-supplied list, and the list's lines are returned for direct
  // comparison with a case's expected vector.
  rtl::StringList header;
  set.WriteHeader(header);
  return header.Lines();
}

// A server set with the given extensions enabled.
void MakeServer(TvxrWSExtensions& set, bool perMessage, bool deflateFrame)
{
  // Mode must be set before DecodeExtensions, because the same offer text is read as an offer in
  // server mode and as an answer in client mode.
  set.SetMode(appServer);
  set.PerMessage_Deflate().Enabled = perMessage;
  set.DeflateFrame().Enabled = deflateFrame;
}

TEST(ExtensionNegotiationTest, ServerAnswers)
{
  // Each case names the enabled extensions, the client's offer text, and the exact answer lines
  // expected. An empty Answer means nothing is negotiated.
  struct Case {
    const char* Name;
    bool PerMessage, DeflateFrame;
    const char* Offer;
    std::vector<std::string> Answer;
  };
  const Case cases[] = {
      {"bare client window",
       true,
       false,
       "permessage-deflate; client_max_window_bits",
       {Line("permessage-deflate;client_max_window_bits=15")}},
      {"all parameters",
       true,
       false,
       "permessage-deflate; client_max_window_bits=10; server_max_window_bits=12; "
       "client_no_context_takeover; server_no_context_takeover",
       {Line("permessage-deflate;client_max_window_bits=10;server_max_window_bits=12;"
             "client_no_context_takeover;server_no_context_takeover")}},
      {"short server spelling echoed",
       true,
       false,
       "permessage-deflate; serv_max_window_bits=11",
       {Line("permessage-deflate;serv_max_window_bits=11")}},
      {"letter case of the name", true, false, "PerMessage-Deflate", {Line("permessage-deflate")}},
      {"quoted window value",
       true,
       false,
       "permessage-deflate; client_max_window_bits=\"10\"",
       {Line("permessage-deflate;client_max_window_bits=10")}},
      {"empty parameter passed over",
       true,
       false,
       "permessage-deflate;",
       {Line("permessage-deflate")}},
      // An offer that RFC 7692 section 7 has the server decline: no extension, the rest goes on.
      {"unknown parameter", true, false, "permessage-deflate; foo=1", {}},
      {"parameter twice",
       true,
       false,
       "permessage-deflate; server_no_context_takeover; server_no_context_takeover",
       {}},
      {"server window in both spellings",
       true,
       false,
       "permessage-deflate; serv_max_window_bits=10; server_max_window_bits=10",
       {}},
      {"server window without a value",
       true,
       false,
       "permessage-deflate; server_max_window_bits",
       {}},
      {"no_context_takeover with a value",
       true,
       false,
       "permessage-deflate; client_no_context_takeover=1",
       {}},
      {"another extension's name", true, false, "permessage-deflate-2, x-permessage-deflate", {}},
      {"declined offer, then an acceptable one",
       true,
       false,
       "permessage-deflate; client_max_window_bits=7, permessage-deflate; client_max_window_bits",
       {Line("permessage-deflate;client_max_window_bits=15")}},
      {"declined permessage offer, then deflate-frame",
       true,
       true,
       "permessage-deflate; bar, x-webkit-deflate-frame",
       {Line("x-webkit-deflate-frame")}},
      {"deflate-frame then unknown",
       false,
       true,
       "x-webkit-deflate-frame, foo-ext",
       {Line("x-webkit-deflate-frame")}},
      {"both offered, permessage first",
       true,
       true,
       "permessage-deflate, x-webkit-deflate-frame",
       {Line("permessage-deflate")}},
      {"both offered, deflate-frame first: the first wins",
       true,
       true,
       "X-WebKit-Deflate-Frame, permessage-deflate",
       {Line("x-webkit-deflate-frame")}},
      {"second permessage offer ignored",
       true,
       false,
       "permessage-deflate; client_max_window_bits=9, permessage-deflate; "
       "client_max_window_bits=12",
       {Line("permessage-deflate;client_max_window_bits=9")}},
      {"not enabled", false, false, "permessage-deflate, x-webkit-deflate-frame", {}},
      {"nothing offered", true, true, "", {}},
  };
  // A fresh set per case keeps the settings and negotiated state of one case from leaking into the
  // next.
  for (const Case& c : cases) {
    TvxrWSExtensions set;
    MakeServer(set, c.PerMessage, c.DeflateFrame);
    set.DecodeExtensions(c.Offer);
    EXPECT_EQ(Lines(set), c.Answer) << c.Name;
    // Negotiation, the compression flag and a written answer line must agree. An answer is written
    // exactly when something was accepted.
    EXPECT_EQ(set.ExtensionNegotiated, !c.Answer.empty()) << c.Name;
    EXPECT_EQ(set.GetCompression(), !c.Answer.empty()) << c.Name;
    // Whatever the offer order, at most one of the two deflate extensions may end up active.
    EXPECT_FALSE(set.PerMessage_Deflate().Active && set.DeflateFrame().Active) << c.Name;
  }
}

TEST(ExtensionNegotiationTest, OfferedParametersBecomeTheSettings)
{
  TvxrWSExtensions set;
  MakeServer(set, true, false);
  // The server takes the offered window sizes and client_no_context_takeover as its own settings,
  // while server_no_context_takeover, which is not offered, stays false.
  set.DecodeExtensions(
      "permessage-deflate; client_max_window_bits=10; server_max_window_bits=12; "
      "client_no_context_takeover");
  const auto& pmd = set.PerMessage_Deflate();
  EXPECT_EQ(pmd.GetClientMaxWindowBits(), 10);
  EXPECT_EQ(pmd.GetServerMaxWindowBits(), 12);
  EXPECT_TRUE(pmd.ClientNoContextTakeOver);
  EXPECT_FALSE(pmd.ServerNoContextTakeOver);
  // List gives only the negotiated extension's name, without the parameters that the answer line
  // carries.
  const rtl::StringList list = set.List();
  EXPECT_EQ(list.Lines(), std::vector<std::string>{"permessage-deflate"});
}

// A window value out of range or not written as RFC 7692 writes it declines the offer, and
// nothing the offer asked for before it is taken.
TEST(ExtensionNegotiationTest, BadWindowValuesDeclineTheOffer)
{
  // The values cover out of range (7, 16, 0), a leading zero, non-digits, empty, an inner space,
  // an unbalanced quote, a sign and an overflowing number. Each is tried under all three window
  // parameter spellings.
  for (const char* value :
       {"7", "16", "0", "08", "ten", "", "1 0", "\"12", "+9", "-10", "99999999999"}) {
    for (const char* name :
         {"client_max_window_bits", "server_max_window_bits", "serv_max_window_bits"}) {
      // Both context-takeover flags come before the bad window value, so the test also checks that
      // flags parsed earlier in a declined offer are not kept.
      const std::string offer = std::string(
                                    "permessage-deflate; client_no_context_takeover; "
                                    "server_no_context_takeover; ") +
                                name + "=" + value;
      TvxrWSExtensions set;
      MakeServer(set, true, false);
      // A bad value in a server's received offer declines quietly and does not throw.
      EXPECT_NO_THROW(set.DecodeExtensions(offer)) << offer;
      EXPECT_TRUE(Lines(set).empty()) << offer;
      EXPECT_FALSE(set.ExtensionNegotiated) << offer;
      const auto& pmd = set.PerMessage_Deflate();
      // 15 is the default for both windows, and it must survive a declined offer.
      EXPECT_EQ(pmd.GetClientMaxWindowBits(), 15) << offer;
      EXPECT_EQ(pmd.GetServerMaxWindowBits(), 15) << offer;
      EXPECT_FALSE(pmd.ClientNoContextTakeOver) << offer;
      EXPECT_FALSE(pmd.ServerNoContextTakeOver) << offer;
    }
  }
}

TEST(ExtensionNegotiationTest, WindowSettersKeepTheOldValue)
{
  TvxrWSExtension_PerMessage_Deflate pmd;
  TvxrWSExtension_DeflateFrame df;
  // 8 and 9 are accepted, which shows 8 is inside the valid range. 16 and 7 fall just outside it.
  pmd.SetClientMaxWindowBits(8);
  pmd.SetServerMaxWindowBits(9);
  df.SetWindowBits(10);
  EXPECT_THROW(pmd.SetClientMaxWindowBits(16), Exception);
  EXPECT_THROW(pmd.SetServerMaxWindowBits(7), Exception);
  EXPECT_THROW(df.SetWindowBits(-1), Exception);
  // A throwing setter leaves the earlier value in place, not a clamped or partly applied one.
  EXPECT_EQ(pmd.GetClientMaxWindowBits(), 8);
  EXPECT_EQ(pmd.GetServerMaxWindowBits(), 9);
  EXPECT_EQ(df.GetWindowBits(), 10);
}

TEST(ExtensionNegotiationTest, ClientOffers)
{
  // Each case sets the client's permessage-deflate parameters and gives the exact offer lines. The
  // offer puts "; " after the name and plain ";" between parameters.
  struct Case {
    const char* Name;
    int ClientBits, ServerBits;
    bool ClientNoContext, ServerNoContext, DeflateFrame;
    std::vector<std::string> Offer;
  };
  // At the default of 15, client_max_window_bits is offered bare to signal support, and
  // server_max_window_bits is left out. A non-default value is written with "=".
  const Case cases[] = {
      {"defaults",
       15,
       15,
       false,
       false,
       false,
       {Line("permessage-deflate; client_max_window_bits")}},
      {"own window named once",
       10,
       15,
       false,
       false,
       false,
       {Line("permessage-deflate; client_max_window_bits=10")}},
      {"every parameter",
       9,
       11,
       true,
       true,
       false,
       {Line("permessage-deflate; client_max_window_bits=9;client_no_context_takeover;"
             "server_max_window_bits=11;server_no_context_takeover")}},
      {"both extensions, permessage first",
       15,
       15,
       false,
       false,
       true,
       {Line("permessage-deflate; client_max_window_bits"), Line("x-webkit-deflate-frame")}},
  };
  for (const Case& c : cases) {
    TvxrWSExtensions set;
    set.SetMode(appClient);
    auto& pmd = set.PerMessage_Deflate();
    pmd.Enabled = true;
    pmd.SetClientMaxWindowBits(c.ClientBits);
    pmd.SetServerMaxWindowBits(c.ServerBits);
    pmd.ClientNoContextTakeOver = c.ClientNoContext;
    pmd.ServerNoContextTakeOver = c.ServerNoContext;
    // When enabled, deflate-frame gets its own header line, written after the permessage-deflate
    // line.
    set.DeflateFrame().Enabled = c.DeflateFrame;
    EXPECT_EQ(Lines(set), c.Offer) << c.Name;
  }
}

TEST(ExtensionNegotiationTest, ClientTakesTheAnswer)
{
  TvxrWSExtensions set;
  set.SetMode(appClient);
  set.PerMessage_Deflate().Enabled = true;
  set.DeflateFrame().Enabled = true;
  // In client mode the text is read as the server's answer, so its parameters are applied and
  // permessage-deflate becomes active. The also-enabled deflate-frame stays inactive.
  set.DecodeExtensions("permessage-deflate; server_no_context_takeover; client_max_window_bits=12");
  EXPECT_TRUE(set.ExtensionNegotiated);
  EXPECT_TRUE(set.PerMessage_Deflate().Active);
  EXPECT_FALSE(set.DeflateFrame().Active);
  EXPECT_TRUE(set.PerMessage_Deflate().ServerNoContextTakeOver);
  EXPECT_EQ(set.PerMessage_Deflate().GetClientMaxWindowBits(), 12);
  // The offer lines stay what the client offers.
  EXPECT_EQ(Lines(set).size(), 2u);

  // An answer with a window the client cannot take fails the handshake.
  TvxrWSExtensions bad;
  bad.SetMode(appClient);
  bad.PerMessage_Deflate().Enabled = true;
  // A server answer the client cannot accept throws, unlike a bad server-side offer, which is only
  // declined. 7 is below the window range.
  EXPECT_THROW(bad.DecodeExtensions("permessage-deflate; client_max_window_bits=7"), Exception);
}

TEST(ExtensionSetTest, AssignCopiesSettingsNotState)
{
  TvxrWSExtensions component;
  component.SetMode(appServer);
  // The component is set up with a size limit, non-default settings for both extensions, and a
  // negotiated permessage-deflate, so every kind of field has something to copy.
  component.SetMaxDecompressedSize(1234);
  auto& pmd = component.PerMessage_Deflate();
  pmd.Enabled = true;
  pmd.SetClientMaxWindowBits(11);
  pmd.SetServerMaxWindowBits(12);
  pmd.ClientNoContextTakeOver = true;
  pmd.ServerNoContextTakeOver = true;
  pmd.MemLevel = 4;
  component.DeflateFrame().Enabled = true;
  component.DeflateFrame().SetWindowBits(10);
  component.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(component.ExtensionNegotiated);

  TvxrWSExtensions connection;
  // Assign copies mode, decompression limit and each extension's settings and mode. Active and
  // ExtensionNegotiated are not copied, so every connection negotiates from scratch.
  connection.Assign(component);
  EXPECT_EQ(connection.GetMode(), appServer);
  EXPECT_EQ(connection.GetMaxDecompressedSize(), 1234);
  const auto& copy = connection.PerMessage_Deflate();
  EXPECT_EQ(copy.Mode, appServer);
  EXPECT_TRUE(copy.Enabled);
  EXPECT_EQ(copy.GetClientMaxWindowBits(), 11);
  EXPECT_EQ(copy.GetServerMaxWindowBits(), 12);
  EXPECT_TRUE(copy.ClientNoContextTakeOver);
  EXPECT_TRUE(copy.ServerNoContextTakeOver);
  EXPECT_EQ(copy.MemLevel, 4);
  EXPECT_TRUE(connection.DeflateFrame().Enabled);
  EXPECT_EQ(connection.DeflateFrame().GetWindowBits(), 10);
  EXPECT_EQ(connection.DeflateFrame().Mode, appServer);
  // What was negotiated on the component does not travel.
  EXPECT_FALSE(copy.Active);
  EXPECT_FALSE(connection.ExtensionNegotiated);

  // An extension of another kind gives only Enabled.
  TvxrWSExtension_DeflateFrame other;
  // Assigning across extension types copies Enabled alone. The window stays at its default of 15,
  // and the mode stays appNone.
  other.Assign(pmd);
  EXPECT_TRUE(other.Enabled);
  EXPECT_EQ(other.GetWindowBits(), 15);
  EXPECT_EQ(other.Mode, appNone);
}

TEST(ExtensionSetTest, CompressedBitOnlyFromDataFrames)
{
  TvxrWSExtensions set;
  // 0x81 is a final text frame. 0x40 is the RSV1 bit that marks a compressed message.
  uint8_t byte = 0x81;
  // With nothing negotiated, EncodeHeader leaves the byte as it is.
  set.EncodeHeader(byte);
  EXPECT_EQ(byte, 0x81) << "no extension negotiated";

  MakeServer(set, true, false);
  set.DecodeExtensions("permessage-deflate");
  set.EncodeHeader(byte);
  // Once permessage-deflate is negotiated, RSV1 is set, so 0x81 becomes 0xC1.
  EXPECT_EQ(byte, 0xC1);

  const auto& pmd = set.PerMessage_Deflate();
  set.DecodeHeader(0x41);  // first frame of a compressed text, FIN clear
  EXPECT_TRUE(pmd.GetMessageCompressed());
  // Control frames (ping 0x89) and continuation frames (opcode 0) do not reset the flag, so a
  // fragmented compressed message stays compressed across them.
  set.DecodeHeader(0x89);  // a ping in between
  set.DecodeHeader(0x00);  // a continuation frame
  EXPECT_TRUE(pmd.GetMessageCompressed());
  // A new data frame with RSV1 clear starts an uncompressed message and clears the flag. 0xC2 sets
  // it again.
  set.DecodeHeader(0x82);  // an uncompressed binary
  EXPECT_FALSE(pmd.GetMessageCompressed());
  set.DecodeHeader(0xC2);
  EXPECT_TRUE(pmd.GetMessageCompressed());
}

// ---- compression ------------------------------------------------------------------------

TBytes Payload(size_t size, bool compressible, uint32_t seed)
{
  // Random bytes hardly compress, while the repeating word text compresses well. The seed also
  // shifts where the text starts, so each payload is deterministic per seed.
  std::mt19937 random(seed);
  TBytes out(size);
  const std::string words = "alpha beta gamma delta candidate offer answer ";
  for (size_t i = 0; i < size; ++i) {
    out[i] = compressible ? static_cast<uint8_t>(words[(i + seed) % words.size()])
                          : static_cast<uint8_t>(random());
  }
  return out;
}

// A server and a client set that negotiated permessage-deflate from the client's offer.
struct Pair {
  // Each side is a full set, so the pair goes through real offer, answer and compression code.
  TvxrWSExtensions Server, Client;

  // The settings callback applies only to the client, because the server takes its parameters from
  // the client's offer.
  explicit Pair(const std::function<void(TvxrWSExtension_PerMessage_Deflate&)>& clientSettings = {},
                bool deflateFrame = false)
  {
    Client.SetMode(appClient);
    Server.SetMode(appServer);
    (deflateFrame ? static_cast<TvxrWSExtension_Base&>(Client.DeflateFrame())
                  : Client.PerMessage_Deflate())
        .Enabled = true;
    (deflateFrame ? static_cast<TvxrWSExtension_Base&>(Server.DeflateFrame())
                  : Server.PerMessage_Deflate())
        .Enabled = true;
    if (clientSettings) clientSettings(Client.PerMessage_Deflate());
    rtl::StringList offer;
    Client.WriteHeader(offer);
    Server.DecodeExtensions(offer[0].substr(26));
    rtl::StringList answer;
    Server.WriteHeader(answer);
    // The client applies the server's answer, so after construction both sides are negotiated with
    // matching parameters.
    Client.DecodeExtensions(answer[0].substr(26));
  }
};

// Compresses with from, marks the frame, decompresses with to.
TBytes Send(TvxrWSExtensions& from, TvxrWSExtensions& to, const TBytes& message,
            TBytes* wire = nullptr)
{
  // Compression and decompression happen in place on one stream, as they would on a frame's
  // payload buffer.
  rtl::MemoryStream stream(message);
  from.WriteStream(stream);
  // WriteStream leaves the stream at position 0, so the compressed bytes can be read right away.
  EXPECT_EQ(stream.Position(), 0);
  if (wire) *wire = stream.Bytes();
  // 0x82 is a final binary frame. EncodeHeader adds RSV1, and DecodeHeader on the receiver tells
  // ReadStream to inflate.
  uint8_t header = 0x82;
  from.EncodeHeader(header);
  to.DecodeHeader(header);
  to.ReadStream(stream);
  return stream.Bytes();
}

TEST(CompressionTest, RoundTripsBothWays)
{
  for (const bool deflateFrame : {false, true}) {
    Pair pair({}, deflateFrame);
    ASSERT_TRUE(pair.Server.ExtensionNegotiated && pair.Client.ExtensionNegotiated);
    for (uint32_t i = 0; i < 30; ++i) {
      // Multiplying by the prime 7919 spreads sizes over 0 to 199999. i=0 gives an empty message,
      // i=1 gives 7919, and i=26 gives 205894 mod 200000 = 5894.
      const size_t size = (i * 7919u) % 200000u;
      // Every third message, starting at i=0, is random and so barely compressible.
      const TBytes message = Payload(size, i % 3 != 0, i);
      TBytes wire;
      EXPECT_EQ(Send(pair.Client, pair.Server, message, &wire), message) << i;
      if (i % 3 != 0 && size > 1000) {
        // Compressible text over 1000 bytes must shrink below a quarter of its size, which shows
        // data was really deflated and not stored.
        EXPECT_LT(wire.size(), size / 4) << i;
      }
      // Both directions are sent on the same pair, so each side's deflate and inflate contexts
      // carry over between messages.
      EXPECT_EQ(Send(pair.Server, pair.Client, message), message) << i;
    }
  }
}

TEST(CompressionTest, ContextTakeoverShrinksARepeatUnlessTheSenderForgoesIt)
{
  struct Case {
    const char* Name;
    bool ClientNoContext;  // the client (the sender here) forgoes context takeover
  };
  for (const Case c : {Case{"context kept", false}, Case{"no context takeover", true}}) {
    Pair pair([&](TvxrWSExtension_PerMessage_Deflate& pmd) {
      pmd.ClientNoContextTakeOver = c.ClientNoContext;
    });
    // Random bytes are used so the first send cannot shrink much, and any saving on the second
    // send comes from context kept from the first.
    const TBytes message = Payload(3000, false, 99);
    TBytes first, second;
    ASSERT_EQ(Send(pair.Client, pair.Server, message, &first), message) << c.Name;
    ASSERT_EQ(Send(pair.Client, pair.Server, message, &second), message) << c.Name;
    if (c.ClientNoContext) {
      // Without context takeover, each message is compressed from an empty dictionary, so the same
      // input gives identical wire bytes.
      EXPECT_EQ(second, first) << c.Name;
    } else {
      // With context kept, the repeat can refer back to the first copy's 3000 bytes and fit in
      // under a tenth of the first wire size.
      EXPECT_LT(second.size(), first.size() / 10) << c.Name;
    }
  }
}

TEST(CompressionTest, ContextReachesBackAcrossBigMessages)
{
  // A message larger than the kept dictionary, then one that repeats its end.
  Pair pair;
  // 100000 random bytes overrun the default 32 KiB window. The last 20000 bytes are still inside
  // the window when the tail is sent.
  const TBytes big = Payload(100000, false, 5);
  const TBytes tail(big.end() - 20000, big.end());
  TBytes wire;
  ASSERT_EQ(Send(pair.Server, pair.Client, big), big);
  EXPECT_EQ(Send(pair.Server, pair.Client, tail, &wire), tail);
  // Under 1000 bytes for 20000 random bytes is possible only if the tail is coded as a
  // back-reference into the previous message.
  EXPECT_LT(wire.size(), 1000u);
}

TEST(CompressionTest, EmptyMessageTravelsAsTheCompressedFormOfNothing)
{
  Pair pair;
  TBytes wire;
  EXPECT_EQ(Send(pair.Client, pair.Server, {}, &wire), TBytes{});
  // An empty message is sent as one zero byte, not as an empty payload.
  EXPECT_EQ(wire, TBytes{0x00});
  // An empty compressed payload from an older peer is an empty message too, and leaves the
  // context as it was.
  rtl::MemoryStream empty;
  // 0xC1 marks a compressed final text frame with an empty payload, which must inflate to nothing
  // without an error.
  pair.Server.DecodeHeader(0xC1);
  pair.Server.ReadStream(empty);
  EXPECT_EQ(empty.Size(), 0);
  const TBytes next = Payload(500, true, 1);
  // A message after the empty payload still decodes, so the empty payload did not disturb the
  // inflate context.
  EXPECT_EQ(Send(pair.Client, pair.Server, next), next);
}

TEST(CompressionTest, UncompressedMessagesPassUntouched)
{
  Pair pair;
  const TBytes message = Payload(100, true, 2);
  rtl::MemoryStream stream(message);
  // RSV1 is clear, so ReadStream must leave the payload as it is, even though compression is
  // negotiated.
  pair.Server.DecodeHeader(0x81);  // RSV1 clear
  pair.Server.ReadStream(stream);
  EXPECT_EQ(stream.Bytes(), message);

  TvxrWSExtensions none;  // nothing negotiated: nothing compressed
  rtl::MemoryStream plain(message);
  none.WriteStream(plain);
  EXPECT_EQ(plain.Bytes(), message);
}

TEST(CompressionTest, TheSourceOfACompressedCopyStaysAsItWas)
{
  Pair pair;
  const TBytes message = Payload(5000, true, 3);
  rtl::MemoryStream source(message);
  source.SetPosition(17);
  rtl::MemoryStream first, second;
  // The two-stream WriteStream compresses into a separate output and leaves the source's bytes and
  // its position of 17 alone.
  pair.Server.WriteStream(source, first);
  EXPECT_EQ(source.Bytes(), message);
  EXPECT_EQ(source.Position(), 17);
  pair.Server.WriteStream(source, second);  // as a broadcast does for the next connection
  EXPECT_EQ(source.Bytes(), message);
  // The output is rewound to 0, ready to send.
  EXPECT_EQ(first.Position(), 0);
  // Both copies come from one compressor in turn, so the client inflates them in that order with
  // its own context. Each must give the whole source message, not just the part from position 17.
  for (rtl::MemoryStream* wire : {&first, &second}) {
    pair.Client.DecodeHeader(0xC2);
    pair.Client.ReadStream(*wire);
    EXPECT_EQ(wire->Bytes(), message);
  }
}

TEST(CompressionTest, SmallWindowsAreHonoured)
{
  for (const int bits : {8, 9, 12}) {
    Pair pair([&](TvxrWSExtension_PerMessage_Deflate& pmd) {
      // The client asks for small windows, and the server echoes them in its answer.
      pmd.SetClientMaxWindowBits(bits);
      pmd.SetServerMaxWindowBits(bits);
    });
    // The server adopts the offered server window. Windows down to 8 bits must still round-trip
    // both compressible and random payloads.
    EXPECT_EQ(pair.Server.PerMessage_Deflate().GetServerMaxWindowBits(), bits);
    for (uint32_t i = 0; i < 5; ++i) {
      const TBytes message = Payload(20000 + i, i % 2 == 0, i);
      EXPECT_EQ(Send(pair.Client, pair.Server, message), message) << bits;
      EXPECT_EQ(Send(pair.Server, pair.Client, message), message) << bits;
    }
  }
}

TEST(CompressionTest, DecompressedSizeIsBounded)
{
  Pair pair;
  // 1 MiB of zeros compresses to a small payload. That payload is used to probe the receiver's
  // size limit.
  const TBytes zeros(1 << 20, 0);
  rtl::MemoryStream wire(zeros);
  pair.Client.WriteStream(wire);
  ASSERT_LT(wire.Size(), 10000);  // a small message that grows a hundredfold
  const TBytes compressed = wire.Bytes();

  struct Case {
    int64_t Limit;
    bool Fits;
  };
  // The limit is inclusive. One byte under the plaintext size throws, and exactly 1 << 20 decodes.
  for (const Case c : {Case{1000, false}, Case{(1 << 20) - 1, false}, Case{1 << 20, true}}) {
    TvxrWSExtensions server;
    // A fresh server per case, given the pair's settings through Assign and a new negotiation,
    // inflates with an empty context, as the compressing client expected.
    server.Assign(pair.Server);
    server.SetMaxDecompressedSize(c.Limit);
    server.DecodeExtensions("permessage-deflate");
    server.DecodeHeader(0xC2);
    rtl::MemoryStream stream(compressed);
    if (c.Fits) {
      server.ReadStream(stream);
      EXPECT_EQ(stream.Size(), 1 << 20);
    } else {
      EXPECT_THROW(server.ReadStream(stream), TvxrWSMessageTooBigException) << c.Limit;
    }
  }
}

// The growth asked of a receiver's bound is the plaintext's length as it is measured, before
// the plaintext is made: never past the message's own length, which it ends with (no room
// beyond it is made). A refusal stops the inflation.
TEST(CompressionTest, GrowthIsAskedWithTheLengthBeforeThePlaintextIsMade)
{
  // A million zeros inflate far beyond one growth step, so the callback is asked many times.
  constexpr size_t Size = 1000000;
  Pair pair;
  rtl::MemoryStream wire(TBytes(Size, 0));
  pair.Client.WriteStream(wire);
  const TBytes compressed = wire.Bytes();
  // 0 stands for a callback that never refuses. Size / 2 refuses any length past 500000.
  for (const uint64_t refusedPast : {uint64_t{0}, uint64_t{Size / 2}}) {
    SCOPED_TRACE(refusedPast);
    TvxrWSExtensions server;
    server.Assign(pair.Server);
    server.DecodeExtensions("permessage-deflate");
    server.DecodeHeader(0xC2);
    std::vector<uint64_t> asked;
    const auto growth = [&](uint64_t aLength) {
      asked.push_back(aLength);
      // The callback's return value allows or refuses growth to the asked length.
      return refusedPast == 0 || aLength <= refusedPast;
    };
    rtl::MemoryStream stream(compressed);
    if (refusedPast == 0) {
      server.ReadStream(stream, growth);
      EXPECT_EQ(stream.Size(), static_cast<int64_t>(Size));
      ASSERT_FALSE(asked.empty());
      // The asked lengths never decrease, and the last one equals the message length, with no room
      // asked past it.
      EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
      EXPECT_EQ(asked.back(), Size);
    } else {
      try {
        server.ReadStream(stream, growth);
        ADD_FAILURE() << "not refused";
      } catch (const TvxrWSMessageTooBigException& e) {
        // A refusal by the callback is reported as TvxrWSMessageTooBigException, with the
        // InflationRefused text.
        EXPECT_EQ(e.Message, texts::InflationRefused);
      }
      // Inflation stops at the first refused request, which lies past 500000 but no more than one
      // 64 KiB step beyond it.
      EXPECT_GT(asked.back(), refusedPast);
      EXPECT_LE(asked.back(), refusedPast + 64 * 1024);
    }
  }
}

TEST(CompressionTest, DamagedDataIsAnError)
{
  Pair pair;
  // Random data keeps the compressed form long enough that cutting it in half leaves real deflate
  // blocks.
  const TBytes message = Payload(20000, false, 8);
  rtl::MemoryStream stream(message);
  pair.Client.WriteStream(stream);
  const TBytes compressed = stream.Bytes();

  struct Case {
    const char* Name;
    TBytes Wire;
  };
  TBytes flipped = compressed;
  // Setting bits 1 and 2 of the first byte makes the first deflate block's type field 3, which
  // deflate does not allow.
  flipped[0] |= 0x06;  // first block becomes of the reserved type
  const Case cases[] = {
      {"cut in half", TBytes(compressed.begin(), compressed.begin() + compressed.size() / 2)},
      {"reserved block type", flipped},
      {"not deflate at all", TBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    TvxrWSExtensions server;
    server.Assign(pair.Server);
    server.DecodeExtensions("permessage-deflate");
    server.DecodeHeader(0xC2);
    rtl::MemoryStream wire(c.Wire);
    // Truncated, malformed and non-deflate input all surface as TvxrZLibException, not as a size
    // error or a short message.
    EXPECT_THROW(server.ReadStream(wire), TvxrZLibException) << c.Name;
  }
}

}  // namespace
}  // namespace ferrowire
