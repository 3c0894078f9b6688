#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrHTTP2_HPACK.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

TBytes Hex(const std::string& hex)
{
  return HexTextToBytes(hex);
}

std::vector<std::string> Lines(const TvxrHTTP2DecodedHeaders& headers)
{
  return headers.Lines();
}

// The dynamic table as "name=value" lines, newest first.
std::vector<std::string> Table(const TvxrHTTP2_HPACK& coder)
{
  std::vector<std::string> entries;
  const TvxrHTTP2_DynamicTable& table = coder.HeaderTable().DynamicTable();
  for (int i = 0; i < table.Count(); ++i) {
    entries.push_back(table.GetItem(i)->Name + "=" + table.GetItem(i)->Value);
  }
  return entries;
}

std::vector<std::string> Decode(TvxrHTTP2_HPACK& coder, const TBytes& block)
{
  TvxrHTTP2DecodedHeaders headers;
  coder.Decode(block, 0, block.size(), headers);
  return Lines(headers);
}

// Fields from "name=value" lines (split at the first "=").
std::vector<TvxrHTTP2_HeaderField> Fields(const std::vector<std::string>& lines,
                                          bool sensitive = false)
{
  std::vector<TvxrHTTP2_HeaderField> fields;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    fields.push_back(
        {std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1), sensitive});
  }
  return fields;
}

TBytes Encode(TvxrHTTP2_HPACK& coder, const std::vector<TvxrHTTP2_HeaderField>& fields)
{
  TBytes block;
  size_t used = 0;
  int count = 0;
  coder.Encode(block, 0, fields, used, count);
  EXPECT_EQ(used, block.size());
  EXPECT_EQ(count, static_cast<int>(fields.size()));
  return block;
}

// The COMPRESSION_ERROR a block raises, or "" when it decodes.
std::string DecodeError(TvxrHTTP2_HPACK& coder, const TBytes& block, size_t length)
{
  TvxrHTTP2DecodedHeaders headers;
  try {
    coder.Decode(block, 0, length, headers);
  } catch (const TvxrHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR) << e.Message;
    EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY) << e.Message;
    return e.Message;
  }
  return "";
}

struct Block {
  std::string Hex;
  std::vector<std::string> Headers;
  std::vector<std::string> Table;  // newest first, after the block
  int32_t TableSize;
};

struct Example {
  const char* Name;
  int32_t MaxTableSize;
  TvxrHPackHuffmanStrategy Huffman;
  bool Sensitive;       // the fields are to be never indexed
  bool EncodesTheSame;  // our encoder chooses the example's representations
  std::vector<Block> Blocks;
};

const std::string kDate21 = "date=Mon, 21 Oct 2013 20:13:21 GMT";
const std::string kDate22 = "date=Mon, 21 Oct 2013 20:13:22 GMT";
const std::string kCookie = "set-cookie=foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

