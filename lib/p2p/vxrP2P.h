#pragma once
// The published peer-to-peer components.

#include "lib/p2p/vxrP2P_TURN_Client.h"

namespace ferrowire {

// The TURN client component: Host, Port, IPVersion, RetransmissionOptions, STUNOptions,
// Transport, LogFile, NotifyEvents, TURNOptions and the STUN and TURN events.
class TvxrTURNClient : public TvxrTURNClient_Base {
 public:
  ~TvxrTURNClient() override { StopThreads(); }
};

}  // namespace ferrowire
