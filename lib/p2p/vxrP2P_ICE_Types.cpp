/*
 * Maps candidate types to and from their names by indexing the name table with the type's ordinal.
 */
#include "lib/p2p/vxrP2P_ICE_Types.h"

namespace ferrowire {

std::string CandidateTypeName(TvxrICECandidateType aType)
{
  const auto index = static_cast<size_t>(aType);
  // An ordinal past the table gives an empty name.
  return index < std::size(ICECandidateTypeNames) ? ICECandidateTypeNames[index] : "";
}

TvxrICECandidateType CandidateTypeFromName(const std::string& aName)
{
  for (size_t i = 0; i < std::size(ICECandidateTypeNames); ++i) {
    if (aName == ICECandidateTypeNames[i]) return static_cast<TvxrICECandidateType>(i);
  }
  return ictHost;
}

}  // namespace ferrowire
