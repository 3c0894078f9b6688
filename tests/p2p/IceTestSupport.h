#pragma once
// Helpers of the ICE tests: readable enumerations, candidates made in one line, and STUN
// messages as a peer agent or a scripted server builds them.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "lib/p2p/vxrP2P_ICE_Classes.h"

namespace ferrowire {

inline void PrintTo(TvxrICECandidatePairState v, std::ostream* os)
{
  *os << int{v};
}
inline void PrintTo(TvxrICEControlRole v, std::ostream* os)
{
  *os << int{v};
}
inline void PrintTo(TvxrICECandidateType v, std::ostream* os)
{
  *os << int{v};
}

namespace icetest {

inline TvxrICE_CandidatePtr Candidate(TvxrICECandidateLocalRemoteType side,
                                      TvxrICECandidateType type, const std::string& address,
                                      uint16_t port, uint32_t priority = 0)
{
  auto c = std::make_shared<TvxrICE_Candidate>();
  c->LocalRemote = side;
  c->Type = type;
  c->Address = address;
  c->Port = port;
  c->Component = 1;
  c->ComputeFoundation();
  c->ComputePriority();
  if (priority != 0) c->Priority = priority;
  return c;
}

// A message as received: header fields set, attributes added by the caller, states as the
// reader would have left them.
inline std::unique_ptr<TvxrSTUN_Message> Received(TvxrStunMessageClass cls,
                                                  const std::string& transactionId)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = cls;
  m->Header.MessageType_Method = stmmBinding;
  NewTransactionId(transactionId, m->Header.TransactionId);
  return m;
}

// Adds an address attribute of class A for ip and port (the XOR-masked ones masked with the
// message's transaction id).
template <class A>
inline A* AddAddress(TvxrSTUN_Message& m, const std::string& ip, uint16_t port)
{
  auto* a = m.Attributes.Add<A>();
  a->Family = ip.find(':') == std::string::npos ? 1 : 2;
  a->Address = ip;
  a->Port = port;
  if constexpr (std::is_base_of_v<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS, A>) {
    a->TransactionId = m.Header.TransactionId;
  }
  return a;
}

}  // namespace icetest
}  // namespace ferrowire
