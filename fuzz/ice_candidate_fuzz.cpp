// Candidate lines and session descriptions as a peer sends them: the input is read as a
// candidate line (a line that does not read may only raise a conversion error), its line
// written again must read back to the same line, and the same input set as an SDP text must
// give its ICE values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/p2p/vxrP2P_ICE_Classes.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  const std::string text(reinterpret_cast<const char*>(data), size);

  TvxrICE_Candidate candidate;
  try {
    candidate.Read(text);
  } catch (const rtl::ConversionError&) {
    return 0;
  }
  // A foundation or address with blanks or quotes has no line of its own form.
  const auto plain = [](const std::string& s) {
    for (const char c : s) {
      if (static_cast<unsigned char>(c) <= ' ' || c == '"') return false;
    }
    return !s.empty() && s.find("candidate:") == std::string::npos;
  };
  if (plain(candidate.Foundation) && plain(candidate.Address) &&
      (candidate.Type != ictRelay || plain(candidate.RelatedAddress))) {
    const std::string line = candidate.AsString();
    TvxrICE_Candidate again;
    again.Read(line);
    if (again.AsString() != line) std::abort();
  }

  TvxrICE_RTCSessionDescription description;
  description.SetSDP(text);
  (void)description.GetICE_Ufrag();
  (void)description.GetICE_Password();
  return 0;
}
