#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrJSON.h"

namespace ferrowire {
namespace {

using namespace std::string_literals;

std::shared_ptr<TvxrJSON> NewDoc()
{
  return std::make_shared<TvxrJSON>();
}

std::shared_ptr<TvxrJSON> ReadDoc(std::string_view text)
{
  auto doc = NewDoc();
  EXPECT_TRUE(doc->Read(text)) << text;
  return doc;
}

std::string Nested(int depth, char open, char close)
{
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

TEST(JSONReadTest, LenientTextReadsAndComesBackCompact)
{
  struct Case {
    const char* Text;
    const char* Written;
  };
  const Case cases[] = {
      // A trailing comma after an array and before the closing brace.
      {"{\"a\": 1, \"b\": [true, null, \"x\",], }", "{\"a\":1,\"b\":[true,null,\"x\"]}"},
      // Escapes stay as written: a quoted quote, a string ending in an escaped backslash.
      {R"({"s":"say \"hi\"","t":"ends\\","u":1})", R"({"s":"say \"hi\"","t":"ends\\","u":1})"},
      // Missing commas, comments before and after the document and between members.
      {"# head\n{\"a\":1 \"b\":2\n# member\n\"c\":[1 2 3]}\n# tail",
       R"({"a":1,"b":2,"c":[1,2,3]})"},
      // Blanks before the opening bracket of an array.
      {" \r\n\t[1]", "[1]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"o":{},"l":[],"n":[[{}],{"x":[]}]})", R"({"o":{},"l":[],"n":[[{}],{"x":[]}]})"},
      // The words are put in lower case, and numbers are written as JSON has them (GetValue
      // keeps the text as read).
      {R"([+1,-0.5e+3,1E5,007,TRUE,False,NULL,"\u00e9\/"])",
       R"([1,-0.5e+3,1E5,7,true,false,null,"\u00e9\/"])"},
      // Both members of a repeated name are kept.
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDoc(c.Text)->GetText(), c.Written) << c.Text;

  auto doc = ReadDoc(cases[0].Text);
  ASSERT_EQ(doc->GetCount(), 2);
  auto list = doc->GetNode("b");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetJSONType(), vxrJSONList);
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetItem(0)->GetJSONType(), vxrJSONBoolean);
  EXPECT_EQ(list->GetItem(1)->GetJSONType(), vxrJSONNull);
  EXPECT_EQ(list->GetItem(2)->GetJSONType(), vxrJSONString);
  EXPECT_EQ(list->GetItem(2)->GetValue(), "x");
  EXPECT_EQ(doc->GetNode("a")->GetJSONType(), vxrJSONNumber);
  EXPECT_EQ(list->GetValue(), "[true,null,\"x\"]");
}

// The classic ways a text fails to be JSON (RFC 8259), each as the smallest document that
// shows it. Strict reading refuses every one; Lenient says whether the lenient reader takes it
// (the leniency its documentation lists), and whatever it takes is written back as JSON.
struct NotJSONCase {
  const char* Name;
  std::string Text;
  bool Lenient;
};

