// The multipart/form-data decoder on bodies built here: fields and files at every block size,
// file names as clients send them, the events' say over names and paths, and the bounds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_MultipartFormData.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire {
namespace {

namespace fs = std::filesystem;
using net::testing::ReadFile;
using net::testing::TempFolder;

// One part of a body: its header lines and its content, which Body joins with the blank line that
// ends the headers.
struct Part {
  std::string Headers;  // each line ended by CR LF
  std::string Content;
};

// The filename parameter is what makes this part a file; a part with filename="" still comes out
// as a field (see OddBodies).
Part FilePart(const std::string& fileName, const std::string& content)
{
  return {"Content-Disposition: form-data; name=\"upload\"; filename=\"" + fileName +
              "\"\r\nContent-Type: application/octet-stream\r\n",
          content};
}

Part FieldPart(const std::string& name, const std::string& value)
{
  return {"Content-Disposition: form-data; name=\"" + name + "\"\r\n", value};
}

// The preamble before the first delimiter and the epilogue after the closing one must be skipped
// by the decoder. The CR LF after each content belongs to the next delimiter, so Body("b",
// {FieldPart("a", "v")}) yields "preamble\r\n--b\r\n...name=\"a\"\r\n\r\nv\r\n--b--\r\nepilogue",
// and the field's value is "v".
std::string Body(const std::string& boundary, const std::vector<Part>& parts)
{
  std::string body = "preamble\r\n";
  for (const Part& part : parts) {
    body += "--" + boundary + "\r\n" + part.Headers + "\r\n" + part.Content + "\r\n";
  }
  return body + "--" + boundary + "--\r\nepilogue";
}

// A decoder whose events are logged as "field name=value", "before name|path", "saved name|path".
struct Decoding {
  // Only the field and after-save events are logged here; tests that need OnBeforeSaveFile set it
  // on Decoder themselves.
  explicit Decoding(int32_t block = 100000)
  {
    Decoder.ReadBlockSize = block;
    Decoder.OnReadInput = [this](rtl::Component*, const std::string& n, const std::string& v) {
      Events.push_back("field " + n + "=" + v);
    };
    Decoder.OnAfterSaveFile = [this](rtl::Component*, const std::string& n, const std::string& p) {
      Events.push_back("saved " + n + "|" + p);
    };
  }
  void Run(const std::string& body, const std::string& boundary, const std::string& path)
  {
    rtl::MemoryStream stream(TBytes(body.begin(), body.end()));
    // The stream is left at its end, as a freshly written stream would be; the tests' expectations
    // require the decoder to see the whole body anyway.
    stream.SetPosition(stream.Size());
    Decoder.ExtractFiles(stream, boundary, path);
  }
  TvxrHTTPMultipartFormDataDecoder Decoder;
  std::vector<std::string> Events;
};

TEST(MultipartDecoder, AFieldAndASmallFile)
{
  TempFolder folder;
  Decoding d;
  // The length 3 keeps the NUL byte inside the content; without it the string would stop at "a".
  d.Run(Body("XyZ", {FieldPart("note", "x"), FilePart("abc.bin", std::string("a\0c", 3))}), "XyZ",
        folder.Path().string());
  const std::string dir = folder.Path().string() + "/";
  // The saved event carries the directory with a "/" appended to the path given to Run.
  EXPECT_EQ(d.Events, (std::vector<std::string>{"field note=x", "saved abc.bin|" + dir}));
  EXPECT_EQ(ReadFile(dir + "abc.bin"), std::string("a\0c", 3));
}

// Content full of near-delimiters, larger than the block, decoded at many block sizes
// (delimiters cut across blocks at every offset).
TEST(MultipartDecoder, ContentSurvivesEveryBlockSize)
{
  const std::string boundary = "----b0undary";
  std::string content;
  for (int i = 0; i < 20; ++i) {
    // Prefixes of 0 to 11 of the 12 boundary characters after CR LF "--": i = 0 gives "\r\n--", i
    // = 11 stops one character short, so no prefix forms a real delimiter.
    content += "\r\n--" + boundary.substr(0, static_cast<size_t>(i % 12));
    content += "--" + boundary + "x";  // a delimiter that does not begin a line
    content += std::string(1, static_cast<char>(i * 13));
  }
  const std::string body =
      Body(boundary, {FilePart("f.bin", content), FieldPart("after", "ok"), FilePart("e", "")});
  // Sizes from 1 byte up, many of them prime, so a delimiter falls across a block edge at each
  // offset.
  for (int32_t block : {1, 2, 3, 5, 7, 11, 13, 16, 17, 31, 64, 100, 257, 100000}) {
    TempFolder folder;
    Decoding d(block);
    d.Run(body, boundary, folder.Path().string());
    EXPECT_EQ(ReadFile((folder.Path() / "f.bin").string()), content) << "block " << block;
    EXPECT_EQ(ReadFile((folder.Path() / "e").string()), "") << "block " << block;
    EXPECT_EQ(d.Events.size(), 3u) << "block " << block;
    EXPECT_EQ(d.Events.at(1), "field after=ok") << "block " << block;
  }
}

TEST(MultipartDecoder, DelimiterNearTheEndOfABlock)
{
  // With the default block of 100000 bytes the closing delimiter starts 10 bytes before the
  // first block ends.
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
  // head plus content is 99990 bytes, so the closing "\r\n--B--" begins at offset 99990 of the
  // first block.
  const std::string content(100000 - 10 - head.size(), 'z');
  const std::string body = head + content + "\r\n--B--\r\n";
  TempFolder folder;
  Decoding d;
  d.Run(body, "B", folder.Path().string());
  EXPECT_EQ(ReadFile((folder.Path() / "big").string()), content);
}

TEST(MultipartDecoder, FileNamesKeepTheirLastSegment)
{
  struct Case {
    std::string Sent;
    std::string Written;  // empty: nothing written and no event
  };
  // Only the part after the last "/" or "\" is kept; a last segment that is "." or ".." or empty
  // writes nothing.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"../../x", "x"},
      {"C:\\dir\\a.txt", "a.txt"},
      {"/etc/passwd", "passwd"},
      {"..", ""},
      {"dir/..", ""},
      {"..\\.", ""},
      {"x/", ""},
      {"name with blanks", "name with blanks"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    // Files are listed from the parent of "save", so a name like "../../x" that escaped the save
    // folder would show up in the list.
    fs::create_directory(folder.Path() / "save");
    Decoding d;
    d.Run(Body("b", {FilePart(c.Sent, "data")}), "b", (folder.Path() / "save").string());
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder.Path())) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder.Path()));
    }
    if (c.Written.empty()) {
      EXPECT_TRUE(files.empty()) << c.Sent;
      EXPECT_TRUE(d.Events.empty()) << c.Sent;
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"save/" + c.Written}) << c.Sent;
    }
  }
  // Both separators split the name: "a/b\\c" gives "c".
  EXPECT_EQ(UploadFileName("a/b\\c"), "c");
}

