#include "lib/foundation/vxrWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <span>
#include <vector>

#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

constexpr char kPerMessageDeflate[] = "permessage-deflate";
constexpr char kDeflateFrame[] = "x-webkit-deflate-frame";
constexpr char kClientMaxWindowBits[] = "client_max_window_bits";
constexpr char kClientNoContextTakeOver[] = "client_no_context_takeover";
constexpr char kServerNoContextTakeOver[] = "server_no_context_takeover";
// The server's window parameter of RFC 7692, and the shorter spelling that older peers of this
// library send; an answer echoes the spelling of the offer.
constexpr char kServerMaxWindowBits[] = "server_max_window_bits";
constexpr char kServMaxWindowBits[] = "serv_max_window_bits";

// The end of a sync flush, which a compressed message leaves off, and the empty final block
// that lets the decompressor see the message's end.
constexpr uint8_t kMessageTail[] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};

constexpr size_t kInflateChunk = 64 * 1024;

void CheckWindowBits(int aValue)
{
  if (aValue < 8 || aValue > 15) throw Exception(rtl::Format(texts::InvalidWindowBits, aValue));
}

// zlib refuses raw deflate with an 8-bit window. Its 9-bit window never reaches further back
// than 250 bytes, so what it makes is still readable with a 256-byte window.
int CompressorWindowBits(int aBits)
{
  return aBits < 9 ? 9 : aBits;
}

[[noreturn]] void RaiseZLib(const z_stream& zs, int result)
{
  throw TvxrZLibException(zs.msg != nullptr ? zs.msg : zError(result));
}

void KeepTail(TBytes& aBytes, size_t aMax)
{
  if (aBytes.size() > aMax) {
    aBytes.erase(aBytes.begin(), aBytes.end() - static_cast<ptrdiff_t>(aMax));
  }
}

void AppendDictionary(TBytes& aDictionary, std::span<const uint8_t> aPlain)
{
  if (aPlain.size() >= MaxDictionarySize) {
    aDictionary.assign(aPlain.end() - static_cast<ptrdiff_t>(MaxDictionarySize), aPlain.end());
    return;
  }
  aDictionary.insert(aDictionary.end(), aPlain.begin(), aPlain.end());
  KeepTail(aDictionary, MaxDictionarySize);
}

TBytes ReadWhole(rtl::Stream& aStream)
{
  aStream.SetPosition(0);
  return aStream.ReadAllBytes();
}

void ReplaceContent(rtl::Stream& aStream, const TBytes& aBytes)
{
  aStream.SetSize(0);
  aStream.SetPosition(0);
  aStream.WriteBytes(aBytes);
  aStream.SetPosition(0);
}

bool ContainsText(const std::string& aText, const char* aSub)
{
  return rtl::PosText(aSub, aText) != std::string::npos;
}

}  // namespace

// ---- TvxrWSExtension_Base ----------------------------------------------------------------

std::string TvxrWSExtension_Base::GetHeaderExtension() const
{
  return texts::ExtensionsHeaderPrefix + FHeaderExtension;
}

bool TvxrWSExtension_Base::DecodeExtension(const std::string&)
{
  return false;
}

void TvxrWSExtension_Base::Assign(const TvxrWSExtension_Base& aSource)
{
  Enabled = aSource.Enabled;
  MaxDecompressedSize = aSource.MaxDecompressedSize;
}

// ---- TvxrWSExtension_Deflate_Base --------------------------------------------------------

void TvxrWSExtension_Deflate_Base::DecodeHeader(uint8_t aByte)
{
  const uint8_t opcode = aByte & 0x0F;
  // A control frame may come between the frames of a compressed message, and a continuation
  // frame carries no compressed bit of its own: neither changes the message's flag.
  if (opcode == 0 || (opcode & 0x08) != 0) return;
  FMessageCompressed = (aByte & CompressedFrameBit) != 0;
}

void TvxrWSExtension_Deflate_Base::EncodeHeader(uint8_t& aByte)
{
  aByte |= CompressedFrameBit;
}