const NotJSONCase NotJSONCases[] = {
    {"trailing comma in an object", R"({"sub":"x",})", true},
    {"trailing comma in an array", "[1,]", true},
    {"two trailing commas", "[1,,]", false},
    {"comma first", "[,1]", false},
    {"missing comma between members", R"({"a":1 "b":2})", true},
    {"missing comma between elements", "[1 2]", true},
    {"missing comma before an array", "[3[4]]", true},
    {"hash comment", "{\"a\":1 # c\n}", true},
    {"hash comment after the document", "{\"a\":1}#", true},
    {"slash-star comment", R"({"a":/*c*/1})", false},
    {"slash-slash comment", "{\"a\":1}//c", false},
    {"TRUE in capitals", R"({"a":TRUE})", true},
    {"True", "[True]", true},
    {"nUll", "[nUll]", true},
    {"plus sign", "[+1]", true},
    {"leading zero", "[012]", true},
    {"negative leading zero", "[-012]", true},
    {"leading zeros in the exponent's number", "[00.5]", true},
    {"form feed as a blank", "[\f1]", true},
    {"vertical tab as a blank", "[\v1]", false},
    {"no-break space as a blank",
     "[\xC2\xA0"
     "1]",
     false},
    {"single quotes", "['x']", false},
    {"unquoted name", R"({a:1})", false},
    {"number as name", R"({1:1})", false},
    {"missing colon", R"({"a" 1})", false},
    {"double colon", R"({"a"::1})", false},
    {"missing value", R"({"a":})", false},
    {"NaN", "[NaN]", false},
    {"Infinity", "[Infinity]", false},
    {"minus Infinity", "[-Infinity]", false},
    {"hexadecimal", "[0x1F]", false},
    {"dot first", "[.5]", false},
    {"dot last", "[1.]", false},
    {"exponent without digits", "[1e]", false},
    {"minus alone", "[-]", false},
    {"number with garbage", "[1x]", false},
    {"raw tab in a string", "[\"a\tb\"]", true},
    {"raw line feed in a string", "[\"a\nb\"]", true},
    {"raw NUL in a string", "[\"a\0b\"]"s, true},
    {"raw control character in a name", "{\"a\x01\":1}", true},
    {"escaped x", R"(["\x41"])", false},
    {"escaped apostrophe", R"(["\'"])", false},
    {"capital U escape", R"(["\U0041"])", false},
    {"short unicode escape", R"(["\u41"])", false},
    {"backslash at the end", R"(["\)", false},
    {"invalid UTF-8 byte", "[\"\xFF\"]", true},
    {"lone continuation byte", "[\"\x80\"]", true},
    {"overlong slash", "[\"\xC0\xAF\"]", true},
    {"UTF-8 of a surrogate", "[\"\xED\xA0\x80\"]", true},
    {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", true},
    {"cut-short sequence", "[\"\xE2\x82\"]", true},
    {"invalid UTF-8 outside strings", "[\xFF]", false},
    {"byte order mark", "\xEF\xBB\xBF{}", false},
    {"garbage after the document", R"({"a":1}x)", false},
    {"second document", "[1][2]", false},
    {"unclosed array", "[1", false},
    {"unclosed object", R"({"a":1)", false},
    {"unclosed string", R"(["a)", false},
    {"extra closing bracket", "[1]]", false},
    {"empty text", "", false},
    {"blank text", " ", false},
    {"NUL outside strings", "[\0]"s, false},
};

TEST(JSONStrictTest, EveryCaseOfNotJSONIsRefused)
{
  for (const NotJSONCase& c : NotJSONCases) {
    SCOPED_TRACE(c.Name);
    auto strict = NewDoc();
    strict->SetStrict(true);
    EXPECT_FALSE(strict->Read(c.Text));
    // The same text as the value of a member.
    EXPECT_FALSE(strict->AddJSON("v", c.Text));

    auto lenient = NewDoc();
    EXPECT_EQ(lenient->Read(c.Text), c.Lenient);
    // What the lenient reader keeps (all of it or a part) is written as JSON.
    auto again = NewDoc();
    again->SetStrict(true);
    EXPECT_TRUE(again->Read(lenient->GetText())) << lenient->GetText();
  }
}

TEST(JSONStrictTest, JSONIsReadAsTheLenientReaderReadsIt)
{
  const std::string cases[] = {
      R"({"sub":"x","n":[-0,0,1.5,-2e-3,1E+2,10],"t":true,"f":false,"z":null})",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n ",
      R"({"":"empty name","a":1,"a":2})",
      // Escaped lone surrogates are in JSON's grammar; so are DEL and noncharacters.
      R"(["\uD800","\uDFAA","\uD888\u1234","\u0000"])",
      "[\"\x7F\",\"\xEF\xBF\xBF\",\"\xF4\x8F\xBF\xBF\",\"\xE2\x80\xA8\",\"\xC3\xA9\"]",
      R"(["\"\\\/\b\f\n\r\t"])",
      "[[[[{\"a\":[]}]]]]",
  };
  for (const std::string& text : cases) {
    auto strict = NewDoc();
    strict->SetStrict(true);
    EXPECT_TRUE(strict->Read(text)) << text;
    auto lenient = ReadDoc(text);
    EXPECT_EQ(strict->GetText(), lenient->GetText()) << text;
  }
  // Strictness is passed on to nested documents, and AddJSON reads a lone value strictly.
  auto doc = NewDoc();
  doc->SetStrict(true);
  EXPECT_TRUE(doc->AddObject("o", "")->GetJSONObject()->GetStrict());
  for (const char* value : {"-0.5", "\"x\"", "true", "null", " [1] "}) {
    EXPECT_TRUE(doc->AddJSON("v", value)) << value;
  }
  doc->SetMaxDepth(3);
  EXPECT_TRUE(doc->Read("[[[1]]]"));
  EXPECT_FALSE(doc->Read("[[[[1]]]]"));
}

