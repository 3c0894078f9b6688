// Our JSON document against python's json module and jq: they read what we write with the
// values we meant, we read what they write with the values they meant, and we reject what they
// reject.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "lib/foundation/vxrJSON.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Types.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire {
namespace {

const char kScript[] = FERROWIRE_SOURCE_DIR "/tests/interop/json_peer.py";

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Decode(const std::string& field)
{
  return StringOf(rtl::Base64Decode(field));
}

// The texts the peer script writes for a command.
std::vector<std::string> PeerTexts(const std::vector<std::string>& arguments)
{
  std::vector<std::string> argv = {"/usr/bin/python3", kScript};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_EQ(testing::RunProgram(argv, "", output), 0) << output;
  std::vector<std::string> texts;
  for (const std::string& line : Lines(output)) texts.push_back(Decode(line));
  return texts;
}

// Runs the script's compare or check over pairs of texts; every pair must come back "ok".
void ExpectPeerAgrees(const char* command,
                      const std::vector<std::pair<std::string, std::string>>& pairs,
                      const std::vector<std::string>& names)
{
  std::string input;
  for (const auto& [first, second] : pairs) {
    input += rtl::Base64Encode(first) + " " + rtl::Base64Encode(second) + "\n";
  }
  std::string output;
  const int code = testing::RunProgram({"/usr/bin/python3", kScript, command}, input, output);
  const std::vector<std::string> answers = Lines(output);
  EXPECT_EQ(code, 0) << output;
  ASSERT_EQ(answers.size(), pairs.size()) << output;
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok") << names[i];
}

// A new document holding what source holds, built only from decoded names and values: strings
// go in through AddPair (escaped again by the writer), numbers through the raw call.
template <class Source>
void Rebuild(const Source& source, IvxrJSON& target)
{
  for (int i = 0; i < source.GetCount(); ++i) {
    const std::shared_ptr<IvxrObjectJSON> node = source.GetItem(i);
    const std::string name = JSONUnescapeText(node->GetName());
    switch (node->GetJSONType()) {
      case vxrJSONString:
        target.AddPair(name, node->GetString());
        break;
      case vxrJSONNumber:
        ASSERT_TRUE(target.AddJSON(name, node->GetValue())) << node->GetValue();
        break;
      case vxrJSONBoolean:
        target.AddPair(name, node->GetValue() == "true");
        break;
      case vxrJSONNull:
        target.AddPair(name);
        break;
      case vxrJSONObject:
        Rebuild(*node, *target.AddObject(name, "")->GetJSONObject());
        break;
      case vxrJSONList:
        Rebuild(*node, *target.AddArray(name, "")->GetJSONObject());
        break;
      default:
        FAIL() << "a node of no kind was read";
    }
  }
}

TEST(JSONPythonJqTest, WhatWeWriteIsReadByPythonAndJqWithItsValues)
{
  const std::string injection = R"(x","admin":true,"y":")";
  const std::string controls = std::string("\0\x01\x1f\x7f", 4) + "\"\\/\b\f\n\r\t";
  struct Case {
    const char* Name;
    std::function<void(TvxrJSON&)> Build;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"nested and empty containers",
       [](TvxrJSON& doc) {
         doc.AddObject("o", "");
         doc.AddArray("l", "");
         auto n = doc.AddArray("n", "")->GetJSONObject();
         n->AddObject("", "")->GetJSONObject()->AddArray("x", "[[]]");
         n->AddPair("");
         n->AddArray("", "")->GetJSONObject()->AddPair("", 1);
       },
       R"({"o":{},"l":[],"n":[{"x":[[]]},null,[1]]})"},
      {"every escape", [&](TvxrJSON& doc) { doc.AddPair(controls, controls); },
       R"({"\u0000\u0001\u001f\u007f\"\\/\b\f\n\r\t":"\u0000\u0001\u001f\u007f\"\\/\b\f\n\r\t"})"},
      {"non-ASCII and astral text",
       [](TvxrJSON& doc) {
         doc.AddPair("\xC3\xA9t\xC3\xA9",
                     "\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8");
       },
       "{\"\xC3\xA9t\xC3\xA9\":\"\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8\"}"},
      {"numbers",
       [](TvxrJSON& doc) {
         doc.AddPair("i", std::numeric_limits<int32_t>::min());
         // (jq holds numbers as doubles: beyond 2^53 it would round)
         doc.AddPair("l", -(int64_t{1} << 53));
         doc.AddPair("d", 0.1);
         doc.AddPair("e", -2.5e-8);
         doc.AddPair("w", 3.0);
         doc.AddPair("nan", std::nan(""));
       },
       R"({"i":-2147483648,"l":-9007199254740992,"d":0.1,"e":-2.5e-8,"w":3,"nan":null})"},
      {"nulls and Booleans in an array",
       [](TvxrJSON& doc) {
         doc.SetIsArray(true);
         doc.AddPair("");
         doc.AddPair("", true);
         doc.AddPair("", false);
         doc.AddPair("");
       },
       "[null,true,false,null]"},
      {"injection attempts",
       [&](TvxrJSON& doc) {
         doc.AddPair(injection, injection);
         doc.AddPair("v", "{\"a\":1}");
         doc.AddPair("w", "\"}]");
         doc.AddPair("s", "</script><!--");
       },
       R"({"x\",\"admin\":true,\"y\":\"":"x\",\"admin\":true,\"y\":\"","v":"{\"a\":1}",)"
       R"("w":"\"}]","s":"</script><!--"})"},
      {"text read leniently",
       [](TvxrJSON& doc) {
         ASSERT_TRUE(doc.Read("# c\n{\"a\":[1 2,],\"\\u0062\":\"\\ud83d\\ude00\\/\" \"c\":TRUE,}"));
       },
       "{\"a\":[1,2],\"b\":\"\xF0\x9F\x98\x80/\",\"c\":true}"},
      {"a caller's own escaping",
       [](TvxrJSON& doc) {
         doc.SetEscapeStrings(false);
         doc.AddPair("k", R"(caf\u00e9 \"q\")");
       },
       "{\"k\":\"caf\xC3\xA9 \\\"q\\\"\"}"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    TvxrJSON doc;
    c.Build(doc);
    pairs.emplace_back(doc.GetText(), c.Expected);
    names.push_back(c.Name + (": " + doc.GetText()));
  }
  ExpectPeerAgrees("check", pairs, names);
}