TBytes TvxrWSExtension_Deflate_Base::DoDeflate(const TBytes& aPayload, int aLevel, int aWindowBits,
                                               int aMemLevel, bool aUseDictionary)
{
  z_stream zs{};
  int result = deflateInit2(&zs, aLevel, Z_DEFLATED, -CompressorWindowBits(aWindowBits), aMemLevel,
                            Z_DEFAULT_STRATEGY);
  if (result != Z_OK) RaiseZLib(zs, result);
  struct End {
    z_stream* Stream;
    ~End() { deflateEnd(Stream); }
  } end{&zs};

  if (aUseDictionary && !FDefStream.empty()) {
    result = deflateSetDictionary(&zs, FDefStream.data(), static_cast<uInt>(FDefStream.size()));
    if (result != Z_OK) RaiseZLib(zs, result);
  }

  TBytes out(deflateBound(&zs, aPayload.size()) + 64);
  size_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    const size_t inChunk = std::min<size_t>(aPayload.size() - consumed, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(aPayload.data() + consumed);
    zs.avail_in = static_cast<uInt>(inChunk);
    if (out.size() - produced < 64) out.resize(out.size() * 2);
    const size_t outChunk = std::min<size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(outChunk);
    const bool last = consumed + inChunk == aPayload.size();
    result = deflate(&zs, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    if (result != Z_OK && result != Z_BUF_ERROR) RaiseZLib(zs, result);
    consumed += inChunk - zs.avail_in;
    produced += outChunk - zs.avail_out;
    // Done when the whole input is taken and the flush had room to finish.
    if (last && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  out.resize(produced);
  if (out.size() >= 4 && std::equal(kMessageTail, kMessageTail + 4, out.end() - 4)) {
    out.resize(out.size() - 4);
  }
  AppendDictionary(FDefStream, aPayload);
  return out;
}

TBytes TvxrWSExtension_Deflate_Base::DoInflate(const TBytes& aPayload)
{
  TBytes plain;
  DoInflateInto(aPayload, plain);
  return plain;
}

void TvxrWSExtension_Deflate_Base::DoInflateInto(std::span<const uint8_t> aPayload, TBytes& aPlain)
{
  InflateInto(aPayload, aPlain);
}

void TvxrWSExtension_Deflate_Base::DoInflateInto(std::span<const uint8_t> aPayload,
                                                 std::string& aPlain)
{
  InflateInto(aPayload, aPlain);
}

template <class Plain>
void TvxrWSExtension_Deflate_Base::InflateInto(std::span<const uint8_t> aPayload, Plain& aPlain)
{
  aPlain.clear();
  uint64_t limit = MaxDecompressedSize < 0 ? 0 : static_cast<uint64_t>(MaxDecompressedSize);
  if (FMaxSize >= 0) limit = std::min(limit, static_cast<uint64_t>(FMaxSize));
  // One run of the decompressor over the payload, where it lies, and the tail that ends the
  // message. aOut(produced so far) gives the room for the next piece of output; aTook(bytes)
  // takes what that piece got. True when the message ended.
  const auto run = [&](const auto& aOut, const auto& aTook) {
    z_stream zs{};
    // The largest window reads what any smaller window made, whatever the peer chose.
    int result = inflateInit2(&zs, -15);
    if (result != Z_OK) RaiseZLib(zs, result);
    struct End {
      z_stream* Stream;
      ~End() { inflateEnd(Stream); }
    } end{&zs};
    // The recent plaintext of this direction is always set: a message made without context
    // takeover never reaches back into it, one made with it finds what it refers to.
    if (!FInfStream.empty()) {
      result = inflateSetDictionary(&zs, FInfStream.data(), static_cast<uInt>(FInfStream.size()));
      if (result != Z_OK) RaiseZLib(zs, result);
    }
    const std::span<const uint8_t> parts[] = {aPayload, std::span<const uint8_t>(kMessageTail)};
    size_t part = 0;
    size_t given = 0;  // of the part
    uint64_t produced = 0;
    for (;;) {
      while (zs.avail_in == 0 && part < 2) {
        if (given == parts[part].size()) {
          ++part;
          given = 0;
          continue;
        }
        const size_t inChunk = std::min<size_t>(parts[part].size() - given, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(parts[part].data() + given);
        zs.avail_in = static_cast<uInt>(inChunk);
        given += inChunk;
      }
      const std::span<uint8_t> out = aOut(produced);
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const uInt in = zs.avail_in;
      result = inflate(&zs, Z_NO_FLUSH);
      const size_t got = out.size() - zs.avail_out;
      produced += got;
      aTook(got);
      if (result == Z_STREAM_END) return true;
      if (result != Z_OK && result != Z_BUF_ERROR) RaiseZLib(zs, result);
      // Nothing more to give and room left over, or no step made: the data has no end here.
      if (zs.avail_in == 0 && part == 2 && zs.avail_out != 0) return false;
      if (got == 0 && zs.avail_in == in) return false;
    }
  };
  // First, how long the plaintext is, without holding it: its pieces go to one chunk of
  // scratch, never more than one byte past the limit (reaching it tells that the message is too
  // big without holding what lies beyond), and the room the plaintext is to take is asked for
  // as it grows. A message that ends within its first piece is taken from there.
  TBytes scratch(kInflateChunk);
  uint64_t total = 0;
  const bool ended = run(
      [&](uint64_t aProduced) {
        return std::span<uint8_t>(scratch.data(), static_cast<size_t>(std::min<uint64_t>(
                                                      scratch.size(), limit + 1 - aProduced)));
      },
      [&](size_t aGot) {
        total += aGot;
        if (total > limit) {
          throw TvxrWSMessageTooBigException(
              rtl::Format(texts::DecompressedMessageTooBig, static_cast<long long>(limit)));
        }
        if (FGrowth && !FGrowth(total)) {
          throw TvxrWSMessageTooBigException(texts::InflationRefused);
        }
      });
  // With the closing block appended a whole message always ends; one that does not was cut off
  // or is not deflate data of a message.
  if (!ended) throw TvxrZLibException(texts::IncompleteCompressedData);
  if (total <= scratch.size()) {
    aPlain.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(total));
  } else {
    // Then once more into the plaintext made to its length at once: no growth, no copy.
    aPlain.resize(static_cast<size_t>(total));
    bool handed = false;
    const bool again = run(
        [&](uint64_t) {
          const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(aPlain.data()),
                                       handed ? 0 : aPlain.size());
          handed = true;
          return out;
        },
        [](size_t) {});
    if (!again) throw TvxrZLibException(texts::IncompleteCompressedData);
  }
  AppendDictionary(FInfStream, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(aPlain.data()), aPlain.size()));
}

// ---- TvxrWSExtension_DeflateFrame --------------------------------------------------------

TvxrWSExtension_DeflateFrame::TvxrWSExtension_DeflateFrame()
{
  FHeaderExtension = GetName();
}

std::string TvxrWSExtension_DeflateFrame::GetName() const
{
  return kDeflateFrame;
}

bool TvxrWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension)
{
  return ContainsText(aExtension, kDeflateFrame);
}

