/*
 * Implements the candidate arithmetic and the parsing used by the ICE agent. A candidate's
 * priority and foundation are computed from its fields, and it is written out as a candidate line
 * or read back from one. Reading strips "candidate:", trims the text, splits it into tokens and
 * assigns the tokens by position. The session description keeps its SDP and four ICE values under
 * one lock; setting the SDP re-reads each value through GetSDPValue. A pair computes its priority
 * from the control role and its two candidates.
 */
#include "lib/p2p/vxrP2P_ICE_Classes.h"

#include <cmath>
#include <utility>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

TBytes SHA1Bytes(const TBytes& bytes)
{
  return rtl::Hash(rtl::HashKind::SHA1, bytes);
}

// Adds each byte as 0..255, so a 20-byte SHA-1 digest sums to at most 5100.
int32_t ByteSum(const TBytes& bytes)
{
  int32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

std::string AddressPortText(const std::string& aAddress, uint16_t aPort)
{
  return aAddress + ":" + std::to_string(aPort);
}

// The tokens of a candidate line: runs of characters U+0001 to U+0020 separate them; a token
// that begins with a double quote runs to the closing quote, keeps its blanks and loses the
// quotes, two double quotes inside standing for one.
std::vector<std::string> SplitTokens(const std::string& text)
{
  // NUL is not treated as a blank, so it stays inside a token.
  auto blank = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; };
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string token;
    if (text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            token += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        token += text[i++];
      }
      // Whatever follows the closing quote up to the next blank belongs to the token.
      while (i < text.size() && !blank(text[i])) token += text[i++];
    } else {
      while (i < text.size() && !blank(text[i])) token += text[i++];
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Every occurrence of "candidate:" removed.
std::string WithoutPrefix(const std::string& text)
{
  static constexpr std::string_view prefix = "candidate:";
  std::string out;
  size_t from = 0;
  // Each match copies the text before it and then resumes after the prefix. For example,
  // "candidate:1 1 udp" gives "1 1 udp".
  for (size_t at; (at = text.find(prefix, from)) != std::string::npos; from = at + prefix.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrICE_Candidate

std::string TvxrICE_Candidate::GetID() const
{
  return AddressPortText(Address, Port);
}

void TvxrICE_Candidate::ComputePriority()
{
  double preference = 0;
  switch (Type) {
    case ictHost:
      preference = 126;
      break;
    case ictPeerReflexive:
      preference = 110;
      break;
    case ictServerReflexive:
      preference = 100;
      break;
    case ictRelay:
      preference = 0;
      break;
  }
  // Sums type preference × 2^24, local preference 65535 × 2^8 and 256 − Component. For example, a
  // host candidate with component 1 gives 2113929216 + 16776960 + 255 = 2130706431, and a relay
  // candidate with component 1 gives 16777215.
  const auto term = [](double value) { return static_cast<int64_t>(std::trunc(value)); };
  const int64_t sum = term(std::ldexp(preference, 24)) + term(std::ldexp(65535.0, 8)) +
                      term(256.0 - static_cast<double>(Component));
  Priority = static_cast<uint32_t>(sum);
}

void TvxrICE_Candidate::ComputeFoundation()
{
  // The foundation is the decimal sum of the SHA-1 digest bytes of the address, plus the Type
  // ordinal. Server-reflexive and relayed candidates also add the digest sum of their server, and
  // every candidate adds the Transport ordinal.
  int64_t sum = ByteSum(SHA1Bytes(TextToUTF8Bytes(Address))) + static_cast<int64_t>(Type);
  if (Type == ictServerReflexive || Type == ictRelay) {
    sum += ByteSum(SHA1Bytes(TextToUTF8Bytes(IceServer)));
  }
  sum += static_cast<int64_t>(Transport);
  Foundation = std::to_string(sum);
}

std::string TvxrICE_Candidate::AsString() const
{
  const std::string type = CandidateTypeName(Type);
  // Priority is printed through %d, so it is cast to a signed 32-bit value first.
  const auto priority = static_cast<int32_t>(Priority);
  if (Type == ictRelay) {
    return rtl::Format("%s %d udp %d %s %d typ %s raddr %s rport %d generation 0",
                       Foundation.c_str(), Component, priority, Address.c_str(),
                       static_cast<int>(Port), type.c_str(), RelatedAddress.c_str(),
                       static_cast<int>(RelatedPort));
  }
  return rtl::Format("%s %d udp %d %s %d typ %s generation 0", Foundation.c_str(), Component,
                     priority, Address.c_str(), static_cast<int>(Port), type.c_str());
}

void TvxrICE_Candidate::Read(const std::string& aText)
{
  const std::vector<std::string> tokens = SplitTokens(rtl::Trim(WithoutPrefix(aText)));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    switch (i) {
      case 0:
        Foundation = token;
        break;
      case 1:
        Component = rtl::StrToInt(token);
        break;
      case 3:
        Priority = static_cast<uint32_t>(rtl::StrToInt(token));
        break;
      case 4:
        // Taken as written: a literal needs no lookup, and a peer's name is not looked up.
        Address = token;
        break;
      case 5:
        Port = static_cast<uint16_t>(rtl::StrToInt(token));
        break;
      case 7:
        Type = CandidateTypeFromName(token);
        break;
      case 8:
        // Any other token at position 8 ends parsing, so the related address and port keep their
        // earlier values.
        if (token != "raddr") return;
        break;
      case 9:
        RelatedAddress = token;
        break;
      case 11:
        RelatedPort = static_cast<uint16_t>(rtl::StrToInt(token));
        break;
      default:
        break;
    }
  }
}

std::string TvxrICE_Candidate::GetPruneKey() const
{
  return std::to_string(static_cast<int>(Type)) + "." + std::to_string(Priority) + "." +
         Foundation + "." + std::to_string(Component) + "." + RelatedAddress;
}

// ---------------------------------------------------------------------------------------------
// TvxrICE_RTCSessionDescription

std::string TvxrICE_RTCSessionDescription::GetFingerprint() const
{
  rtl::LockGuard lock(Lock_);
  return Fingerprint_;
}

std::string TvxrICE_RTCSessionDescription::GetICE_Options() const
{
  rtl::LockGuard lock(Lock_);
  return ICE_Options_;
}

std::string TvxrICE_RTCSessionDescription::GetICE_Password() const
{
  rtl::LockGuard lock(Lock_);
  return ICE_Password_;
}

std::string TvxrICE_RTCSessionDescription::GetICE_Ufrag() const
{
  rtl::LockGuard lock(Lock_);
  return ICE_Ufrag_;
}

std::string TvxrICE_RTCSessionDescription::GetSDP() const
{
  rtl::LockGuard lock(Lock_);
  return SDP_;
}

void TvxrICE_RTCSessionDescription::SetSDP(const std::string& value)
{
  {
    rtl::LockGuard lock(Lock_);
    SDP_ = value;
  }
  DoReadICEPassword();
  DoReadICEOptions();
  DoReadICEUfrag();
  DoReadFingerprint();
}

std::string TvxrICE_RTCSessionDescription::GetSDPValue(const std::string& aPrefix) const
{
  // Literal backslash escapes become real CR and LF before the text is split into lines.
  std::string text = ReplaceAll(ReplaceAll(GetSDP(), "\\r", "\r"), "\\n", "\n");
  std::string result;
  size_t start = 0;
  // The condition uses <= so that an empty text, or a final line without a terminator, is still
  // tested once. A later matching line overwrites an earlier one.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.substr(0, aPrefix.size()) == aPrefix) result = line.substr(aPrefix.size());
    if (end >= text.size()) break;
    // A CR LF pair is skipped as one line end. For example, with
    // "a=ice-ufrag:abcd\r\na=ice-pwd:x", the prefix "a=ice-ufrag:" gives "abcd".
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return result;
}

void TvxrICE_RTCSessionDescription::DoReadICEPassword()
{
  // The SDP is parsed outside the lock; only the store of the result is locked.
  std::string value = GetSDPValue("a=ice-pwd:");
  rtl::LockGuard lock(Lock_);
  ICE_Password_ = std::move(value);
}

void TvxrICE_RTCSessionDescription::DoReadICEOptions()
{
  std::string value = GetSDPValue("a=ice-options:");
  rtl::LockGuard lock(Lock_);
  ICE_Options_ = std::move(value);
}

void TvxrICE_RTCSessionDescription::DoReadICEUfrag()
{
  std::string value = GetSDPValue("a=ice-ufrag:");
  rtl::LockGuard lock(Lock_);
  ICE_Ufrag_ = std::move(value);
}

void TvxrICE_RTCSessionDescription::DoReadFingerprint()
{
  std::string value = GetSDPValue("a=fingerprint:");
  rtl::LockGuard lock(Lock_);
  Fingerprint_ = std::move(value);
}

// ---------------------------------------------------------------------------------------------
// Pairs and lists

TvxrICE_CandidatePair::TvxrICE_CandidatePair(TvxrICE_CandidatePtr aLocal,
                                             TvxrICE_CandidatePtr aRemote)
    : Local(std::move(aLocal)), Remote(std::move(aRemote))
{}

std::string TvxrICE_CandidatePair::GetID() const
{
  rtl::LockGuard lock(IDLock_);
  return TransactionID_;
}

void TvxrICE_CandidatePair::SetID(const std::string& value)
{
  rtl::LockGuard lock(IDLock_);
  TransactionID_ = value;
}

uint64_t TvxrICE_CandidatePair::GetPriority()
{
  // G is the controlling side's candidate priority and D is the controlled side's. Any role other
  // than iccrControlling takes the remote candidate as G.
  const bool controlling = ControlRole.load() == iccrControlling;
  const uint64_t g = controlling ? Local->Priority : Remote->Priority;
  const uint64_t d = controlling ? Remote->Priority : Local->Priority;
  // Computes 2^32·min + 2·max + (G>D). For example, controlling with local 2130706431 and remote
  // 16777215 gives (16777215<<32) + 4261412862 + 1.
  const uint64_t value = (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  // The result is cached in Priority, which GetOrder returns for sorting the lists.
  Priority = value;
  return value;
}

void TvxrICE_ValidList::AddValidPair(const TvxrICE_CandidatePairPtr& aCandidatePair)
{
  // A pair enters the valid list un-nominated, even if it was nominated before.
  aCandidatePair->Nominated = false;
  aCandidatePair->ValidPair = true;
  AddItem(aCandidatePair);
}

TvxrICE_CandidatePairPtr TvxrICE_CheckList::AddCandidatePair(const TvxrICE_CandidatePtr& aLocal,
                                                             const TvxrICE_CandidatePtr& aRemote)
{
  // The pair shares both candidates, so they stay alive while the pair is referenced.
  auto pair = std::make_shared<TvxrICE_CandidatePair>(aLocal, aRemote);
  AddItem(pair);
  return pair;
}

}  // namespace ferrowire