std::vector<Example> Examples()
{
  const std::vector<std::string> request1 = {":method=GET", ":scheme=http", ":path=/",
                                             ":authority=www.example.com"};
  std::vector<std::string> request2 = request1;
  request2.push_back("cache-control=no-cache");
  const std::vector<std::string> request3 = {":method=GET", ":scheme=https", ":path=/index.html",
                                             ":authority=www.example.com",
                                             "custom-key=custom-value"};
  const std::vector<std::string> table1 = {":authority=www.example.com"};
  const std::vector<std::string> table2 = {"cache-control=no-cache", ":authority=www.example.com"};
  const std::vector<std::string> table3 = {"custom-key=custom-value", "cache-control=no-cache",
                                           ":authority=www.example.com"};
  const std::vector<std::string> response1 = {":status=302", "cache-control=private", kDate21,
                                              "location=https://www.example.com"};
  const std::vector<std::string> response2 = {":status=307", "cache-control=private", kDate21,
                                              "location=https://www.example.com"};
  const std::vector<std::string> response3 = {":status=200",
                                              "cache-control=private",
                                              kDate22,
                                              "location=https://www.example.com",
                                              "content-encoding=gzip",
                                              kCookie};
  const std::vector<std::string> rtable1 = {"location=https://www.example.com", kDate21,
                                            "cache-control=private", ":status=302"};
  const std::vector<std::string> rtable2 = {":status=307", "location=https://www.example.com",
                                            kDate21, "cache-control=private"};
  const std::vector<std::string> rtable3 = {kCookie, "content-encoding=gzip", kDate22};
  return {
      {"C.2.1 literal with indexing",
       4096,
       h2huNever,
       false,
       true,
       {{"400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         {"custom-key=custom-header"},
         {"custom-key=custom-header"},
         55}}},
      {"C.2.2 literal without indexing",
       4096,
       h2huNever,
       false,
       false,
       {{"040c2f73616d706c652f70617468", {":path=/sample/path"}, {}, 0}}},
      {"C.2.3 literal never indexed",
       4096,
       h2huNever,
       true,
       true,
       {{"100870617373776f726406736563726574", {"password=secret"}, {}, 0}}},
      {"C.2.4 indexed", 4096, h2huNever, false, true, {{"82", {":method=GET"}, {}, 0}}},
      {"C.3 requests without Huffman",
       4096,
       h2huNever,
       false,
       true,
       {{"828684410f7777772e6578616d706c652e636f6d", request1, table1, 57},
        {"828684be58086e6f2d6361636865", request2, table2, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", request3, table3, 164}}},
      {"C.4 requests with Huffman",
       4096,
       h2huAlways,
       false,
       true,
       {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", request1, table1, 57},
        {"828684be5886a8eb10649cbf", request2, table2, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", request3, table3, 164}}},
      {"C.5 responses without Huffman",
       256,
       h2huNever,
       false,
       true,
       {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a3231"
         "20474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
         response1, rtable1, 222},
        {"4803333037c1c0bf", response2, rtable2, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a6970"
         "7738666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d61"
         "67653d333630303b2076657273696f6e3d31",
         response3, rtable3, 215}}},
      {"C.6 responses with Huffman",
       256,
       h2huAlways,
       false,
       true,
       {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad17"
         "1863c78f0b97c8e9ae82ae43d3",
         response1, rtable1, 222},
        {"4883640effc1c0bf", response2, rtable2, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6"
         "c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         response3, rtable3, 215}}},
  };
}

TEST(HPACKTest, AppendixExamplesDecodeAndEncode)
{
  for (const Example& example : Examples()) {
    SCOPED_TRACE(example.Name);
    TvxrHTTP2_HPACK decoder;
    TvxrHTTP2_HPACK encoder;
    // Both ends already agree on the table size: no size update is sent.
    decoder.HeaderTable().SetMaxDynamicTableSize(example.MaxTableSize);
    encoder.HeaderTable().SetMaxDynamicTableSize(example.MaxTableSize);
    encoder.HuffmanStrategy = example.Huffman;
    for (const Block& block : example.Blocks) {
      EXPECT_EQ(Decode(decoder, Hex(block.Hex)), block.Headers);
      EXPECT_EQ(Table(decoder), block.Table);
      EXPECT_EQ(decoder.GetDynamicTableUsedSize(), block.TableSize);
      if (!example.EncodesTheSame) continue;
      EXPECT_EQ(rtl::HexOf(Encode(encoder, Fields(block.Headers, example.Sensitive))), block.Hex);
      EXPECT_EQ(Table(encoder), block.Table);
    }
  }
}

TEST(HPACKTest, EncoderChoices)
{
  TvxrHTTP2_HPACK coder;
  // :status 200 is static index 8.
  EXPECT_EQ(rtl::HexOf(Encode(coder, Fields({":status=200"}))), "88");
  // A new value of a static name: incremental indexing with the name's index 31 (0x40 | 31);
  // the field is then dynamic index 62.
  EXPECT_EQ(rtl::HexOf(Encode(coder, Fields({"content-type=text/plain"}))).substr(0, 2), "5f");
  EXPECT_EQ(rtl::HexOf(Encode(coder, Fields({"content-type=text/plain"}))), "be");
  // With h2huIfSmaller a one-character value whose code takes 5 bits stays raw: one octet
  // either way.
  EXPECT_EQ(rtl::HexOf(Encode(coder, Fields({"x-a=a"}))),
            "400378"
            "2d61"
            "0161");
  // A sensitive field is never indexed and never enters the table.
  const int before = coder.GetDynamicTableLength();
  EXPECT_EQ(rtl::HexOf(Encode(coder, Fields({"authorization=abc"}, true))).substr(0, 4), "1f08");
  EXPECT_EQ(coder.GetDynamicTableLength(), before);
}

// Blocks a decoder must take or refuse; every refusal is a COMPRESSION_ERROR with GOAWAY.
TEST(HPACKTest, BlocksTakenAndRefused)
{
  struct Case {
    const char* Name;
    std::string Hex;
    std::string Error;
  };
  const Case cases[] = {
      {"size update to 4096 first", "3fe11f82", ""},
      {"two size updates first",
       "20"
       "3fe11f"
       "82",
       ""},
      {"size update after a field", "823fe11f", texts::HPACKTableUpdateNotAllowed},
      {"size update above the limit", "3fe13f82", texts::HPACKTableSizeLimitExceeded},
      {"index 0", "80", texts::HPACKItemNotFound},
      {"index past the dynamic table", "be", texts::HPACKItemNotFound},
      {"name index past the table", "7f0000", texts::HPACKItemNotFound},
      {"index beyond 2^31 - 1", "fffffffff70f", texts::HPACKInvalidInteger},
      {"continuation octets beyond 32 bits", "ff8080808080800f", texts::HPACKInvalidInteger},
      {"string longer than 1 MiB", "407f82ff3f", texts::HPACKMaxStringLength},
      {"empty name", "400000", texts::HPACKEmptyName},
      {"Huffman padding of eight ones", "4081ff0161", texts::HPACKPaddingExceeds},
      {"Huffman padding 101 after 'a'", "40811d0161", texts::HPACKInvalidPadding},
      {"Huffman EOS", "4084ffffffff0161", texts::HPACKHuffmanEOS},
      {"block ends in an integer", "ff", texts::HPACKBlockEndsInsideField},
      {"block ends in a string length", "407f", texts::HPACKBlockEndsInsideField},
      {"block ends in a name", "4003616263", texts::HPACKBlockEndsInsideField},
      {"block ends before the value", "400161", texts::HPACKBlockEndsInsideField},
      {"block ends in a size update", "3fe1", texts::HPACKBlockEndsInsideField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrHTTP2_HPACK decoder;
    const TBytes block = Hex(c.Hex);
    EXPECT_EQ(DecodeError(decoder, block, block.size()), c.Error);
  }
}

TEST(HPACKTest, NothingIsReadPastTheBlock)
{
  // The buffer holds a whole field, but the block ends inside its name: the octets after the
  // block's end must not complete it.
  const TBytes buffer =
      Hex("400161"
          "0162");
  TvxrHTTP2_HPACK decoder;
  EXPECT_EQ(DecodeError(decoder, buffer, 3), texts::HPACKBlockEndsInsideField);
  // The same octets as one whole block decode.
  TvxrHTTP2_HPACK whole;
  EXPECT_EQ(Decode(whole, buffer), std::vector<std::string>{"a=b"});
  // A length past the buffer is bounded by the buffer.
  TvxrHTTP2_HPACK past;
  EXPECT_EQ(DecodeError(past, buffer, 100), "");
}

TEST(HPACKTest, FieldsFedOneOctetAtATimeResume)
{
  // C.4.3 (Huffman strings) after C.4.1 and C.4.2, with an index above the 7-bit prefix in
  // front: every kind of task has to stop and go on.
  const TBytes prefix =
      Hex("828684418cf1e3c2e5f23a6ba0ab90f4ff"
          "828684be5886a8eb10649cbf");
  const TBytes block = Hex("828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf");
  TvxrHTTP2_HPACK whole;
  Decode(whole, prefix);
  const std::vector<std::string> expected = Decode(whole, block);

  TvxrHTTP2_HPACK bytewise;
  Decode(bytewise, prefix);
  std::vector<std::string> fields;
  for (size_t i = 0; i < block.size(); ++i) {
    EXPECT_EQ(bytewise.Decode(std::span<const uint8_t>(&block[i], 1), 0), 1u);
    if (bytewise.DecoderDone()) {
      fields.push_back(bytewise.DecoderHeaderField().Name + "=" +
                       bytewise.DecoderHeaderField().Value);
    }
  }
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(Table(bytewise), Table(whole));
}

TEST(HPACKTest, AnEntryLargerThanTheTableEmptiesItWithoutError)
{
  TvxrHTTP2_DynamicTable table;
  table.SetMaxTableSize(100);
  table.AddItem("a", "1");
  table.AddItem("b", "2");
  EXPECT_EQ(table.Count(), 2);
  table.AddItem("c", std::string(100, 'x'));
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.GetUsedSize(), 0);
  table.SetMaxTableSize(0);
  table.AddItem("d", "");
  EXPECT_EQ(table.Count(), 0);

  // The same through the decoder: size update to 60, a 65-octet entry with indexing, then a
  // reference to index 62, which no longer exists.
  TvxrHTTP2_HPACK decoder;
  const TBytes block =
      Hex("3f1d"
          "4001"
          "61"
          "20" +
          rtl::HexOf(BytesOf(std::string(32, 'v'))));
  EXPECT_EQ(Decode(decoder, block), std::vector<std::string>{"a=" + std::string(32, 'v')});
  EXPECT_EQ(decoder.GetDynamicTableLength(), 0);
  EXPECT_EQ(DecodeError(decoder, Hex("be"), 1), texts::HPACKItemNotFound);
}

TEST(HPACKTest, HeaderStringsAreOctets)
{
  // A Latin-1 octet, a UTF-8 text and a NUL survive both ways; sizes count octets.
  // (Two 30-bit codes in a row, longer than the text, end a Huffman try early.)
  const std::vector<std::string> lines = {"x-latin=caf\xE9", "x-utf8=caf\xC3\xA9",
                                          std::string("x-nul=a\0b", 9), "x-ctl=\n\r\n\r\n"};
  for (TvxrHPackHuffmanStrategy strategy : {h2huNever, h2huAlways, h2huIfSmaller}) {
    TvxrHTTP2_HPACK encoder;
    TvxrHTTP2_HPACK decoder;
    encoder.HuffmanStrategy = strategy;
    EXPECT_EQ(Decode(decoder, Encode(encoder, Fields(lines))), lines);
  }
  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_HPACK encoder;
  Decode(decoder, Encode(encoder, Fields({"x-utf8=caf\xC3\xA9"})));
  EXPECT_EQ(decoder.GetDynamicTableUsedSize(), 6 + 5 + 32);
}

TEST(HPACKTest, DecodedListSizeIsBounded)
{
  // One entry of 1000 octets, then references to it: a small block that would decode to a
  // large list.
  TvxrHTTP2_HPACK encoder;
  const std::string big = "x-big=" + std::string(1000, 'b');
  TBytes block = Encode(encoder, Fields({big}));
  block.insert(block.end(), 20, 0xBE);
  TvxrHTTP2_HPACK decoder;
  decoder.MaxHeaderListSize = 10000;
  EXPECT_EQ(DecodeError(decoder, block, block.size()),
            rtl::Format(texts::HPACKHeaderListTooLarge, 10000));
  TvxrHTTP2_HPACK roomy;
  EXPECT_EQ(Decode(roomy, block).size(), 21u);
}

// Lists of random fields through one encoder into one decoder, the peer's table limit changing
// on the way: every list comes out as it went in, and neither table ever exceeds its size.
TEST(HPACKTest, RandomListsRoundTripWithinTheTableLimits)
{
  std::mt19937 random(7);
  auto text = [&](size_t max, bool octets) {
    std::string s(random() % (max + 1), ' ');
    for (char& c : s) c = static_cast<char>(octets ? random() % 256 : 'a' + random() % 26);
    return s;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("x-" + text(12, false));
  names.push_back(":path");
  names.push_back("cookie");

  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_HPACK decoder;
  decoder.SetDynamicTableSizeLimit(65536);
  const int32_t limits[] = {4096, 0, 256, 65536, 100, 4096};
  for (int round = 0; round < 600; ++round) {
    if (round % 100 == 0) encoder.SetDynamicTableSizeLimit(limits[round / 100]);
    encoder.HuffmanStrategy = static_cast<TvxrHPackHuffmanStrategy>(round % 3);
    std::vector<std::string> lines;
    std::vector<bool> sensitive;
    for (size_t n = random() % 12; n > 0; --n) {
      const bool octets = random() % 4 == 0;
      lines.push_back(names[random() % names.size()] + "=" +
                      text(random() % 8 ? 40 : 3000, octets));
      sensitive.push_back(random() % 10 == 0);
    }
    std::vector<TvxrHTTP2_HeaderField> fields = Fields(lines);
    for (size_t i = 0; i < fields.size(); ++i) fields[i].Sensitive = sensitive[i];
    EXPECT_EQ(Decode(decoder, Encode(encoder, fields)), lines) << "round " << round;
    EXPECT_LE(encoder.GetDynamicTableSize(), encoder.GetDynamicTableSizeLimit());
    EXPECT_LE(encoder.GetDynamicTableUsedSize(), encoder.GetDynamicTableSize());
    EXPECT_EQ(decoder.GetDynamicTableSize(), encoder.GetDynamicTableSize());
    EXPECT_EQ(Table(decoder), Table(encoder));
  }
}

TEST(HPACKTest, ALoweredLimitIsAnnouncedInTheNextBlock)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_HPACK decoder;
  Decode(decoder, Encode(encoder, Fields({"x-one=" + std::string(200, '1')})));
  encoder.SetDynamicTableSizeLimit(100);
  // The table is lowered (emptying it) before anything else, announced first.
  const TBytes block = Encode(encoder, Fields({"x-two=2"}));
  EXPECT_EQ(rtl::HexOf(block).substr(0, 4), "3f45");
  EXPECT_EQ(encoder.GetDynamicTableSize(), 100);
  EXPECT_EQ(Decode(decoder, block), std::vector<std::string>{"x-two=2"});
  EXPECT_EQ(decoder.GetDynamicTableSize(), 100);
  EXPECT_EQ(Table(decoder), std::vector<std::string>{"x-two=2"});
}

// The peer's limit changed between two blocks: the next block announces what the peer's table
// went through, the smallest size first and then the size it ends at, and the peer's decoder
// ends with the encoder's table.
TEST(HPACKTest, ALimitThatWentDownAndUpIsAnnouncedSmallestFirst)
{
  const struct {
    std::vector<uint32_t> Limits;
    std::string Updates;  // the octets the next block starts with
    int32_t Size;         // the table's size after it
  } cases[] = {
      {{0, 4096}, "203fe11f", 4096},
      {{100, 4096}, "3f453fe11f", 4096},
      {{100, 50, 4096}, "3f133fe11f", 4096},
      {{0, 2048}, "203fe10f", 2048},
      {{100}, "3f45", 100},
      {{0, 100, 0}, "20", 0},
      {{8192, 4096}, "", 4096},  // never below the table: nothing to tell
      {{4096}, "", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Limits));
    TvxrHTTP2_HPACK encoder;
    TvxrHTTP2_HPACK decoder;
    decoder.SetDynamicTableSizeLimit(65536);
    const std::vector<std::string> lines = {"x-one=" + std::string(200, '1')};
    EXPECT_EQ(Decode(decoder, Encode(encoder, Fields(lines))), lines);
    for (const uint32_t limit : c.Limits) encoder.SetDynamicTableSizeLimit(limit);
    const TBytes block = Encode(encoder, Fields(lines));
    const std::string hex = rtl::HexOf(block);
    EXPECT_EQ(hex.substr(0, c.Updates.size()), c.Updates);
    EXPECT_NE(hex.substr(std::min(hex.size(), c.Updates.size()), 1), "2")
        << "one more update: " << hex;
    EXPECT_EQ(encoder.GetDynamicTableSize(), c.Size);
    EXPECT_EQ(Decode(decoder, block), lines);
    EXPECT_EQ(decoder.GetDynamicTableSize(), c.Size);
    EXPECT_EQ(Table(decoder), Table(encoder));
  }
}

TEST(HPACKTest, SmallestAndFinalSizeAreBothAnnounced)
{
  TvxrHTTP2_HPACK encoder;
  encoder.SetDynamicTableSize(0);
  encoder.SetDynamicTableSize(2048);
  EXPECT_EQ(rtl::HexOf(Encode(encoder, Fields({":method=GET"}))),
            "20"
            "3fe10f"
            "82");
  EXPECT_EQ(rtl::HexOf(Encode(encoder, Fields({":method=GET"}))), "82");
}

}  // namespace
}  // namespace ferrowire
