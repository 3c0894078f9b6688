#pragma once
// The WebSocket compression extensions: permessage-deflate (RFC 7692) and the older
// deflate-frame ("x-webkit-deflate-frame"), and the set TvxrWSExtensions that negotiates them in
// the opening handshake, marks compressed frames with RSV1 and compresses and decompresses whole
// message payloads with raw deflate.
//
// Every WebSocket component publishes one set and every connection owns its own copy (Assign).
// Negotiation and compression state live in the connection's copy. Context takeover is carried
// from message to message as a preset dictionary: the recent plaintext of each direction (at
// most its last 64 KiB) is kept and handed to zlib before each message.
//
// Locking: the objects have no lock of their own. The caller holds the connection's lock while
// it compresses or decompresses a message (WriteStream, ReadStream, DeflateFrame, InflateFrame),
// since the dictionaries are shared by every message of one direction; the frame layer writes
// the compressed message under the same lock, every fragment of it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// The side an extension object works for.
enum TwsApplicationMode { appNone, appServer, appClient };

namespace texts {
inline constexpr char InvalidWindowBits[] = "Invalid Value for WindowBits %d";
inline constexpr char DecompressedMessageTooBig[] = "Decompressed message larger than %lld bytes";
inline constexpr char InflationRefused[] =
    "Decompressed message refused: the server holds as much unfinished input as it allows.";
inline constexpr char IncompleteCompressedData[] = "incomplete compressed data";
inline constexpr char ExtensionsHeaderPrefix[] = "Sec-WebSocket-Extensions: ";
}  // namespace texts

// A failure of the compression library; the message is zlib's. The frame layer wraps it into
// "Error Deflating Frame: %s" or "Error Inflating Frame: %s".
FERROWIRE_EXCEPTION_CLASS(TvxrZLibException, Exception);
// A decompressed message that would grow past MaxDecompressedSize; nothing beyond the limit is
// kept. The frame layer closes the connection with 1009 for it.
FERROWIRE_EXCEPTION_CLASS(TvxrWSMessageTooBigException, Exception);

// Default bound of one decompressed message.
inline constexpr int64_t DefaultMaxDecompressedSize = 64 * 1024 * 1024;
// How much recent plaintext each direction keeps as the next message's dictionary.
inline constexpr size_t MaxDictionarySize = 65536;

// Bit 0x40 of a frame's first byte: the message is compressed.
inline constexpr uint8_t CompressedFrameBit = 0x40;

class TvxrWSExtension_Base {
 public:
  TvxrWSExtension_Base() = default;
  virtual ~TvxrWSExtension_Base() = default;
  TvxrWSExtension_Base(const TvxrWSExtension_Base&) = delete;
  TvxrWSExtension_Base& operator=(const TvxrWSExtension_Base&) = delete;

  // "Sec-WebSocket-Extensions: " and the extension's header value.
  virtual std::string GetHeaderExtension() const;
  // Takes one offer (server) or the answer (client); true when it names this extension and is
  // accepted. Here: false.
  virtual bool DecodeExtension(const std::string& aExtension);
  // Records the compressed bit of a data frame's first byte (control and continuation frames
  // leave it as it is).
  virtual void DecodeHeader(uint8_t aByte) = 0;
  // Sets the compressed bit.
  virtual void EncodeHeader(uint8_t& aByte) = 0;
  virtual std::string GetName() const = 0;
  // Copies Enabled (descendants copy their own settings from an object of their class).
  virtual void Assign(const TvxrWSExtension_Base& aSource);

  // Negotiated on this connection.
  bool Active = false;
  // Offered (client) or accepted (server) at all.
  bool Enabled = false;
  TwsApplicationMode Mode = appNone;
  // Bound of one decompressed message; going past it raises TvxrWSMessageTooBigException.
  int64_t MaxDecompressedSize = DefaultMaxDecompressedSize;

 protected:
  std::string FHeaderExtension;
};

// What both deflate extensions share: the compressed flag of the message being read and the
// two dictionaries.
class TvxrWSExtension_Deflate_Base : public TvxrWSExtension_Base {
 public:
  void DecodeHeader(uint8_t aByte) override;
  void EncodeHeader(uint8_t& aByte) override;