TEST(JSONWriteTest, GetTextWritesJSONWhateverWasReadOrHandedIn)
{
  struct Case {
    const char* Name;
    std::string Text;  // read leniently
    std::string Written;
  };
  const Case cases[] = {
      {"control characters", "{\"s\":\"a\tb\nc\0d\x01\x1F\x7F\"}"s,
       R"({"s":"a\tb\nc\u0000d\u0001\u001F)"
       "\x7F\"}"},
      {"control characters in a name", "{\"\b\f\r\":1}", R"({"\b\f\r":1})"},
      {"invalid UTF-8", "[\"\xFF|\xC3(|\xED\xA0\x80|\xF4\x90\x80\x80|\xC0\xAF|\xE2\x82\"]",
       "[\"\xEF\xBF\xBD|\xEF\xBF\xBD(|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\"]"},
      {"well-formed UTF-8 stays", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"escaped lone surrogates stay", R"(["\ud800x\uDC00"])", R"(["\ud800x\uDC00"])"},
      {"numbers", "[+0,-00,+012.5,00.5e-01,-0.0E+0]", "[0,-0,12.5,0.5e-01,-0.0E+0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto doc = NewDoc();
    EXPECT_TRUE(doc->Read(c.Text));
    EXPECT_EQ(doc->GetText(), c.Written);
    auto strict = NewDoc();
    strict->SetStrict(true);
    EXPECT_TRUE(strict->Read(doc->GetText()));
  }

  // A caller that escapes its own text (EscapeStrings off) and gets it wrong still gets JSON:
  // a bare quote and control characters escaped, a backslash that starts no escape doubled.
  auto own = NewDoc();
  own->SetEscapeStrings(false);
  own->AddPair("na\"me\n", "say \"hi\"\\q \\u12 end\\");
  own->AddPair("ok", R"(\u00e9\n)");
  EXPECT_EQ(own->GetText(), R"({"na\"me\n":"say \"hi\"\\q \\u12 end\\","ok":"\u00e9\n"})");
  auto back = NewDoc();
  back->SetStrict(true);
  ASSERT_TRUE(back->Read(own->GetText()));
  // The doubled backslashes read back as the backslashes the text had.
  EXPECT_EQ(back->GetNode("na\"me\n")->GetString(), "say \"hi\"\\q \\u12 end\\");

  // A kind set by hand on a text that does not fit it is written null.
  auto kinds = ReadDoc(R"({"a":"abc","b":"x","c":"12","d":"true"})");
  kinds->GetNode("a")->SetJSONType(vxrJSONNumber);
  kinds->GetNode("b")->SetJSONType(vxrJSONBoolean);
  kinds->GetNode("c")->SetJSONType(vxrJSONNumber);
  kinds->GetNode("d")->SetJSONType(vxrJSONBoolean);
  EXPECT_EQ(kinds->GetText(), R"({"a":null,"b":null,"c":12,"d":true})");
}

