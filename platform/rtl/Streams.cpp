/*
 * Implements the stream family on the Read, Write and Seek that each kind supplies. The base turns
 * these into exact transfers that raise StreamError when short, block copies and whole-stream
 * reads. MemoryStream and SharedBytesStream keep bytes and a position. ReadOnlyView lends a span
 * or another stream, and FileStream wraps a POSIX descriptor. The in-memory kinds place seeks
 * through SeekTarget, which refuses only negative targets, so a position may lie past the end,
 * where reads return nothing.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Text.h"

namespace ferrowire::rtl {

int64_t Stream::Size()
{
  // Measured by seeking to the end and back, so a stream without its own Size pays two seeks and
  // ends where it began.
  const int64_t here = Position();
  const int64_t end = Seek(0, SeekOrigin::End);
  Seek(here, SeekOrigin::Begin);
  return end;
}

void Stream::ReadBuffer(void* buffer, size_t count)
{
  if (count != 0 && Read(buffer, count) != count) throw StreamError("Stream read error");
}

void Stream::WriteBuffer(const void* buffer, size_t count)
{
  if (count != 0 && Write(buffer, count) != count) throw StreamError("Stream write error");
}

size_t Stream::ReadPieces(std::span<const std::span<uint8_t>> pieces)
{
  size_t total = 0;
  for (const std::span<uint8_t> piece : pieces) {
    size_t got = 0;
    while (got < piece.size()) {
      const size_t n = Read(piece.data() + got, piece.size() - got);
      // A Read of nothing means the stream ended: for pieces of 4 and 8 bytes with 6 left, the
      // first is filled, the second gets 2, and 6 comes back.
      if (n == 0) return total + got;
      got += n;
    }
    total += got;
  }
  return total;
}

int64_t Stream::CopyFrom(Stream& source, int64_t count)
{
  if (count <= 0) {
    // Copying all of source means copying from its start, whatever its position was.
    source.SetPosition(0);
    count = source.Size();
  }
  uint8_t block[65536];
  int64_t left = count;
  while (left > 0) {
    // Copied through a 64 KiB stack block: 150000 bytes go as 65536, 65536 and 18928, and a short
    // block raises StreamError.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof(block)));
    source.ReadBuffer(block, n);
    WriteBuffer(block, n);
    left -= static_cast<int64_t>(n);
  }
  return count;
}

TBytes Stream::ReadAllBytes()
{
  SetPosition(0);
  TBytes out(static_cast<size_t>(Size()));
  ReadBuffer(out.data(), out.size());
  return out;
}

size_t MemoryStream::Read(void* buffer, size_t count)
{
  // A seek may have put the position past the end; that reads as the end.
  if (Position_ >= Bytes_.size()) return 0;
  const size_t n = std::min(count, Bytes_.size() - Position_);
  std::memcpy(buffer, Bytes_.data() + Position_, n);
  Position_ += n;
  return n;
}

size_t MemoryStream::Write(const void* buffer, size_t count)
{
  if (count == 0) return 0;
  // Writing past the end grows the bytes, and a gap left by a seek beyond the end is filled with
  // zeros.
  if (Position_ + count > Bytes_.size()) Bytes_.resize(Position_ + count);
  std::memcpy(Bytes_.data() + Position_, buffer, count);
  Position_ += count;
  return count;
}

int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin)
{
  int64_t base = 0;
  // Begin keeps base at 0. With position 10 and size 100, offset -5 from End gives 95, while -20
  // from Begin raises StreamError.
  if (origin == SeekOrigin::Current) base = position;
  if (origin == SeekOrigin::End) base = size;
  const int64_t target = base + offset;
  if (target < 0) throw StreamError("Invalid stream position");
  return target;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin)
{
  Position_ = static_cast<size_t>(SeekTarget(static_cast<int64_t>(Position_),
                                             static_cast<int64_t>(Bytes_.size()), offset, origin));
  return static_cast<int64_t>(Position_);
}

void MemoryStream::SetSize(int64_t size)
{
  if (size < 0) throw StreamError("Invalid stream size");
  Bytes_.resize(static_cast<size_t>(size));
  if (Position_ > Bytes_.size()) Position_ = Bytes_.size();
}

void MemoryStream::Clear()
{
  Bytes_.clear();
  Position_ = 0;
}

TBytes MemoryStream::TakeBytes()
{
  TBytes out = std::move(Bytes_);
  // A moved-from vector holds an unspecified value, so it is cleared to leave the stream empty.
  Bytes_.clear();
  Position_ = 0;
  return out;
}

// A null pointer becomes an empty shared vector, so Bytes_ is never null and the other methods use
// it without checks.
SharedBytesStream::SharedBytesStream(std::shared_ptr<const TBytes> bytes)
    : Bytes_(bytes ? std::move(bytes) : std::make_shared<const TBytes>())
{}

size_t SharedBytesStream::Read(void* buffer, size_t count)
{
  if (Position_ >= Bytes_->size()) return 0;
  const size_t n = std::min(count, Bytes_->size() - Position_);
  std::memcpy(buffer, Bytes_->data() + Position_, n);
  Position_ += n;
  return n;
}

size_t SharedBytesStream::Write(const void*, size_t)
{
  throw StreamError("Stream is read-only");
}

int64_t SharedBytesStream::Seek(int64_t offset, SeekOrigin origin)
{
  Position_ = static_cast<size_t>(SeekTarget(static_cast<int64_t>(Position_),
                                             static_cast<int64_t>(Bytes_->size()), offset, origin));
  return static_cast<int64_t>(Position_);
}

void SharedBytesStream::SetSize(int64_t)
{
  throw StreamError("Stream is read-only");
}

StringStream::StringStream(std::string_view text, TextEncoding encoding) : Encoding_(encoding)
{
  WriteText(text);
  // Writing left the position at the end; reading should start at the beginning.
  SetPosition(0);
}

std::string StringStream::DataString() const
{
  const std::string raw(Bytes().begin(), Bytes().end());
  // Decodes every stored byte whatever the position; Utf8 and Raw content comes back as stored.
  return Encoding_ == TextEncoding::Ansi ? AnsiToUtf8(raw) : raw;
}

void StringStream::WriteText(std::string_view text)
{
  if (Encoding_ == TextEncoding::Ansi) {
    // Text comes in as UTF-8 and is stored as Ansi; the other encodings store its bytes unchanged.
    WriteString(Utf8ToAnsi(text));
  } else {
    WriteString(text);
  }
}

size_t ReadOnlyView::Read(void* buffer, size_t count)
{
  const int64_t size = Size();
  if (Position_ >= size || count == 0) return 0;
  const size_t n =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - Position_));
  size_t got = n;
  if (Source_ != nullptr) {
    // The source is moved to this view's own position before each read, so other users of the
    // source don't disturb the view. The source is left just past what was read.
    Source_->SetPosition(Position_);
    got = Source_->Read(buffer, n);
  } else {
    std::memcpy(buffer, Bytes_.data() + Position_, n);
  }
  // Advances by what the source gave, which can be less than n.
  Position_ += static_cast<int64_t>(got);
  return got;
}

size_t ReadOnlyView::Write(const void*, size_t)
{
  throw StreamError("The stream is read-only");
}

int64_t ReadOnlyView::Seek(int64_t offset, SeekOrigin origin)
{
  // The size is asked for anew each time, so a view over a stream follows that stream as it grows
  // or shrinks.
  Position_ = SeekTarget(Position_, Size(), offset, origin);
  return Position_;
}

void ReadOnlyView::SetSize(int64_t)
{
  throw StreamError("The stream is read-only");
}

int64_t ReadOnlyView::Size()
{
  return Source_ != nullptr ? Source_->Size() : static_cast<int64_t>(Bytes_.size());
}

FileStream::FileStream(const std::string& path, FileMode mode, unsigned permissions)
    : FileName_(path)
{
  // O_CLOEXEC keeps the descriptor out of programs started through exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Create:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case FileMode::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case FileMode::OpenRead:
      flags |= O_RDONLY;
      break;
    case FileMode::OpenWrite:
      flags |= O_WRONLY;
      break;
    case FileMode::OpenReadWrite:
      flags |= O_RDWR;
      break;
    case FileMode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  Fd_ = ::open(path.c_str(), flags, permissions);
  if (Fd_ < 0) throw StreamError("Cannot open file \"" + path + "\". " + std::strerror(errno));
}

FileStream::~FileStream()
{
  if (Fd_ >= 0) ::close(Fd_);
}

std::unique_ptr<FileStream> FileStream::Temporary()
{
  const char* folder = std::getenv("TMPDIR");
  const std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  // O_TMPFILE makes a file with no name in directory; the file system may not support it.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a new file of a name nobody can guess, whose name
    // goes at once.
    std::string path = directory + "/fw-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileStream>(new FileStream(fd, directory));
}

size_t FileStream::Read(void* buffer, size_t count)
{
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(Fd_, static_cast<uint8_t*>(buffer) + done, count - done);
    // A signal interrupted the call, so retry. End of file or another error stops the loop with
    // the count so far, which ReadBuffer turns into StreamError.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t FileStream::Write(const void* buffer, size_t count)
{
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(Fd_, static_cast<const uint8_t*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin)
{
  const int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
  // The kernel may place the position beyond the end; only a failing seek, such as one before the
  // start, raises.
  const off_t r = ::lseek(Fd_, offset, whence);
  if (r < 0) throw StreamError("Invalid stream position");
  return r;
}

void FileStream::SetSize(int64_t size)
{
  if (::ftruncate(Fd_, size) != 0) throw StreamError("Invalid stream size");
}

bool FileExists(const std::string& path)
{
  struct stat st {};
  // stat follows links, so a link to a regular file counts; folders and devices do not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFileAt(const std::string& path)
{
  return ::unlink(path.c_str()) == 0;
}

}  // namespace ferrowire::rtl
