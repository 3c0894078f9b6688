/*
 * Stores the attribute set as one bit per attribute type in a 64-bit word. Values at or beyond
 * StunMessageAttributeCount are ignored by Include and Exclude and reported absent by Contains.
 */
#include "lib/p2p/vxrP2P_STUN_Types.h"

namespace ferrowire {

TvxrStunMessageAttributes::TvxrStunMessageAttributes(
    std::initializer_list<TvxrStunMessageAttribute> members)
{
  for (TvxrStunMessageAttribute m : members) Include(m);
}

void TvxrStunMessageAttributes::Include(TvxrStunMessageAttribute member)
{
  if (member < StunMessageAttributeCount) Bits_ |= uint64_t{1} << member;
}

void TvxrStunMessageAttributes::Exclude(TvxrStunMessageAttribute member)
{
  if (member < StunMessageAttributeCount) Bits_ &= ~(uint64_t{1} << member);
}

bool TvxrStunMessageAttributes::Contains(TvxrStunMessageAttribute member) const
{
  return member < StunMessageAttributeCount && (Bits_ >> member) & 1;
}

}  // namespace ferrowire