TEST(JSONReadTest, FailureIsReportedAndWhatWasReadStays)
{
  struct Case {
    const char* Text;
    const char* Kept;
  };
  const Case cases[] = {
      {"", "{}"},
      {"{\"a\":1,\"b\":", R"({"a":1})"},
      {"{\"a\":1,\"b\"", R"({"a":1})"},
      {"{\"a\":1", R"({"a":1})"},
      {"[1,2", "[1,2]"},
      {R"({"a":[1,{"b":2,)", R"({"a":[1,{"b":2}]})"},
      // An unquoted name.
      {R"({"a":1,b:2})", R"({"a":1})"},
      // Strings cut short, bad escapes, a \u escape without four hexadecimal digits.
      {R"({"a":1,"s":"abc)", R"({"a":1})"},
      {R"({"a":1,"s":"abc\)", R"({"a":1})"},
      {R"({"s":"x\q"})", "{}"},
      {R"({"s":"\u12"})", "{}"},
      {R"({"s":"\u12g4"})", "{}"},
      {R"({"s":"\u12)", "{}"},
      // Unreadable values.
      {R"({"a":tru})", "{}"},
      {R"({"a":tr)", "{}"},
      {R"({"a":nul)", "{}"},
      {R"([1,fals)", "[1]"},
      {R"({"a":1.})", "{}"},
      {R"({"a":-})", "{}"},
      {R"({"a":1e})", "{}"},
      {R"({"a":1x})", R"({"a":1})"},
      {R"({"a":'x'})", "{}"},
      {R"([,1])", "[]"},
      // Anything but blanks and comments after the closing bracket.
      {R"({"a":1}x)", R"({"a":1})"},
      {R"({"a":1}})", R"({"a":1})"},
      {"[1] [2]", "[1]"},
      // Not an object or array at all.
      {R"("abc")", "{}"},
      {"42", "{}"},
  };
  auto doc = NewDoc();
  for (const Case& c : cases) {
    ASSERT_TRUE(doc->Read(R"({"old":[1]})"));
    EXPECT_FALSE(doc->Read(c.Text)) << c.Text;
    EXPECT_EQ(doc->GetText(), c.Kept) << c.Text;
  }
  EXPECT_TRUE(doc->Read("{\"a\":1} # done\n\t"));
}

TEST(JSONReadTest, NestingDepthIsBounded)
{
  auto doc = NewDoc();
  EXPECT_EQ(doc->GetMaxDepth(), DefaultJSONMaxDepth);
  EXPECT_TRUE(doc->Read(Nested(DefaultJSONMaxDepth, '[', ']')));
  EXPECT_FALSE(doc->Read(Nested(DefaultJSONMaxDepth + 1, '[', ']')));
  EXPECT_FALSE(doc->Read(std::string(100000, '[')));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(doc->Read(objects));

  doc->SetMaxDepth(3);
  EXPECT_TRUE(doc->Read(R"({"a":{"b":[1]}})"));
  EXPECT_FALSE(doc->Read(R"({"a":{"b":[[1]]}})"));
  // What is kept stays within the bound, so it reads back.
  EXPECT_EQ(doc->GetText(), R"({"a":{"b":[]}})");
  EXPECT_TRUE(doc->Read(doc->GetText()));
}

TEST(JSONLookupTest, NamesAreComparedDecodedAndTheLastOneCounts)
{
  auto doc = ReadDoc(R"({"\u0061lg":"HS256","a\/b":1,"typ":"JWT","typ":"none","x":{"\u0079":2}})");
  ASSERT_TRUE(doc->GetNode("alg"));
  EXPECT_EQ(doc->GetNode("alg")->GetString(), "HS256");
  EXPECT_EQ(doc->GetNode("alg")->GetName(), "\\u0061lg");
  EXPECT_FALSE(doc->GetNode("\\u0061lg"));
  EXPECT_TRUE(doc->GetNode("a/b"));
  EXPECT_EQ(doc->GetNode("typ")->GetString(), "none");
  EXPECT_FALSE(doc->GetNode("Typ"));
  EXPECT_FALSE(doc->GetNode("missing"));
  EXPECT_EQ(doc->GetNode("x")->GetNode("y")->GetValue(), "2");
}