  // Compresses the stream's whole content in place (position 0 afterwards).
  virtual void DeflateFrame(rtl::Stream& aStream) = 0;
  // Decompresses the stream's whole content (one whole message) in place.
  virtual void InflateFrame(rtl::Stream& aStream) = 0;

  // The last data frame header recorded carried the compressed bit.
  bool GetMessageCompressed() const { return FMessageCompressed; }
  void SetMessageCompressed(bool aValue) { FMessageCompressed = aValue; }

 protected:
  // Compresses payload: raw deflate with the given settings, the sent dictionary unless
  // useDictionary is false; the sync-flush marker 00 00 FF FF is cut off the end.
  TBytes DoDeflate(const TBytes& aPayload, int aLevel, int aWindowBits, int aMemLevel,
                   bool aUseDictionary);
  TBytes DoInflate(const TBytes& aPayload);

 public:
  // Decompresses aPayload (one whole message, where it lies) into aPlain (emptied first). A
  // plaintext longer than one chunk is measured first (FGrowth asked as it grows), then made at
  // its length and inflated into at once, so that it is allocated once and never grows.
  void DoInflateInto(std::span<const uint8_t> aPayload, TBytes& aPlain);
  void DoInflateInto(std::span<const uint8_t> aPayload, std::string& aPlain);

  // Asked by the inflation with the plaintext's length as far as it has been measured, before
  // the plaintext is made (false stops it), and the bound of the message being inflated
  // besides MaxDecompressedSize (-1: none) (see TvxrWSExtensions::ReadStream).
  std::function<bool(uint64_t)> FGrowth;
  int64_t FMaxSize = -1;

 protected:
  bool FMessageCompressed = false;
  TBytes FDefStream;  // plaintext already compressed: the next message's dictionary
  TBytes FInfStream;  // plaintext already decompressed

 private:
  template <class Plain>
  void InflateInto(std::span<const uint8_t> aPayload, Plain& aPlain);
};

// The deflate-frame extension ("x-webkit-deflate-frame").
class TvxrWSExtension_DeflateFrame : public TvxrWSExtension_Deflate_Base {
 public:
  TvxrWSExtension_DeflateFrame();

  bool DecodeExtension(const std::string& aExtension) override;
  std::string GetName() const override;
  void Assign(const TvxrWSExtension_Base& aSource) override;
  void DeflateFrame(rtl::Stream& aStream) override;
  void InflateFrame(rtl::Stream& aStream) override;

  int GetWindowBits() const { return FWindowBits; }
  // 8 to 15, else Exception "Invalid Value for WindowBits %d" and the old value stays.
  void SetWindowBits(int aValue);

 private:
  int FWindowBits = 15;
};

// The permessage-deflate extension (RFC 7692).
class TvxrWSExtension_PerMessage_Deflate : public TvxrWSExtension_Deflate_Base {
 public:
  TvxrWSExtension_PerMessage_Deflate();

  // Client mode: the offer. Other modes: the negotiated answer.
  std::string GetHeaderExtension() const override;
  // Client mode: takes the server's answer (a window value out of range raises). Other modes:
  // DecodeOffer.
  bool DecodeExtension(const std::string& aExtension) override;
  // Takes a client's offer: true, with the settings it asks for and the answer made, when it is
  // "permessage-deflate" with known parameters, each at most once and with a valid value
  // (RFC 7692 section 7: client_max_window_bits with or without a value,
  // server_max_window_bits (also written serv_max_window_bits) with one, the two
  // no_context_takeover parameters without); otherwise false and nothing changes: the offer
  // is declined.
  bool DecodeOffer(const std::string& aExtension);
  std::string GetName() const override;
  void Assign(const TvxrWSExtension_Base& aSource) override;
  void DeflateFrame(rtl::Stream& aStream) override;
  void InflateFrame(rtl::Stream& aStream) override;

  // Each 8 to 15, else Exception "Invalid Value for WindowBits %d" and the old value stays.
  int GetServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int aValue);
  int GetClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int aValue);

  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  int MemLevel = 9;

 private:
  int FServerMaxWindowBits = 15;
  int FClientMaxWindowBits = 15;
};

