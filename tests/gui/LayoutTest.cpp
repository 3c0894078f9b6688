/*
 * Tests layout parsing and form loading. This covers every value kind, the error message for each
 * sort of bad layout, and the cleanup when a load fails half-way. Bad layouts are registered at
 * run time under fresh resource names and loaded into TfrmBad. LoadError strips the "name, line N:
 * " prefix, so each case compares only the rest of the message.
 */
#include <gtest/gtest.h>

#include <deque>

#include "platform/rtl/Persistence.h"
#include "platform/rtl/Resources.h"
#include "tests/gui/GuiTestSupport.h"

namespace ferrowire::testing {
namespace {

using rtl::StoredKind;
using rtl::ValueKind;

TEST(Layout, ParsesEveryKindOfValueInStoredOrder)
{
  // The text uses comments, string escapes, raw UTF-8 bytes, a control nested on one line, a set
  // with a trailing comma, an empty set, a parenthesised string list and the largest 64-bit
  // integer.
  const rtl::StoredObject w = rtl::ParseLayout(
      "# heading comment\n"
      "window frmX : TfrmX {\n"
      "  Caption: \"tab\\there \\\"q\\\" \\\\ \xC3\xA9\"  # trailing comment\n"
      "  Left: -12\n"
      "  control p : Panel { Visible: false\n"
      "    control b : Button { OnClick: bClick }\n"
      "  }\n"
      "  component c : TSome {\n"
      "    Options.Parameters: \"/\"\n"
      "    Versions: [tls1_2, tls1_3,]\n"
      "    Empty: []\n"
      "    Lines: (\n"
      "      \"one\",\n"
      "      \"two\"\n"
      "    )\n"
      "    Big: 9223372036854775807\n"
      "  }\n"
      "}\n",
      "x.layout");
  EXPECT_EQ(w.Kind, StoredKind::Window);
  EXPECT_EQ(w.Name, "frmX");
  EXPECT_EQ(w.ClassName, "TfrmX");
  // Only Caption and Left count as properties. Nested controls and components go to Children in
  // the order they are written.
  ASSERT_EQ(w.Properties.size(), 2u);
  EXPECT_EQ(w.Properties[0].Value.AsString(), "tab\there \"q\" \\ \xC3\xA9");
  EXPECT_EQ(w.Properties[0].Line, 3);
  EXPECT_EQ(w.Properties[1].Value.AsInteger(), -12);
  ASSERT_EQ(w.Children.size(), 2u);

  const rtl::StoredObject& p = w.Children[0];
  EXPECT_EQ(p.Kind, StoredKind::Control);
  EXPECT_FALSE(p.Properties[0].Value.AsBoolean());
  ASSERT_EQ(p.Children.size(), 1u);
  EXPECT_EQ(p.Children[0].Line, 6);
  EXPECT_EQ(p.Children[0].Find("OnClick")->Value.AsIdentifier(), "bClick");

  const rtl::StoredObject& c = w.Children[1];
  EXPECT_EQ(c.Kind, StoredKind::Component);
  std::vector<std::string> names;
  for (const auto& prop : c.Properties) names.push_back(prop.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Options.Parameters", "Versions", "Empty", "Lines", "Big"}));
  EXPECT_EQ(c.Find("Versions")->Value.AsSet(), (std::vector<std::string>{"tls1_2", "tls1_3"}));
  EXPECT_TRUE(c.Find("Empty")->Value.AsSet().empty());
  // The list's text ends every item with CRLF.
  EXPECT_EQ(c.Find("Lines")->Value.AsStringList().Text(), "one\r\ntwo\r\n");
  EXPECT_EQ(c.Find("Big")->Value.AsInteger(), INT64_MAX);
  // A parenthesised list is a string list, not a set, and asking for the wrong kind throws.
  EXPECT_THROW(c.Find("Lines")->Value.AsSet(), rtl::LayoutError);
}

// A window whose layout text the test gives.
class TfrmBad : public gui::Form {
 public:
  // The optional field name lets tests bind a name the layout may lack, or an object of the wrong
  // class.
  explicit TfrmBad(std::string layout, std::string bind = {}) : Form(std::move(layout))
  {
    Handler("okClick", &TfrmBad::okClick);
    if (!bind.empty()) Bind(bind, Bound);
  }
  void okClick(rtl::Component*) {}
  gui::Button* Bound = nullptr;
};

// Embeds a layout text under a new name for the rest of the test program.
std::string Embed(const std::string& text)
{
  // A deque keeps its elements in place on push_back, so the name and data pointers stored in each
  // entry stay valid. The statics keep them alive for the rest of the program.
  static std::deque<std::string> texts;
  static std::deque<std::string> names;
  static std::deque<rtl::ResourceEntry> entries;
  texts.push_back(text);
  // Each call gets a new name (bad0.layout, bad1.layout, ...), so a registration never reuses a
  // name.
  names.push_back("bad" + std::to_string(names.size()) + ".layout");
  entries.push_back(rtl::ResourceEntry{names.back().c_str(),
                                       reinterpret_cast<const unsigned char*>(texts.back().data()),
                                       texts.back().size()});
  rtl::RegisterResourceTable(&entries.back(), 1);
  return names.back();
}

std::string LoadError(const std::string& body, const std::string& bind = {})
{
  const std::string name = Embed("window w : TfrmBad {\n" + body + "\n}\n");
  try {
    gui::Form::Create<TfrmBad>(name, bind);
  } catch (const rtl::LayoutError& e) {
    // The message reads "name, line N: text". Skipping past the first ':' and its blank works
    // because the generated names contain no colon.
    return e.Message.substr(e.Message.find(':') + 2);  // without the layout's name
  }
  return "(loaded)";
}

TEST(Layout, BadLayoutsGiveClearErrors)
{
  struct Case {
    const char* Body;
    const char* Error;
  };
  // Port takes 32-bit values, so 2147483648 is one past its maximum. ItemIndex counts from 0, so 1
  // is too large for one item.
  const Case cases[] = {
      // Properties the class does not know, values that do not fit.
      {"component c : TFakePart { Colour: \"red\" }", "TFakePart has no property 'Colour'"},
      {"control b : Button { Text: \"Go\" }", "Button has no property 'Text'"},
      {"Colour: 1", "TfrmBad has no property 'Colour'"},
      {"component c : TFakePart { Port: \"5555\" }",
       "TFakePart.Port: expects an integer, not a string"},
      {"component c : TFakePart { Port: 2147483648 }",
       "TFakePart.Port: value 2147483648 is out of range (-2147483648 to 2147483647)"},
      {"component c : TFakePart { Mode: Bridge }",
       "TFakePart.Mode: 'Bridge' is not one of Off, Listen, Relay"},
      {"component c : TFakePart { Flags: [A, D] }", "TFakePart.Flags: 'D' is not one of A, B, C"},
      {"component c : TFakePart { Paths: [A] }",
       "TFakePart.Paths: expects a string list, not a set"},
      {"control b : ComboBox { Items: (\"a\") ItemIndex: 1 }",
       "ComboBox.ItemIndex: ItemIndex 1 is out of range (1 items)"},
      // Names that lead nowhere.
      {"component c : TNoSuch { }", "there is no component class 'TNoSuch'"},
      {"control c : Slider { }", "there is no control class 'Slider'"},
      {"control b : Button { OnClick: nothing }", "Button.OnClick: there is no handler 'nothing'"},
      {"component c : TFakePart { OnPing: okClick }",
       "TFakePart.OnPing: handler 'okClick' does not fit the event's parameters"},
      {"component c : TFakePart { Peer: nobody }",
       "TFakePart.Peer: there is no object named 'nobody'"},
      {"control b : Button { }\ncomponent c : TFakePart { Peer: b }",
       "TFakePart.Peer: 'b' is not of the wanted class"},
      // The text itself.
      {"Caption: \"open", "the string is not closed on its line"},
      {"Caption: \"a\\q\"", "unknown escape '\\q' in a string"},
      {"Caption:", "expected a value for 'Caption', found '}'"},
      {"Caption \"x\"", "expected ':' after the property name 'Caption', found a string"},
      {"Left: 1\nLeft: 2", "the property 'Left' is given twice"},
      {"Left: 12px", "'12px' is not an integer"},
      {"control a : Button { }\ncontrol a : Label { }", "the name 'a' is used twice"},
      {"control p : Panel { component c : TFakePart { } }",
       "components stand at the window's level, not inside 'p'"},
      {"control b : Button { control l : Label { } }", "a Button cannot hold controls"},
      {"component c : TFakePart { Paths: (\"a\" \"b\") }",
       "expected ',' or ')' in the list of 'Paths', found a string"},
      {"control p : Panel {", "'w' is not closed by '}'"},  // the window's '}' closed p
  };
  for (const Case& c : cases) {
    // A substring check lets the full message add detail around the expected text.
    const std::string message = LoadError(c.Body);
    EXPECT_NE(message.find(c.Error), std::string::npos) << c.Body << "\n  gave: " << message;
  }

  // The message leads with the layout's name and the line.
  const std::string name = Embed("window w : TfrmBad {\n  Caption: \"x\"\n  Colour: 1\n}\n");
  try {
    gui::Form::Create<TfrmBad>(name);
    ADD_FAILURE();
  } catch (const rtl::LayoutError& e) {
    // "Colour" is on the third line of the text, counting the window line.
    EXPECT_EQ(e.Message, name + ", line 3: TfrmBad has no property 'Colour'");
  }

  // Fields that name no object, or an object of another class.
  EXPECT_EQ(LoadError("control b : Button { OnClick: okClick }", "nothing"),
            "the window has no object named 'nothing'");
  // An object that exists but has the wrong class gives a different message from a name with no
  // object.
  EXPECT_EQ(LoadError("control b : Label { }", "b"), "'b' is not of the class its field wants");
  EXPECT_EQ(LoadError("control b : Button { OnClick: okClick }", "b"), "(loaded)");

  // A layout resource that is not there throws ResourceNotFound, not LayoutError.
  EXPECT_THROW(gui::Form::Create<TfrmBad>("missing.layout"), rtl::ResourceNotFound);
}

// A layout that fails half-way frees what it had created.
TEST(Layout, FailedLoadFreesTheComponentsAlreadyCreated)
{
  const std::string name = Embed(
      "window w : TfrmBad {\n"
      "  component one : TFakePart { Port: 1 }\n"
      "  component two : TFakePart { Port: 2 Mode: Bridge }\n"
      "}\n");
  Trace().clear();
  EXPECT_THROW(gui::Form::Create<TfrmBad>(name), rtl::LayoutError);
  // Both components are created and get their Port while loading. The second fails on Mode, and
  // then they are destroyed newest first. No "loaded" line appears, because the failed load never
  // reaches Loaded.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"one.Port 1 loading", "two.Port 2 loading",
                                               "destroy two", "destroy one"}));
}

}  // namespace
}  // namespace ferrowire::testing