TEST(MultipartDecoder, BeforeSaveFileChoosesNameAndPath)
{
  TempFolder folder;
  fs::create_directory(folder.Path() / "other");
  Decoding d;
  std::vector<std::string> asked;
  // The handler receives the name already cut to its last segment and the path passed to Run; both
  // are references, so what it leaves in them decides where the file goes, and "/nonexistent" is
  // never used.
  d.Decoder.OnBeforeSaveFile = [&](rtl::Component* sender, std::string& name, std::string& path) {
    EXPECT_EQ(sender, &d.Decoder);
    asked.push_back(name + "|" + path);
    name = "renamed.bin";
    path = (folder.Path() / "other").string();
  };
  d.Run(Body("b", {FilePart("../orig.bin", "1234")}), "b", "/nonexistent");
  EXPECT_EQ(asked, std::vector<std::string>{"orig.bin|/nonexistent"});
  EXPECT_EQ(ReadFile((folder.Path() / "other" / "renamed.bin").string()), "1234");

  // An empty path is the current directory.
  const fs::path before = fs::current_path();
  // The working directory is process-wide, so it is restored before any expectation can fail.
  fs::current_path(folder.Path());
  Decoding here;
  here.Decoder.OnBeforeSaveFile = [](rtl::Component*, std::string&, std::string& path) {
    path.clear();
  };
  here.Run(Body("b", {FilePart("cwd.txt", "c")}), "b", "/nonexistent");
  fs::current_path(before);
  EXPECT_EQ(ReadFile((folder.Path() / "cwd.txt").string()), "c");
  // With an empty path no "/" is appended, unlike the directory case above.
  EXPECT_EQ(here.Events, std::vector<std::string>{"saved cwd.txt|"});
}

