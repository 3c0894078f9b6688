/*
 * Checks each built-in script and page file by loading it by resource name and by file name, and
 * by comparing the loaded text with the raw bytes. Only the HTML page may carry the markers the
 * server fills in. A second test checks that a resource that is not there gives false from
 * LoadResourceStream and leaves the stream empty. LoadResourceText throws ResourceNotFound for
 * such a name.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace ferrowire {
namespace {

// HasPlaceholders says whether the {%host%}, {%port%} and {%ssl%} markers must all be present or
// must all be absent.
struct BuiltInFile {
  const char* Resource;
  const char* FileName;
  const char* Marker;  // something only this file carries
  bool HasPlaceholders;
};

const BuiltInFile kBuiltInFiles[] = {
    {"VXR_JS_FERROWIRE", "Ferrowire.js", "global.Ferrowire = Ferrowire;", false},
    {"VXR_JS_FERROWIREFLASH", "FerrowireFlash.js", "global.FerrowireFlash = FerrowireFlash;",
     false},
    {"VXR_JS_FERROWIREEVENTSOURCE", "FerrowireEventSource.js", "'/vxr/xhr/'", false},
    {"VXR_HTML_FERROWIRE", "Ferrowire.html", "<script src=\"/Ferrowire.js\"></script>", true},
};

// Returns "" when the resource is absent. Otherwise it copies Size() bytes out of the stream, with
// no text decoding.
std::string RawBytes(const char* name)
{
  rtl::MemoryStream stream;
  if (!LoadResourceStream(name, stream)) return {};
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

TEST(BuiltInFilesTest, FoundByResourceNameAndFileName)
{
  for (const BuiltInFile& f : kBuiltInFiles) {
    SCOPED_TRACE(f.Resource);
    const std::string byResource = LoadResourceText(f.Resource);
    EXPECT_NE(byResource.find(f.Marker), std::string::npos);
    // The resource name and the file name must give identical text.
    EXPECT_EQ(byResource, LoadResourceText(f.FileName));

    // Served as ANSI text: only plain ASCII reads back unchanged.
    const std::string bytes = RawBytes(f.Resource);
    EXPECT_EQ(bytes, byResource);
    for (size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << "byte " << i;
    }

    // The server fills these in; only the page may carry them.
    for (const char* placeholder : {"{%host%}", "{%port%}", "{%ssl%}"}) {
      EXPECT_EQ(byResource.find(placeholder) != std::string::npos, f.HasPlaceholders)
          << placeholder;
    }
    // Files without placeholders may carry no "{%" marker of any kind.
    if (!f.HasPlaceholders) {
      EXPECT_EQ(byResource.find("{%"), std::string::npos);
    }
  }
}

TEST(BuiltInFilesTest, NoFlashObjectIsShipped)
{
  rtl::MemoryStream stream;
  EXPECT_FALSE(LoadResourceStream("VXR_WEBSOCKETMAIN_SWF", stream));
  EXPECT_EQ(stream.Size(), 0);
  // Asking for text throws where asking for a stream returns false.
  EXPECT_THROW(LoadResourceText("ResourceNames.txt"), rtl::ResourceNotFound);
}

}  // namespace
}  // namespace ferrowire