void TvxrWSExtension_DeflateFrame::Assign(const TvxrWSExtension_Base& aSource)
{
  TvxrWSExtension_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TvxrWSExtension_DeflateFrame*>(&aSource)) {
    Mode = source->Mode;
    FWindowBits = source->FWindowBits;
  }
}

void TvxrWSExtension_DeflateFrame::SetWindowBits(int aValue)
{
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

void TvxrWSExtension_DeflateFrame::DeflateFrame(rtl::Stream& aStream)
{
  ReplaceContent(aStream,
                 DoDeflate(ReadWhole(aStream), Z_DEFAULT_COMPRESSION, FWindowBits, 1, true));
}

void TvxrWSExtension_DeflateFrame::InflateFrame(rtl::Stream& aStream)
{
  ReplaceContent(aStream, DoInflate(ReadWhole(aStream)));
}

// ---- TvxrWSExtension_PerMessage_Deflate --------------------------------------------------

TvxrWSExtension_PerMessage_Deflate::TvxrWSExtension_PerMessage_Deflate()
{
  FHeaderExtension = GetName();
}

std::string TvxrWSExtension_PerMessage_Deflate::GetName() const
{
  return Mode == appClient ? std::string(kPerMessageDeflate) + "; " + kClientMaxWindowBits
                           : std::string(kPerMessageDeflate);
}

std::string TvxrWSExtension_PerMessage_Deflate::GetHeaderExtension() const
{
  if (Mode != appClient) return TvxrWSExtension_Base::GetHeaderExtension();
  // The offer names each parameter once: a window of its own replaces the bare
  // client_max_window_bits that says the client can take any.
  std::string offer = std::string(kPerMessageDeflate) + "; " + kClientMaxWindowBits;
  if (FClientMaxWindowBits != 15) offer += "=" + std::to_string(FClientMaxWindowBits);
  if (ClientNoContextTakeOver) offer += std::string(";") + kClientNoContextTakeOver;
  if (FServerMaxWindowBits != 15) {
    offer += std::string(";") + kServerMaxWindowBits + "=" + std::to_string(FServerMaxWindowBits);
  }
  if (ServerNoContextTakeOver) offer += std::string(";") + kServerNoContextTakeOver;
  return texts::ExtensionsHeaderPrefix + offer;
}

namespace {

// A window parameter's value as RFC 7692 writes it: 8 to 15 in decimal without a leading zero,
// bare or in double quotes.
bool WindowBitsValue(std::string aValue, int& aBits)
{
  if (aValue.size() >= 2 && aValue.front() == '"' && aValue.back() == '"') {
    aValue = aValue.substr(1, aValue.size() - 2);
  }
  if (aValue.empty() || aValue.size() > 2 || aValue[0] == '0') return false;
  int bits = 0;
  for (const char c : aValue) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 8 || bits > 15) return false;
  aBits = bits;
  return true;
}

}  // namespace

