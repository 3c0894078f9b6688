#pragma once
// Byte streams: the abstract stream, an in-memory stream, a text stream of one encoding and a
// file stream.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

enum class SeekOrigin { Begin, Current, End };

// Where a seek of offset from origin lands in a stream at position of size bytes; StreamError
// before its start.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin);

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to count bytes at the position; returns how many were read.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Reads into the pieces in order, as one read into them laid end to end: every piece is
  // filled before the next is begun, fewer bytes only where the stream ends. Returns the bytes
  // read. Here: Read into each piece in turn; a stream that can fill them in one call does.
  virtual size_t ReadPieces(std::span<const std::span<uint8_t>> pieces);
  // Writes count bytes at the position, growing the stream as needed.
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Begin); }

  // Exactly count bytes or StreamError.
  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count);
  void WriteBytes(const TBytes& bytes) { WriteBuffer(bytes.data(), bytes.size()); }
  void WriteString(std::string_view bytes) { WriteBuffer(bytes.data(), bytes.size()); }

  // Copies count bytes from source's position; count <= 0 copies all of source from its start.
  int64_t CopyFrom(Stream& source, int64_t count);
  // Every byte of the stream from its start; the position is left at the end.
  TBytes ReadAllBytes();
};

// A stream held in memory.
class MemoryStream : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(TBytes bytes) : Bytes_(std::move(bytes)) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(Bytes_.size()); }

  void Clear();
  // The room the bytes have; Reserve makes it at least capacity (never less than there is).
  size_t Capacity() const { return Bytes_.capacity(); }
  void Reserve(size_t capacity) { Bytes_.reserve(capacity); }
  const uint8_t* Memory() const { return Bytes_.data(); }
  uint8_t* Memory() { return Bytes_.data(); }
  const TBytes& Bytes() const { return Bytes_; }
  // Takes the bytes out; the stream is empty afterwards.
  TBytes TakeBytes();

 private:
  TBytes Bytes_;
  size_t Position_ = 0;
};

// A read-only stream over bytes held by others too (a cached file): it keeps them alive by
// reference and never copies them. Writing or resizing raises StreamError.
class SharedBytesStream : public Stream {
 public:
  explicit SharedBytesStream(std::shared_ptr<const TBytes> bytes);

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(Bytes_->size()); }

  const std::shared_ptr<const TBytes>& Shared() const { return Bytes_; }

 private:
  std::shared_ptr<const TBytes> Bytes_;
  size_t Position_ = 0;
};

// A read-only stream over bytes, or over the whole of another stream, that their owner keeps
// for as long as this one lives: a body handed on without a copy. It has a position of its own
// (reading moves the other stream's). Writing or resizing raises StreamError.
class ReadOnlyView : public Stream {
 public:
  explicit ReadOnlyView(std::span<const uint8_t> bytes) : Bytes_(bytes) {}
  explicit ReadOnlyView(Stream& source) : Source_(&source) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override;

 private:
  std::span<const uint8_t> Bytes_;
  Stream* Source_ = nullptr;
  int64_t Position_ = 0;
};

enum class TextEncoding { Ansi, Utf8, Raw };

// A memory stream that holds text as the bytes of one encoding. Ansi is Windows-1252; Raw is
// one byte per character of the text as given.
class StringStream : public MemoryStream {
 public:
  explicit StringStream(std::string_view text = {}, TextEncoding encoding = TextEncoding::Ansi);
  TextEncoding Encoding() const { return Encoding_; }
  // The whole content decoded to UTF-8 text.
  std::string DataString() const;
  // Appends text at the position, encoded.
  void WriteText(std::string_view text);

 private:
  TextEncoding Encoding_;
};

enum class FileMode { Create, CreateNew, OpenRead, OpenWrite, OpenReadWrite, Append };

// A stream over a file. Create truncates or makes the file with the given permissions;
// CreateNew makes it and fails when it exists (without following a link of that name).
class FileStream : public Stream {
 public:
  FileStream(const std::string& path, FileMode mode, unsigned permissions = 0644);
  ~FileStream() override;
  // A new empty file that has no name, in the folder for temporary files (TMPDIR, else /tmp),
  // readable and writable by its owner only: nobody else can open it, and it is gone with the
  // stream. Null when none can be made.
  static std::unique_ptr<FileStream> Temporary();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  const std::string& FileName() const { return FileName_; }

 private:
  FileStream(int fd, std::string name) : FileName_(std::move(name)), Fd_(fd) {}

  std::string FileName_;
  int Fd_ = -1;
};

bool FileExists(const std::string& path);
bool DeleteFileAt(const std::string& path);

}  // namespace ferrowire::rtl