TEST(JSONLookupTest, ValuesAreGivenDecoded)
{
  struct Case {
    const char* Raw;
    std::string Decoded;
  };
  const Case cases[] = {
      {R"(a\/b)", "a/b"},
      {R"(\"q\" \\)", "\"q\" \\"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
      {R"(\u20ac)", "\xE2\x82\xAC"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      // Lone surrogates, and a high surrogate followed by something else.
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ude00x)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // UTF-8 as it comes.
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto doc = ReadDoc(std::string(R"({"v":")") + c.Raw + "\"}");
    auto node = doc->GetNode("v");
    ASSERT_TRUE(node) << c.Raw;
    EXPECT_EQ(node->GetValue(), c.Raw);
    EXPECT_EQ(node->GetString(), c.Decoded) << c.Raw;
    EXPECT_EQ(JSONUnescapeText(c.Raw), node->GetString()) << c.Raw;
  }

  auto doc = ReadDoc(R"({"n":1E5,"t":true,"z":null,"o":{"a":[1]}})");
  EXPECT_EQ(doc->GetNode("n")->GetString(), "1E5");
  EXPECT_EQ(doc->GetNode("t")->GetString(), "true");
  EXPECT_EQ(doc->GetNode("z")->GetString(), "");
  EXPECT_EQ(doc->GetNode("z")->GetValue(), "null");
  EXPECT_EQ(doc->GetNode("o")->GetString(), R"({"a":[1]})");
}

TEST(JSONBuildTest, TextValuesAreEscapedAndAlwaysStrings)
{
  const std::string injection = R"(x","admin":true,"y":")";
  auto doc = NewDoc();
  EXPECT_TRUE(doc->GetEscapeStrings());
  doc->AddPair("user", injection);
  doc->AddPair("q", "a\"b/c\xC3\xA9");
  doc->AddPair("raw", R"({"a":1})");
  doc->AddPair("list", "[1]");
  doc->AddPair("quoted", R"("x")");
  doc->AddPair("k\"ey", "\x01\x7F\xF0\x9F\x98\x80\t");
  EXPECT_EQ(doc->GetText(), R"({"user":"x\",\"admin\":true,\"y\":\"","q":"a\"b\/c\u00E9",)"
                            R"("raw":"{\"a\":1}","list":"[1]","quoted":"\"x\"",)"
                            R"("k\"ey":"\u0001\u007F\uD83D\uDE00\t"})");

  auto back = ReadDoc(doc->GetText());
  EXPECT_EQ(back->GetCount(), 6);
  EXPECT_FALSE(back->GetNode("admin"));
  EXPECT_EQ(back->GetNode("user")->GetString(), injection);
  EXPECT_EQ(back->GetNode("k\"ey")->GetString(), "\x01\x7F\xF0\x9F\x98\x80\t");

  // Adding a name again replaces that member's value and kind; the new text is escaped too.
  doc->AddPair("raw", 1);
  doc->AddPair("raw", injection);
  EXPECT_EQ(doc->GetCount(), 6);
  EXPECT_EQ(doc->GetNode("raw")->GetJSONType(), vxrJSONString);
  EXPECT_EQ(doc->GetNode("raw")->GetString(), injection);
  auto num = ReadDoc(R"({"n":5,"o":{"a":1}})");
  num->AddPair("n", injection);
  num->AddPair("o", "text");
  EXPECT_EQ(num->GetText(), R"({"n":"x\",\"admin\":true,\"y\":\"","o":"text"})");
}