bool TvxrWSExtension_PerMessage_Deflate::DecodeOffer(const std::string& aExtension)
{
  const std::vector<std::string> items = rtl::Split(aExtension, ';');
  if (!rtl::SameText(rtl::Trim(items.front()), kPerMessageDeflate)) return false;
  // Each parameter known, at most once and with a valid value; nothing is taken before all are.
  enum Kind { ClientBits, ClientNoContext, ServerBits, ServerNoContext };
  struct Parameter {
    Kind What;
    int Bits;              // 0: none given
    const char* Spelling;  // of the server's window parameter
  };
  std::vector<Parameter> parameters;
  bool seen[4] = {false, false, false, false};
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string item = rtl::Trim(items[i]);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string name = rtl::Trim(item.substr(0, eq));
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? rtl::Trim(item.substr(eq + 1)) : std::string();
    Parameter parameter{ClientBits, 0, nullptr};
    if (rtl::SameText(name, kClientMaxWindowBits)) {
      if (hasValue && !WindowBitsValue(value, parameter.Bits)) return false;
    } else if (rtl::SameText(name, kServerMaxWindowBits) ||
               rtl::SameText(name, kServMaxWindowBits)) {
      if (!hasValue || !WindowBitsValue(value, parameter.Bits)) return false;
      parameter.What = ServerBits;
      parameter.Spelling =
          rtl::SameText(name, kServerMaxWindowBits) ? kServerMaxWindowBits : kServMaxWindowBits;
    } else if (rtl::SameText(name, kClientNoContextTakeOver) && !hasValue) {
      parameter.What = ClientNoContext;
    } else if (rtl::SameText(name, kServerNoContextTakeOver) && !hasValue) {
      parameter.What = ServerNoContext;
    } else {
      return false;
    }
    if (seen[parameter.What]) return false;
    seen[parameter.What] = true;
    parameters.push_back(parameter);
  }
  // The answer echoes the parameters in the offer's order.
  std::string header = GetName();
  for (const Parameter& parameter : parameters) {
    switch (parameter.What) {
      case ClientBits:
        if (parameter.Bits != 0) FClientMaxWindowBits = parameter.Bits;
        header +=
            std::string(";") + kClientMaxWindowBits + "=" + std::to_string(FClientMaxWindowBits);
        break;
      case ClientNoContext:
        header += std::string(";") + kClientNoContextTakeOver;
        ClientNoContextTakeOver = true;
        break;
      case ServerBits:
        FServerMaxWindowBits = parameter.Bits;
        header += std::string(";") + parameter.Spelling + "=" + std::to_string(parameter.Bits);
        break;
      case ServerNoContext:
        header += std::string(";") + kServerNoContextTakeOver;
        ServerNoContextTakeOver = true;
        break;
    }
  }
  FHeaderExtension = header;
  return true;
}