// The extension set of a component or connection.
class TvxrWSExtensions {
 public:
  TvxrWSExtensions() = default;
  TvxrWSExtensions(const TvxrWSExtensions&) = delete;
  TvxrWSExtensions& operator=(const TvxrWSExtensions&) = delete;

  // Mode, then each extension's settings.
  void Assign(const TvxrWSExtensions& aSource);

  // Negotiates from a Sec-WebSocket-Extensions value: the offers (server) or the answer
  // (client), split at ","; the first acceptable offer wins, permessage-deflate before
  // deflate-frame. A bad window value raises (the handshake fails).
  void DecodeExtensions(const std::string& aExtensions);
  // Client mode: one offer line per Enabled extension; other modes: one answer line per Active
  // extension; permessage-deflate first.
  void WriteHeader(rtl::StringList& aHeader) const;
  // An extension is Active.
  bool GetCompression() const;
  // The names of the Active extensions.
  rtl::StringList List() const;

  // Records the compressed bit of a received data frame's first byte.
  void DecodeHeader(uint8_t aByte);
  // Sets the compressed bit when an extension is Active. Only for the first frame of a message.
  void EncodeHeader(uint8_t& aByte) const;

  // Compresses a whole message in place when an extension is Active (an empty message becomes
  // the one byte 00, the compressed form of nothing). Position 0 afterwards. Call it on the
  // frame layer's own copy, never on a stream the application may write again.
  void WriteStream(rtl::Stream& aStream);
  // Compresses aSource's whole content into aTarget (emptied first, position 0 afterwards);
  // aSource's content and position stay as they are. Without an Active extension aTarget gets
  // a plain copy.
  void WriteStream(rtl::Stream& aSource, rtl::Stream& aTarget);
  // Decompresses a whole received message in place when its first frame carried the
  // compressed bit. An empty stream stays empty.
  // aGrowth, when given, is asked with the plaintext's length as it is measured, before the
  // plaintext is made (see DoInflateInto); false stops the inflation with
  // TvxrWSMessageTooBigException (texts::InflationRefused). aMaxSize, when not negative, bounds the
  // plaintext below MaxDecompressedSize (the receiver's bound of a message): past it
  // TvxrWSMessageTooBigException (texts::DecompressedMessageTooBig).
  void ReadStream(rtl::Stream& aStream, const std::function<bool(uint64_t)>& aGrowth = {},
                  int64_t aMaxSize = -1);
  // Decompresses aPayload, a whole received message whose first frame carried the compressed
  // bit, where it lies, into aPlain (emptied first): no copy of the payload, and no other of the
  // plaintext. aGrowth and aMaxSize as for ReadStream.
  void Inflate(std::span<const uint8_t> aPayload, TBytes& aPlain,
               const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize);
  void Inflate(std::span<const uint8_t> aPayload, std::string& aPlain,
               const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize);

  TwsApplicationMode GetMode() const { return FMode; }
  void SetMode(TwsApplicationMode aValue);
  int64_t GetMaxDecompressedSize() const { return FPerMessage_Deflate.MaxDecompressedSize; }
  void SetMaxDecompressedSize(int64_t aValue);

  TvxrWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
  const TvxrWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }
  void SetDeflateFrame(const TvxrWSExtension_DeflateFrame& aValue) { FDeflateFrame.Assign(aValue); }
  TvxrWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
  const TvxrWSExtension_PerMessage_Deflate& PerMessage_Deflate() const
  {
    return FPerMessage_Deflate;
  }
  void SetPerMessage_Deflate(const TvxrWSExtension_PerMessage_Deflate& aValue)
  {
    FPerMessage_Deflate.Assign(aValue);
  }

  // Some extension was negotiated (set by DecodeExtensions).
  bool ExtensionNegotiated = false;

 private:
  TvxrWSExtension_Deflate_Base* ActiveCompressor();
  template <class Plain>
  void InflateInto(std::span<const uint8_t> aPayload, Plain& aPlain,
                   const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize);

  TvxrWSExtension_DeflateFrame FDeflateFrame;
  TwsApplicationMode FMode = appNone;
  TvxrWSExtension_PerMessage_Deflate FPerMessage_Deflate;
};

}  // namespace ferrowire
