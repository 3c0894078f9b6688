#pragma once
// The multipart/form-data decoder: takes an uploaded request body (the HTTP server keeps it in
// a temporary file), writes every file part into a directory as a file of its own and hands
// every other part to the application as a name and a value. It reads the body in blocks, so
// a large upload is never held in memory.
//
// File names sent by the client keep only their last segment after "/" or "\"; a part whose
// name is empty, "." or ".." after that is not written. OnBeforeSaveFile may still change the
// name and the directory.
//
// Threads: one ExtractFiles at a time per decoder; the events run on the calling thread.

#include <cstdint>
#include <functional>
#include <string>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "platform/rtl/Streams.h"

namespace ferrowire {

namespace texts {
inline constexpr char MultipartHeaderTooLarge[] = "Multipart part header larger than %d bytes";
inline constexpr char MultipartFieldTooLarge[] = "Multipart form field larger than %lld bytes";
}  // namespace texts

using TvxrHTTPUploadBeforeSaveFileEvent =
    std::function<void(rtl::Component* Sender, std::string& aFileName, std::string& aFilePath)>;
using TvxrHTTPUploadAfterSaveFileEvent = std::function<void(
    rtl::Component* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TvxrHTTPUploadReadInputEvent = std::function<void(
    rtl::Component* Sender, const std::string& aName, const std::string& aValue)>;

class TvxrHTTPMultipartFormDataDecoder : public TvxrHTTPComponent_Base {
 public:
  // Decodes aStream from position 0. aBoundary is the boundary parameter of the request's
  // Content-Type; aPath the directory of the file parts (empty: the current directory).
  // The delimiter is "--" + aBoundary; the first one may stand anywhere, each later one
  // begins a line (CR LF before it); a part's headers end at an empty line, its content
  // just before the CR LF of the next delimiter. Decoding ends at the closing delimiter
  // ("--" after it) or at the end of the stream. A file part is written (an existing file
  // overwritten) and then announced by OnAfterSaveFile; a field part goes to OnReadInput
  // (text: UTF-8 as sent, or Windows-1252 when it is not UTF-8); a part with neither name is
  // skipped. Raises on a part header past MaxPartHeaderSize, a field past MaxFieldSize, a file
  // it cannot write, or an exception of an event.
  void ExtractFiles(rtl::Stream& aStream, const std::string& aBoundary, const std::string& aPath);

  // Bytes read at a time (less than 1 counts as 1).
  int32_t ReadBlockSize = 100000;
  // Bounds of what a client sends: one part's header block, one field's value.
  int32_t MaxPartHeaderSize = 16384;
  int64_t MaxFieldSize = 1 << 20;

  TvxrHTTPUploadBeforeSaveFileEvent OnBeforeSaveFile;
  TvxrHTTPUploadAfterSaveFileEvent OnAfterSaveFile;
  TvxrHTTPUploadReadInputEvent OnReadInput;
};

// The last segment of a file name after "/" or "\"; "" for a name that is empty, "." or ".."
// after that.
std::string UploadFileName(const std::string& aFileName);

}  // namespace ferrowire