TEST(JSONBuildTest, ACallerThatEscapesItsOwnTextTurnsEscapingOff)
{
  auto doc = NewDoc();
  doc->SetEscapeStrings(false);
  doc->AddPair("\\u0061", R"(caf\u00e9 \/)");
  EXPECT_EQ(doc->GetText(), R"({"\u0061":"caf\u00e9 \/"})");
  EXPECT_EQ(doc->GetNode("a")->GetString(), "caf\xC3\xA9 /");
  // The same member named plainly is the one already there.
  doc->AddPair("a", true);
  EXPECT_EQ(doc->GetText(), R"({"\u0061":true})");
  // Nested documents take the setting of the document that makes them.
  EXPECT_FALSE(doc->AddObject("o", "")->GetJSONObject()->GetEscapeStrings());
}

TEST(JSONBuildTest, NumbersBooleansAndNulls)
{
  auto doc = NewDoc();
  doc->AddPair("i", std::numeric_limits<int32_t>::min());
  doc->AddPair("l", std::numeric_limits<int64_t>::max());
  doc->AddPair("d", 0.1);
  doc->AddPair("e", 1e300);
  doc->AddPair("w", 2.0);
  doc->AddPair("nan", std::nan(""));
  doc->AddPair("inf", -std::numeric_limits<double>::infinity());
  doc->AddPair("t", true);
  doc->AddPair("f", false);
  doc->AddPair("z");
  EXPECT_EQ(doc->GetText(), R"({"i":-2147483648,"l":9223372036854775807,"d":0.1,"e":1e+300,"w":2,)"
                            R"("nan":null,"inf":null,"t":true,"f":false,"z":null})");
  EXPECT_EQ(doc->GetNode("nan")->GetJSONType(), vxrJSONNull);
  EXPECT_EQ(doc->GetNode("d")->GetJSONType(), vxrJSONNumber);

  // In an array every call adds an element; names are not written.
  auto list = NewDoc();
  list->SetIsArray(true);
  list->AddPair("");
  list->AddPair("", 1);
  list->AddPair("x", "a");
  list->AddPair("x", "b");
  EXPECT_EQ(list->GetText(), R"([null,1,"a","b"])");
}

TEST(JSONBuildTest, EveryNumberTypeACallerHasAddsOneNumber)
{
  // Each call must pick one overload for its type (the file does not compile when a call is
  // ambiguous) and write the value as it is, the ends of each type's range included.
  const std::vector<int> three(3);
  struct Case {
    const char* Type;
    std::function<void(IvxrJSON&)> Add;
    const char* Written;
  };
  const Case cases[] = {
      {"unsigned literal", [](IvxrJSON& d) { d.AddPair("n", 5u); }, "5"},
      {"size()", [&](IvxrJSON& d) { d.AddPair("n", three.size()); }, "3"},
      {"unsigned", [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<unsigned>::max()); },
       "4294967295"},
      {"short", [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<short>::min()); }, "-32768"},
      {"unsigned short",
       [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<unsigned short>::max()); }, "65535"},
      {"signed char", [](IvxrJSON& d) { d.AddPair("n", static_cast<signed char>(-128)); }, "-128"},
      {"unsigned char", [](IvxrJSON& d) { d.AddPair("n", static_cast<unsigned char>(255)); },
       "255"},
      {"char", [](IvxrJSON& d) { d.AddPair("n", 'A'); }, "65"},
      {"int", [](IvxrJSON& d) { d.AddPair("n", -1); }, "-1"},
      {"long", [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<long>::min()); },
       "-9223372036854775808"},
      {"unsigned long",
       [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<unsigned long>::max()); },
       "18446744073709551615"},
      {"long long", [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<long long>::max()); },
       "9223372036854775807"},
      {"unsigned long long",
       [](IvxrJSON& d) { d.AddPair("n", std::numeric_limits<unsigned long long>::max()); },
       "18446744073709551615"},
      {"int64_t", [](IvxrJSON& d) { d.AddPair("n", int64_t{-2}); }, "-2"},
      {"uint64_t", [](IvxrJSON& d) { d.AddPair("n", uint64_t{1} << 63); }, "9223372036854775808"},
      {"float", [](IvxrJSON& d) { d.AddPair("n", 0.5f); }, "0.5"},
      {"long double", [](IvxrJSON& d) { d.AddPair("n", 1.5L); }, "1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    auto doc = NewDoc();
    c.Add(*doc);
    EXPECT_EQ(doc->GetText(), std::string(R"({"n":)") + c.Written + "}");
    EXPECT_EQ(doc->GetNode("n")->GetJSONType(), vxrJSONNumber);
  }
  // A Boolean stays a Boolean; the document class itself offers the same calls.
  auto doc = NewDoc();
  doc->AddPair("b", true);
  doc->AddPair("u", 7u);
  EXPECT_EQ(doc->GetText(), R"({"b":true,"u":7})");
}

