#pragma once
// The enumerations of the ICE agent: candidate kinds, session-description types, check-list and
// pair states and the agent's role. Their ordinals are significant: they enter the candidate
// foundation and the candidate's prune key.

#include <cstdint>
#include <string>

namespace ferrowire {

enum TvxrICECandidateLocalRemoteType : uint8_t { iclrLocal, iclrRemote };

enum TvxrICECandidateType : uint8_t { ictHost, ictPeerReflexive, ictServerReflexive, ictRelay };

enum TvxrICERTCSdpType : uint8_t { sdptOffer, sdptPranswer, sdptAnswer, sdptRollback };

enum TvxrICECheckListState : uint8_t { icclsRunning, icclsCompleted, icclsFailed };

enum TvxrICECandidatePairState : uint8_t {
  iccpsFrozen,
  iccpsWaiting,
  iccpsInProgress,
  iccpsSucceeded,
  iccpsFailed
};

enum TvxrICEControlRole : uint8_t { iccrNone, iccrControlling, iccrControlled };

// The type names of candidate lines, in ordinal order: "host", "prflx", "srflx", "relay".
inline constexpr const char* ICECandidateTypeNames[] = {"host", "prflx", "srflx", "relay"};

// The name of a type.
std::string CandidateTypeName(TvxrICECandidateType aType);
// The type of a name: exact, case-sensitive comparison with the names in ordinal order; an
// unknown name gives ictHost.
TvxrICECandidateType CandidateTypeFromName(const std::string& aName);

}  // namespace ferrowire
