#pragma once
// The published peer-to-peer components.

#include "lib/p2p/vxrP2P_ICE_Client.h"
#include "lib/p2p/vxrP2P_TURN_Client.h"

namespace ferrowire {

// The TURN client component: Host, Port, IPVersion, RetransmissionOptions, STUNOptions,
// Transport, LogFile, NotifyEvents, TURNOptions and the STUN and TURN events.
class TvxrTURNClient : public TvxrTURNClient_Base {
 public:
  ~TvxrTURNClient() override { StopThreads(); }
};

// The ICE agent component: TURNClient, ICEOptions, the ICE events.
class TvxrICEClient : public TvxrICEClient_Base {
 public:
  ~TvxrICEClient() override { StopThreads(); }

  using TvxrICEClient_Base::SetTURNClient;
};

}  // namespace ferrowire