TEST(JSONBuildTest, ObjectsArraysAndRawJSONEnterOnlyByTheirOwnCalls)
{
  auto doc = NewDoc();
  doc->AddObject("o", R"({"a":1})");
  doc->AddArray("l", R"([1,"x"])");
  doc->AddObject("e", "");
  doc->AddArray("f", "");
  auto p = doc->AddObject("p", "");
  p->GetJSONObject()->AddPair("q", true);
  p->GetJSONObject()->AddArray("r", "")->GetJSONObject()->AddPair("", 2);
  EXPECT_EQ(doc->GetText(), R"({"o":{"a":1},"l":[1,"x"],"e":{},"f":[],"p":{"q":true,"r":[2]}})");
  EXPECT_EQ(doc->GetNode("o")->GetValue(), R"({"a":1})");
  EXPECT_EQ(doc->GetNode("f")->GetValue(), "[]");

  struct Case {
    const char* Text;
    TvxrJSONtype Type;
    const char* Written;
  };
  const Case cases[] = {
      {R"("pre\u00e9")", vxrJSONString, R"("pre\u00e9")"},
      {"12.50", vxrJSONNumber, "12.50"},
      {" {\"a\":[1] } # c", vxrJSONObject, R"({"a":[1]})"},
      {"[{},[]]", vxrJSONList, "[{},[]]"},
      {"true", vxrJSONBoolean, "true"},
      {"null", vxrJSONNull, "null"},
  };
  for (const Case& c : cases) {
    auto raw = NewDoc();
    auto node = raw->AddJSON("v", c.Text);
    ASSERT_TRUE(node) << c.Text;
    EXPECT_EQ(node->GetJSONType(), c.Type) << c.Text;
    EXPECT_EQ(raw->GetText(), std::string(R"({"v":)") + c.Written + "}") << c.Text;
  }
  for (const char* bad : {"", "1 2", R"({"a":1)", R"("x",)", "x", R"("a\q")"}) {
    auto raw = NewDoc();
    EXPECT_FALSE(raw->AddJSON("v", bad)) << bad;
    EXPECT_EQ(raw->GetCount(), 0) << bad;
  }
}

