// Reads any datagram as a STUN message. Besides the sanitizers' checks it holds the codec to
// its own word: every attribute it reads and can write again reads back to the same bytes, and
// a message rebuilt from those attributes, signed and fingerprinted, validates.

#include <cstddef>
#include <cstdint>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"

namespace ferrowire {
namespace {

const char kPassword[] = "fuzz-password";

void AnswerEverything(TvxrSTUN_Message& m)
{
  m.OnRequestMessageIntegrityKey = [](void*, const std::string&, TvxrBytes& key) {
    key = BytesOf(kPassword);
  };
  m.OnRequestMessageIntegrityPassword = [](void*, const std::string&, const std::string&,
                                           std::string& p) { p = kPassword; };
  m.OnICEValidateMessageIntegrity = [](void*, const std::string&, std::string& p) {
    p = kPassword;
  };
  m.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = kPassword;
  };
}

// The attribute's bytes read back in a message whose transaction id is zero (so that XOR
// addresses written without one mean the same), or empty when it cannot be written.
TvxrBytes Rewrite(const TvxrSTUN_Attribute& attribute, std::unique_ptr<TvxrSTUN_Attribute>& again)
{
  TvxrBytes wire;
  try {
    wire = attribute.Write();
  } catch (const Exception&) {
    return {};  // no writer, or an address text that does not convert
  }
  TvxrBytes message(20, 0);
  AppendBytes(wire, message);
  again = AttributeClassOf(attribute.AttributeType)();
  size_t offset = 20;
  again->Read(message, offset);
  if (offset != message.size() || again->Write() != wire) __builtin_trap();
  return wire;
}

}  // namespace
}  // namespace ferrowire

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  const TvxrBytes bytes(data, data + size);

  TvxrSTUN_Message bare;  // no integrity events at all
  try {
    bare.Read(bytes);
    if (bare.MessageIntegrity == stisMessageIntegrityValid) __builtin_trap();
  } catch (const Exception&) {
  }

  TvxrSTUN_Message m;
  AnswerEverything(m);
  try {
    m.Read(bytes);
  } catch (const Exception&) {
    return 0;
  }

  TvxrSTUN_Message rebuilt;
  AnswerEverything(rebuilt);
  rebuilt.Header.MagicCookie = STUNMagicCookie;
  rebuilt.Header.MessageType_Class = m.Header.MessageType_Class;
  rebuilt.Header.MessageType_Method =
      static_cast<TvxrStunMessageMethod>(m.Header.MessageType_Method & 0x7F);
  rebuilt.Header.TransactionId = TvxrBytes(12, 0);
  rebuilt.Credentials = stauShortTermCredential;
  rebuilt.Fingerprint = stfsFingerprintValid;
  rebuilt.MessageIntegritySHA256 =
      size > 0 && (data[size - 1] & 1) ? stisMessageIntegrityValid : stisNone;
  bool iceMode = false;
  bool username = false;
  size_t count = 0;
  for (const auto& a : m.Attributes) {
    const TvxrStunMessageAttribute type = a->AttributeType;
    if (type == stmaMesssage_Integrity || type == stmaMesssage_Integrity_SHA256 ||
        type == stmaFingerprint) {
      continue;
    }
    std::unique_ptr<TvxrSTUN_Attribute> again;
    if (Rewrite(*a, again).empty()) continue;
    iceMode = iceMode || type == stmaICE_Controlled || type == stmaICE_Controlling;
    username = username || type == stmaUsername;
    rebuilt.Attributes.Add(std::move(again));
    ++count;
  }

  TvxrBytes written;
  try {
    written = rebuilt.Write();
  } catch (const Exception&) {
    return 0;  // too long for one message
  }
  TvxrSTUN_Message back;
  AnswerEverything(back);
  back.Read(written);
  const size_t extra = rebuilt.MessageIntegritySHA256 == stisMessageIntegrityValid ? 3 : 2;
  if (back.Fingerprint != stfsFingerprintValid || back.Attributes.Count() != count + extra) {
    __builtin_trap();
  }
  const bool canValidate = !iceMode || username;
  if (canValidate && back.MessageIntegrity != stisMessageIntegrityValid) __builtin_trap();
  return 0;
}
