#include "lib/endpoints/vxrHTTP_MultipartFormData.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// The body read in blocks: Data from At on is what has been read and not yet taken.
class BlockReader {
 public:
  BlockReader(rtl::Stream& stream, size_t block)
      : Stream_(stream), Block_(std::max<size_t>(1, block))
  {
    Stream_.SetPosition(0);
  }

  std::string_view Rest() const { return std::string_view(Data_).substr(At_); }
  void Take(size_t count) { At_ += count; }
  // Reads one more block; false at the end of the stream.
  bool Fill()
  {
    if (At_ > 0 && At_ >= Data_.size() / 2) {
      Data_.erase(0, At_);
      At_ = 0;
    }
    const size_t old = Data_.size();
    Data_.resize(old + Block_);
    const size_t n = Stream_.Read(Data_.data() + old, Block_);
    Data_.resize(old + n);
    return n > 0;
  }
  // Finds text in what is left, reading on as needed; npos (everything read) when it never
  // comes. With a limit, npos when it does not begin within the first limit bytes.
  size_t Find(std::string_view text, size_t limit = std::string_view::npos)
  {
    size_t from = 0;
    for (;;) {
      const size_t found = Rest().find(text, from);
      if (found != std::string_view::npos) return found <= limit ? found : std::string_view::npos;
      if (Rest().size() > limit) return std::string_view::npos;
      from = Rest().size() >= text.size() ? Rest().size() - text.size() + 1 : 0;
      if (!Fill()) return std::string_view::npos;
    }
  }

 private:
  rtl::Stream& Stream_;
  const size_t Block_;
  std::string Data_;
  size_t At_ = 0;
};

// Text as a browser sends it: UTF-8, else Windows-1252.
std::string TextOf(std::string_view bytes)
{
  return rtl::IsValidUtf8(bytes) ? std::string(bytes) : rtl::AnsiToUtf8(bytes);
}

// The value of the first item containing key in the first header line containing key + "=":
// the line split at ";", the item trimmed and read as name=value, quotes removed.
std::string HeaderItem(const std::string& headers, std::string_view key)
{
  for (const std::string& line : rtl::Split(headers, '\n')) {
    if (rtl::PosText(std::string(key) + "=", line) == std::string::npos) continue;
    for (const std::string& item : rtl::Split(line, ';')) {
      if (rtl::PosText(key, item) == std::string::npos) continue;
      const std::string trimmed = rtl::Trim(item);
      const size_t equals = trimmed.find('=');
      std::string value = equals == std::string::npos ? std::string() : trimmed.substr(equals + 1);
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      return value;
    }
    return {};
  }
  return {};
}

}  // namespace

std::string UploadFileName(const std::string& aFileName)
{
  const size_t slash = aFileName.find_last_of("/\\");
  std::string name = slash == std::string::npos ? aFileName : aFileName.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

void TvxrHTTPMultipartFormDataDecoder::ExtractFiles(rtl::Stream& aStream,
                                                    const std::string& aBoundary,
                                                    const std::string& aPath)
{
  if (aBoundary.empty()) return;
  const std::string delimiter = "--" + aBoundary;
  const std::string next = "\r\n" + delimiter;
  const size_t headerLimit = static_cast<size_t>(std::max<int32_t>(1, MaxPartHeaderSize));
  BlockReader reader(aStream, static_cast<size_t>(std::max<int32_t>(1, ReadBlockSize)));

  size_t found = reader.Find(delimiter);
  if (found == std::string_view::npos) return;
  reader.Take(found + delimiter.size());
  for (;;) {
    // The rest of the delimiter line: "--" closes the body.
    while (reader.Rest().size() < 2 && reader.Fill()) {
    }
    if (reader.Rest().substr(0, 2) == "--") return;
    const size_t lineEnd = reader.Find("\n", headerLimit);
    if (lineEnd == std::string_view::npos) {
      if (reader.Rest().size() > headerLimit) {
        throw Exception(rtl::Format(texts::MultipartHeaderTooLarge, MaxPartHeaderSize));
      }
      return;
    }
    reader.Take(lineEnd + 1);

    // The part's header block, up to its empty line.
    std::string headers;
    while (reader.Rest().size() < 2 && reader.Fill()) {
    }
    if (reader.Rest().substr(0, 2) == "\r\n") {
      reader.Take(2);
    } else {
      const size_t end = reader.Find("\r\n\r\n", headerLimit);
      if (end == std::string_view::npos) {
        if (reader.Rest().size() > headerLimit) {
          throw Exception(rtl::Format(texts::MultipartHeaderTooLarge, MaxPartHeaderSize));
        }
        return;
      }
      headers = TextOf(reader.Rest().substr(0, end));
      reader.Take(end + 4);
    }

    // Where the content goes.
    const std::string sentName = HeaderItem(headers, "filename");
    std::string fileName = UploadFileName(sentName);
    std::string filePath = aPath;
    std::unique_ptr<rtl::FileStream> file;
    std::string fieldName;
    std::string fieldValue;
    if (!sentName.empty()) {
      if (!fileName.empty() && OnBeforeSaveFile) OnBeforeSaveFile(this, fileName, filePath);
      if (!fileName.empty() && fileName != "." && fileName != "..") {
        if (!filePath.empty() && filePath.back() != '/') filePath += '/';
        file = std::make_unique<rtl::FileStream>(filePath + fileName, rtl::FileMode::Create);
      }
    } else {
      fieldName = HeaderItem(headers, "name");
    }
    auto emit = [&](std::string_view bytes) {
      if (file) {
        file->WriteBuffer(bytes.data(), bytes.size());
      } else if (!fieldName.empty()) {
        if (static_cast<int64_t>(fieldValue.size() + bytes.size()) > MaxFieldSize) {
          throw Exception(
              rtl::Format(texts::MultipartFieldTooLarge, static_cast<long long>(MaxFieldSize)));
        }
        fieldValue.append(bytes);
      }
    };

    // The content, up to the CR LF of the next delimiter.
    bool ended = false;
    for (;;) {
      const std::string_view rest = reader.Rest();
      found = rest.find(next);
      if (found != std::string_view::npos) {
        emit(rest.substr(0, found));
        reader.Take(found + next.size());
        break;
      }
      // Everything but a tail that may be the start of the delimiter is content.
      const size_t safe = rest.size() >= next.size() ? rest.size() - next.size() + 1 : 0;
      emit(rest.substr(0, safe));
      reader.Take(safe);
      if (!reader.Fill()) {
        emit(reader.Rest());
        reader.Take(reader.Rest().size());
        ended = true;
        break;
      }
    }
    if (file) {
      file.reset();
      if (OnAfterSaveFile) OnAfterSaveFile(this, fileName, filePath);
    } else if (!fieldName.empty() && OnReadInput) {
      OnReadInput(this, fieldName, TextOf(fieldValue));
    }
    if (ended) return;
  }
}

}  // namespace ferrowire