bool TvxrWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension)
{
  if (Mode != appClient) return DecodeOffer(aExtension);
  if (!ContainsText(aExtension, kPerMessageDeflate)) return false;
  std::string header = GetName();
  for (const std::string& raw : rtl::Split(aExtension, ';')) {
    const std::string item = rtl::Trim(raw);
    const size_t eq = item.find('=');
    const std::string name = rtl::Trim(item.substr(0, eq));
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? rtl::Trim(item.substr(eq + 1)) : std::string();
    if (rtl::SameText(name, kClientMaxWindowBits)) {
      if (hasValue) SetClientMaxWindowBits(rtl::StrToInt(value));
      header +=
          std::string(";") + kClientMaxWindowBits + "=" + std::to_string(FClientMaxWindowBits);
    } else if (rtl::SameText(name, kClientNoContextTakeOver)) {
      header += std::string(";") + kClientNoContextTakeOver;
      ClientNoContextTakeOver = true;
    } else if (rtl::SameText(name, kServerMaxWindowBits) ||
               rtl::SameText(name, kServMaxWindowBits)) {
      if (hasValue) SetServerMaxWindowBits(rtl::StrToInt(value));
      const char* spelling =
          rtl::SameText(name, kServerMaxWindowBits) ? kServerMaxWindowBits : kServMaxWindowBits;
      header += std::string(";") + spelling + "=" + std::to_string(FServerMaxWindowBits);
    } else if (rtl::SameText(name, kServerNoContextTakeOver)) {
      header += std::string(";") + kServerNoContextTakeOver;
      ServerNoContextTakeOver = true;
    }
  }
  FHeaderExtension = header;
  return true;
}

void TvxrWSExtension_PerMessage_Deflate::Assign(const TvxrWSExtension_Base& aSource)
{
  TvxrWSExtension_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TvxrWSExtension_PerMessage_Deflate*>(&aSource)) {
    Mode = source->Mode;
    FServerMaxWindowBits = source->FServerMaxWindowBits;
    ServerNoContextTakeOver = source->ServerNoContextTakeOver;
    FClientMaxWindowBits = source->FClientMaxWindowBits;
    ClientNoContextTakeOver = source->ClientNoContextTakeOver;
    MemLevel = source->MemLevel;
  }
}

void TvxrWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue)
{
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TvxrWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue)
{
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

void TvxrWSExtension_PerMessage_Deflate::DeflateFrame(rtl::Stream& aStream)
{
  const bool client = Mode == appClient;
  const int bits = client ? FClientMaxWindowBits : FServerMaxWindowBits;
  const bool noContext = client ? ClientNoContextTakeOver : ServerNoContextTakeOver;
  ReplaceContent(aStream, DoDeflate(ReadWhole(aStream), 1, bits, MemLevel, !noContext));
}

void TvxrWSExtension_PerMessage_Deflate::InflateFrame(rtl::Stream& aStream)
{
  ReplaceContent(aStream, DoInflate(ReadWhole(aStream)));
}

// ---- TvxrWSExtensions --------------------------------------------------------------------

void TvxrWSExtensions::Assign(const TvxrWSExtensions& aSource)
{
  SetMode(aSource.FMode);
  FDeflateFrame.Assign(aSource.FDeflateFrame);
  FPerMessage_Deflate.Assign(aSource.FPerMessage_Deflate);
}

void TvxrWSExtensions::SetMode(TwsApplicationMode aValue)
{
  FMode = aValue;
  FDeflateFrame.Mode = aValue;
  FPerMessage_Deflate.Mode = aValue;
}

void TvxrWSExtensions::SetMaxDecompressedSize(int64_t aValue)
{
  FDeflateFrame.MaxDecompressedSize = aValue;
  FPerMessage_Deflate.MaxDecompressedSize = aValue;
}

void TvxrWSExtensions::DecodeExtensions(const std::string& aExtensions)
{
  // The first acceptable offer wins: both extensions use the same frame bit, so once one is
  // Active the rest of the list is not looked at.
  for (const std::string& offer : rtl::Split(aExtensions, ',')) {
    if (GetCompression()) break;
    if (FPerMessage_Deflate.Enabled) {
      FPerMessage_Deflate.Active = FPerMessage_Deflate.DecodeExtension(offer);
    }
    if (FDeflateFrame.Enabled && !FPerMessage_Deflate.Active) {
      FDeflateFrame.Active = FDeflateFrame.DecodeExtension(offer);
    }
  }
  ExtensionNegotiated = GetCompression();
}

void TvxrWSExtensions::WriteHeader(rtl::StringList& aHeader) const
{
  const bool offer = FMode == appClient;
  for (const TvxrWSExtension_Base* extension :
       {static_cast<const TvxrWSExtension_Base*>(&FPerMessage_Deflate),
        static_cast<const TvxrWSExtension_Base*>(&FDeflateFrame)}) {
    if (offer ? extension->Enabled : extension->Active) {
      aHeader.Add(extension->GetHeaderExtension());
    }
  }
}

bool TvxrWSExtensions::GetCompression() const
{
  return FDeflateFrame.Active || FPerMessage_Deflate.Active;
}

rtl::StringList TvxrWSExtensions::List() const
{
  rtl::StringList list;
  if (FPerMessage_Deflate.Active) list.Add(kPerMessageDeflate);
  if (FDeflateFrame.Active) list.Add(kDeflateFrame);
  return list;
}

void TvxrWSExtensions::DecodeHeader(uint8_t aByte)
{
  if (FPerMessage_Deflate.Active) FPerMessage_Deflate.DecodeHeader(aByte);
  if (FDeflateFrame.Active) FDeflateFrame.DecodeHeader(aByte);
}

void TvxrWSExtensions::EncodeHeader(uint8_t& aByte) const
{
  if (GetCompression()) aByte |= CompressedFrameBit;
}

TvxrWSExtension_Deflate_Base* TvxrWSExtensions::ActiveCompressor()
{
  if (FPerMessage_Deflate.Active) return &FPerMessage_Deflate;
  if (FDeflateFrame.Active) return &FDeflateFrame;
  return nullptr;
}

void TvxrWSExtensions::WriteStream(rtl::Stream& aStream)
{
  if (TvxrWSExtension_Deflate_Base* compressor = ActiveCompressor()) {
    compressor->DeflateFrame(aStream);
  }
}

void TvxrWSExtensions::WriteStream(rtl::Stream& aSource, rtl::Stream& aTarget)
{
  const int64_t position = aSource.Position();
  aSource.SetPosition(0);
  rtl::MemoryStream copy(aSource.ReadAllBytes());
  aSource.SetPosition(position);
  WriteStream(copy);
  ReplaceContent(aTarget, copy.Bytes());
}

namespace {

// Gives a compressor the growth check and the size bound of one message's inflation, and takes
// them back when it ends, also when it raises.
class InflationBounds {
 public:
  InflationBounds(TvxrWSExtension_Deflate_Base& aCompressor,
                  const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize)
      : Compressor_(aCompressor)
  {
    Compressor_.FGrowth = aGrowth;
    Compressor_.FMaxSize = aMaxSize;
  }
  ~InflationBounds()
  {
    Compressor_.FGrowth = nullptr;
    Compressor_.FMaxSize = -1;
  }
  InflationBounds(const InflationBounds&) = delete;
  InflationBounds& operator=(const InflationBounds&) = delete;

 private:
  TvxrWSExtension_Deflate_Base& Compressor_;
};

}  // namespace

template <class Plain>
void TvxrWSExtensions::InflateInto(std::span<const uint8_t> aPayload, Plain& aPlain,
                                   const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize)
{
  TvxrWSExtension_Deflate_Base* compressor = ActiveCompressor();
  if (compressor == nullptr) {
    aPlain.assign(aPayload.begin(), aPayload.end());
    return;
  }
  const InflationBounds bounds(*compressor, aGrowth, aMaxSize);
  compressor->DoInflateInto(aPayload, aPlain);
}

void TvxrWSExtensions::Inflate(std::span<const uint8_t> aPayload, TBytes& aPlain,
                               const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize)
{
  InflateInto(aPayload, aPlain, aGrowth, aMaxSize);
}

void TvxrWSExtensions::Inflate(std::span<const uint8_t> aPayload, std::string& aPlain,
                               const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize)
{
  InflateInto(aPayload, aPlain, aGrowth, aMaxSize);
}

void TvxrWSExtensions::ReadStream(rtl::Stream& aStream,
                                  const std::function<bool(uint64_t)>& aGrowth, int64_t aMaxSize)
{
  if (aStream.Size() == 0) return;
  TvxrWSExtension_Deflate_Base* compressor = ActiveCompressor();
  if (compressor != nullptr && compressor->GetMessageCompressed()) {
    const InflationBounds bounds(*compressor, aGrowth, aMaxSize);
    compressor->InflateFrame(aStream);
  }
}

}  // namespace ferrowire