TEST(JSONNodeTest, NodeAndListOperations)
{
  auto doc = ReadDoc(R"({"a":1,"b":"x","a":3,"c":[1,2]})");
  EXPECT_FALSE(doc->GetItem(-1));
  EXPECT_FALSE(doc->GetItem(4));
  EXPECT_EQ(doc->GetItem(1)->GetName(), "b");

  // SetNode replaces the node a lookup finds; SetItem the node at an index; nullptr is ignored.
  auto other = ReadDoc(R"({"n":true})")->GetNode("n");
  doc->SetNode("a", other);
  doc->SetItem(1, ReadDoc(R"({"m":null})")->GetNode("m"));
  doc->SetItem(7, other);
  doc->SetItem(0, nullptr);
  doc->SetNode("missing", other);
  EXPECT_EQ(doc->GetText(), R"({"a":1,"m":null,"n":true,"c":[1,2]})");

  // A scalar has no nodes until its nested document is asked for, which makes it an object.
  auto b = ReadDoc(R"({"b":"x"})")->GetNode("b");
  EXPECT_EQ(b->GetCount(), 0);
  EXPECT_FALSE(b->GetNode("x"));
  EXPECT_FALSE(b->GetItem(0));
  b->GetJSONObject()->AddPair("y", 1);
  EXPECT_EQ(b->GetJSONType(), vxrJSONObject);
  EXPECT_EQ(b->GetValue(), R"({"y":1})");
  b->Clear();
  EXPECT_EQ(b->GetCount(), 0);
  EXPECT_EQ(b->GetValue(), "{}");

  // SetValue sets the kind with the value and escapes text; SetName escapes the name.
  auto c = doc->GetNode("c");
  c->SetItem(0, other);
  EXPECT_EQ(c->GetValue(), "[true,2]");
  c->SetValue(std::string("q\"/"));
  EXPECT_EQ(c->GetJSONType(), vxrJSONString);
  EXPECT_EQ(c->GetCount(), 0);
  c->SetName("c\"");
  EXPECT_EQ(doc->GetNode("c\"")->GetString(), "q\"/");
  EXPECT_EQ(doc->GetText(), R"({"a":1,"m":null,"n":true,"c\"":"q\"\/"})");
  c->SetValue(int64_t{-5});
  EXPECT_EQ(c->GetValue(), "-5");
  c->SetValue(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c->GetJSONType(), vxrJSONNull);
  c->SetValue(false);
  EXPECT_EQ(c->GetValue(), "false");

  // A node of no kind is left out, with its comma.
  doc->GetItem(1)->SetJSONType(vxrJSONUndefined);
  EXPECT_EQ(doc->GetText(), R"({"a":1,"n":true,"c\"":false})");
  doc->Clear();
  EXPECT_EQ(doc->GetText(), "{}");
  doc->SetIsArray(true);
  EXPECT_EQ(doc->GetText(), "[]");
}

TEST(JSONLifetimeTest, ANodeOutlivesItsDocument)
{
  auto doc = ReadDoc(R"({"a":{"b":[1,2]}})");
  std::weak_ptr<TvxrJSON> weakDoc = doc;
  auto a = doc->GetNode("a");
  doc.reset();
  EXPECT_TRUE(weakDoc.expired());
  EXPECT_EQ(a->GetNode("b")->GetCount(), 2);
  EXPECT_EQ(a->GetValue(), R"({"b":[1,2]})");
}

TEST(JSONLifetimeTest, AFreeStandingDocumentLivesUntilFreedAndItsLastReferenceGoes)
{
  std::weak_ptr<IvxrJSON> weak;
  {
    auto doc = CreateJSONInstance();
    ASSERT_TRUE(doc->Read(R"({"a":1})"));
    weak = doc;
  }
  ASSERT_FALSE(weak.expired());
  auto held = weak.lock();
  FreeJSONInstance(held);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(held->GetText(), R"({"a":1})");
  held.reset();
  EXPECT_TRUE(weak.expired());

  // Freeing a document no holder has, or one already freed, changes nothing.
  auto own = std::make_shared<TvxrJSON>();
  FreeJSONInstance(own);
  FreeJSONInstance(own);
  FreeJSONInstance(nullptr);
  EXPECT_EQ(own.use_count(), 1);
}

TEST(JSONLifetimeTest, HoldersAreMadeAndFreedFromManyThreads)
{
  std::vector<std::thread> threads;
  std::vector<std::vector<std::weak_ptr<IvxrJSON>>> made(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &made] {
      for (int i = 0; i < 200; ++i) {
        auto doc = CreateJSONInstance();
        doc->AddPair("i", i);
        made[static_cast<size_t>(t)].push_back(doc);
        if (i % 2 == 0) FreeJSONInstance(doc);
      }
      for (auto& weak : made[static_cast<size_t>(t)]) FreeJSONInstance(weak.lock());
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& list : made) {
    for (auto& weak : list) EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace ferrowire