TEST(MultipartDecoder, OddBodies)
{
  struct Case {
    const char* Name;
    std::string Body;
    std::vector<std::string> Events;
  };
  // NoClosingDelimiter takes the value up to the end of the body; parts without a name parameter
  // give no event; the lone byte 0xE9 of field w is reported as the same two bytes as field u.
  const std::vector<Case> cases = {
      {"NoDelimiter", "just text", {}},
      {"EmptyBoundaryNeverMatches", "--\r\n\r\n", {}},
      {"NoClosingDelimiter",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue to the end",
       {"field a=value to the end"}},
      {"PartWithoutNames",
       "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\n\r\nno headers\r\n--b--",
       {}},
      {"EmptyFileNameIsAField",
       "--b\r\nContent-Disposition: form-data; name=\"pick\"; filename=\"\"\r\n\r\n\r\n--b--",
       {"field pick="}},
      {"Utf8AndWindows1252",
       "--b\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\n\xc3\xa9\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"w\"\r\n\r\n\xe9\r\n--b--",
       {"field u=\xc3\xa9", "field w=\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    // A 7-byte block makes headers and delimiters straddle block edges.
    Decoding d(7);
    // Only this case passes an empty boundary; its body would look like a delimiter line for it,
    // yet nothing is decoded.
    d.Run(c.Body, std::string(c.Name) == std::string("EmptyBoundaryNeverMatches") ? "" : "b",
          "/nonexistent");
    EXPECT_EQ(d.Events, c.Events) << c.Name;
  }
}

TEST(MultipartDecoder, BoundsOfHeadersAndFields)
{
  Decoding header;
  header.Decoder.MaxPartHeaderSize = 100;
  // A single header line longer than MaxPartHeaderSize makes the decoder throw.
  EXPECT_THROW(header.Run(Body("b", {{"X: " + std::string(200, 'h') + "\r\n", "v"}}), "b", ""),
               Exception);
  Decoding line;
  line.Decoder.MaxPartHeaderSize = 100;
  // Padding after the delimiter on its own line is bounded by the same limit.
  EXPECT_THROW(line.Run("--b" + std::string(200, ' ') + "\r\n", "b", ""), Exception);
  Decoding field;
  field.Decoder.MaxFieldSize = 10;
  // A 4-byte block is smaller than the field, so the limit must hold across blocks: 11 bytes
  // exceed MaxFieldSize 10 and throw.
  field.Decoder.ReadBlockSize = 4;
  EXPECT_THROW(field.Run(Body("b", {FieldPart("f", std::string(11, 'v'))}), "b", ""), Exception);
  Decoding fits;
  fits.Decoder.MaxFieldSize = 10;
  // Exactly MaxFieldSize bytes are accepted: the bound is inclusive.
  fits.Run(Body("b", {FieldPart("f", std::string(10, 'v'))}), "b", "");
  EXPECT_EQ(fits.Events, std::vector<std::string>{"field f=" + std::string(10, 'v')});
}

}  // namespace
}  // namespace ferrowire