TEST(JSONPythonJqTest, WhatPythonAndJqWriteIsReadWithTheirValues)
{
  // 500 documents from a fixed seed in four forms (json.dumps with ensure_ascii on and off,
  // indent=2, "jq ."), then documents that reach every escape and number form.
  const std::vector<std::string> texts = PeerTexts({"generate", "19", "500"});
  ASSERT_GT(texts.size(), 500u);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> names;
  for (size_t i = 0; i < texts.size(); ++i) {
    TvxrJSON doc;
    ASSERT_TRUE(doc.Read(texts[i])) << i << ": " << texts[i];
    // Written back as read, and built again from the decoded values.
    TvxrJSON rebuilt;
    rebuilt.SetIsArray(doc.GetIsArray());
    Rebuild(doc, rebuilt);
    pairs.emplace_back(texts[i], doc.GetText());
    names.push_back("document " + std::to_string(i) + " written back");
    pairs.emplace_back(texts[i], rebuilt.GetText());
    names.push_back("document " + std::to_string(i) + " rebuilt from its values");
  }
  ExpectPeerAgrees("compare", pairs, names);
}

TEST(JSONPythonJqTest, GetTextOfHostileTextIsJSONForStrictPython)
{
  // Each document as read leniently or handed in, and the values python must read from our text
  // (python's json in its strict mode, on text decoded as strict UTF-8).
  struct Case {
    const char* Name;
    std::function<void(TvxrJSON&)> Build;
    std::string Expected;
  };
  const auto read = [](std::string text) { return [text](TvxrJSON& doc) { doc.Read(text); }; };
  const std::vector<Case> cases = {
      {"raw control characters", read(std::string("{\"s\":\"a\tb\n\0\x1f\x7f\"}", 15)),
       R"({"s":"a\tb\n\u0000\u001f\u007f"})"},
      {"raw control characters in a name", read("{\"\x01\x08\":1}"), R"({"\u0001\b":1})"},
      {"invalid UTF-8", read("[\"\xFF|\xC3(|\xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80|\xE2\x82\"]"),
       R"(["\ufffd|\ufffd(|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd"])"},
      {"escaped lone surrogates", read(R"(["\ud800","\udfaa","\ud888\u1234","\udbff\udfff"])"),
       R"(["\ud800","\udfaa","\ud888\u1234","\udbff\udfff"])"},
      {"numbers", read("[+1,007,-00.5e+1,+0]"), "[1,7,-0.5e+1,0]"},
      {"words in capitals", read("[TRUE,False,NULL]"), "[true,false,null]"},
      {"a caller's own escaping gone wrong",
       [](TvxrJSON& doc) {
         doc.SetEscapeStrings(false);
         doc.AddPair("k\"\n", "a\"b\\q\\u12\\");
         doc.AddPair("bytes", "\xFE\x01");
       },
       R"({"k\"\n":"a\"b\\q\\u12\\","bytes":"\ufffd\u0001"})"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    TvxrJSON doc;
    c.Build(doc);
    pairs.emplace_back(doc.GetText(), c.Expected);
    names.push_back(c.Name);
  }
  ExpectPeerAgrees("strict", pairs, names);
}

TEST(JSONPythonJqTest, WhatPythonRejectsIsRejected)
{
  // Documents cut short, bad escapes, 100000 open brackets.
  const std::vector<std::string> texts = PeerTexts({"bad", "19", "200"});
  ASSERT_GT(texts.size(), 200u);
  for (const std::string& text : texts) {
    TvxrJSON doc;
    EXPECT_FALSE(doc.Read(text)) << text.substr(0, 200);
    // What was kept is whole: it reads back.
    TvxrJSON again;
    EXPECT_TRUE(again.Read(doc.GetText())) << doc.GetText().substr(0, 200);
  }
}

}  // namespace
}  // namespace ferrowire
