/*
 * Implements the TURN client's permission and channel tables, the ChannelData frame codec and the
 * allocation record. Both tables are locked lists keyed by ID: the peer address for permissions
 * and the decimal channel number for channels. Both read expiry from a clock given at
 * construction, falling back to the system monotonic clock. The allocation record passes one clock
 * to both tables and guards its values with its own mutex, separate from the tables' locks.
 */
#include "lib/p2p/vxrP2P_TURN_Classes.h"

#include <vector>

#include "platform/rtl/Clock.h"

namespace ferrowire {

int64_t TURNMonotonicNow()
{
  return static_cast<int64_t>(rtl::MonotonicMs());
}

namespace {

TvxrTURNClock OrMonotonic(TvxrTURNClock clock)
{
  // An empty clock is replaced so that Clock_ can always be called.
  return clock ? std::move(clock) : TvxrTURNClock(TURNMonotonicNow);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrTURNAllocationPermissions

TvxrTURNAllocationPermissions::TvxrTURNAllocationPermissions(TvxrTURNClock clock)
    : Clock_(OrMonotonic(std::move(clock)))
{
  OwnObjects = true;
}

std::shared_ptr<TvxrTURNAllocationPermission> TvxrTURNAllocationPermissions::CreateUpdatePermission(
    const std::string& aIPAddress)
{
  // Lookup and insert happen under one lock, so two callers with the same address cannot both add
  // an entry.
  rtl::LockGuard lock(Lock);
  std::shared_ptr<TvxrTURNAllocationPermission> permission = GetItem(aIPAddress);
  if (!permission) {
    permission = std::make_shared<TvxrTURNAllocationPermission>();
    permission->ID = aIPAddress;
    permission->IPAddress = aIPAddress;
    AddItem(permission);
  }
  // Found or new, the expiry is refreshed: with Lifetime 300 the permission lasts 300000 ms from
  // now.
  permission->Expires = Clock_() + static_cast<int64_t>(Lifetime) * 1000;
  return permission;
}

bool TvxrTURNAllocationPermissions::DeletePermission(const std::string& aIPAddress)
{
  return DeleteItem(aIPAddress);
}

bool TvxrTURNAllocationPermissions::IsValidPermission(const std::string& aIPAddress)
{
  rtl::LockGuard lock(Lock);
  const std::shared_ptr<TvxrTURNAllocationPermission> permission = GetItem(aIPAddress);
  // Expiry is inclusive: the permission is valid up to and including the Expires millisecond.
  return permission && Clock_() <= permission->Expires;
}

bool TvxrTURNAllocationPermissions::UpdatePermission(const std::string& aIPAddress)
{
  rtl::LockGuard lock(Lock);
  const std::shared_ptr<TvxrTURNAllocationPermission> permission = GetItem(aIPAddress);
  if (!permission) return false;
  permission->Expires = Clock_() + 300 * 1000;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TvxrTURNChannels

TvxrTURNChannels::TvxrTURNChannels(TvxrTURNClock clock) : Clock_(OrMonotonic(std::move(clock)))
{
  OwnObjects = true;
}

std::shared_ptr<TvxrTURNChannel> TvxrTURNChannels::GetChannel(const std::string& aPeerIP,
                                                              uint16_t aPeerPort)
{
  rtl::LockGuard lock(Lock);
  // A linear scan that returns the first channel whose address and port both match.
  for (const auto& channel : List) {
    if (channel->PeerIP == aPeerIP && channel->PeerPort == aPeerPort) return channel;
  }
  return nullptr;
}

std::shared_ptr<TvxrTURNChannel> TvxrTURNChannels::GetChannel(uint16_t aChannelID)
{
  rtl::LockGuard lock(Lock);
  for (const auto& channel : List) {
    if (channel->ChannelID == aChannelID) return channel;
  }
  return nullptr;
}

std::shared_ptr<TvxrTURNChannel> TvxrTURNChannels::CreateChannel(const std::string& aPeerIP,
                                                                 uint16_t aPeerPort,
                                                                 uint16_t aChannelID)
{
  rtl::LockGuard lock(Lock);
  // GetChannel takes Lock again inside this lock, so this path relies on Lock letting the same
  // thread enter twice. An existing peer binding is returned with its own number even when
  // aChannelID differs.
  if (auto existing = GetChannel(aPeerIP, aPeerPort)) return existing;
  uint16_t number = aChannelID;
  if (number == 0) {
    // Marks the numbers in use; numbers above MaxChannelID are skipped so the index stays in
    // range.
    std::vector<bool> used(static_cast<size_t>(MaxChannelID) + 1, false);
    for (const auto& channel : List) {
      if (channel->ChannelID <= MaxChannelID) used[channel->ChannelID] = true;
    }
    // Picks the lowest free number: with 0x4000 and 0x4001 bound, 0x4002 is chosen. With the
    // default MinChannelID above 0, number stays 0 only when the whole range is taken.
    for (uint32_t n = MinChannelID; n <= MaxChannelID; ++n) {
      if (!used[n]) {
        number = static_cast<uint16_t>(n);
        break;
      }
    }
    if (number == 0) throw Exception(texts::ChannelListFull);
  }
  auto channel = std::make_shared<TvxrTURNChannel>();
  // The decimal ID ties the entry to DeleteChannel: 0x4000 is stored as "16384".
  channel->ID = std::to_string(number);
  channel->ChannelID = number;
  channel->PeerIP = aPeerIP;
  channel->PeerPort = aPeerPort;
  AddItem(channel);
  LastChannelID = number;
  return channel;
}

std::shared_ptr<TvxrTURNChannel> TvxrTURNChannels::CreateUpdateChannel(const std::string& aPeerIP,
                                                                       uint16_t aPeerPort,
                                                                       uint16_t aChannelID)
{
  rtl::LockGuard lock(Lock);
  std::shared_ptr<TvxrTURNChannel> channel = CreateChannel(aPeerIP, aPeerPort, aChannelID);
  // Lifetime 600 gives an expiry 600000 ms from now; this also renews a channel that CreateChannel
  // found.
  channel->Expires = Clock_() + static_cast<int64_t>(Lifetime) * 1000;
  return channel;
}

bool TvxrTURNChannels::DeleteChannel(uint16_t aChannelID)
{
  return DeleteItem(std::to_string(aChannelID));
}

bool TvxrTURNChannels::IsValidChannel(const std::string& aPeerIP, uint16_t aPeerPort)
{
  rtl::LockGuard lock(Lock);
  const std::shared_ptr<TvxrTURNChannel> channel = GetChannel(aPeerIP, aPeerPort);
  return channel && Clock_() <= channel->Expires;
}

// ---------------------------------------------------------------------------------------------
// TvxrTURNChannelData

void TvxrTURNChannelData::Read(const TBytes& aBytes)
{
  // The channel number is read even from a short frame, and Data is cleared so a short frame never
  // leaves old data behind.
  ChannelID = ReadUInt16BE(aBytes, 0);
  Data.clear();
  if (!AllDataReceived(aBytes)) return;
  const size_t length = ReadUInt16BE(aBytes, 2);
  // AllDataReceived bounds the length, so the copy stays inside aBytes; any padding after the data
  // is ignored.
  Data.assign(aBytes.begin() + 4, aBytes.begin() + 4 + static_cast<ptrdiff_t>(length));
}

void TvxrTURNChannelData::Write(TBytes& aBytes) const
{
  // The length field is 16 bits, so longer data cannot be framed.
  if (Data.size() > 0xFFFF) throw Exception("ChannelData longer than 65535 bytes");
  aBytes.clear();
  // Reserves room for the header, the data and up to three padding bytes: 5 data bytes make 9,
  // padded to 12.
  aBytes.reserve(4 + Data.size() + 3);
  AppendUInt16BE(ChannelID, aBytes);
  AppendUInt16BE(static_cast<uint16_t>(Data.size()), aBytes);
  aBytes.insert(aBytes.end(), Data.begin(), Data.end());
  while (aBytes.size() % 4 != 0) aBytes.push_back(0);
}

bool TvxrTURNChannelData::AllDataReceived(const TBytes& aBytes)
{
  if (aBytes.size() < 4) return false;
  // The padding after the data need not be present.
  return aBytes.size() - 4 >= ReadUInt16BE(aBytes, 2);
}

// ---------------------------------------------------------------------------------------------
// TvxrTURNClient_Allocation

TvxrTURNClient_Allocation::TvxrTURNClient_Allocation(TvxrTURNClock clock)
    : Permissions_(clock), Channels_(clock)
{}

TvxrTURNAllocationInfo TvxrTURNClient_Allocation::GetInfo() const
{
  // Copies the whole record under the lock so the fields read together belong together.
  std::lock_guard lock(Lock_);
  return Info_;
}

void TvxrTURNClient_Allocation::SetInfo(const TvxrTURNAllocationInfo& value)
{
  std::lock_guard lock(Lock_);
  Info_ = value;
}

void TvxrTURNClient_Allocation::Change(const std::function<void(TvxrTURNAllocationInfo&)>& change)
{
  std::lock_guard lock(Lock_);
  // change runs while Lock_ is held, so calling another member of this object from it would lock
  // the same std::mutex again.
  change(Info_);
}

std::string TvxrTURNClient_Allocation::GetRelayedIP() const
{
  std::lock_guard lock(Lock_);
  return Info_.RelayedIP;
}

uint16_t TvxrTURNClient_Allocation::GetRelayedPort() const
{
  std::lock_guard lock(Lock_);
  return Info_.RelayedPort;
}

uint32_t TvxrTURNClient_Allocation::GetLifetime() const
{
  std::lock_guard lock(Lock_);
  return Info_.Lifetime;
}

int64_t TvxrTURNClient_Allocation::GetNextRefresh() const
{
  std::lock_guard lock(Lock_);
  // Whole seconds by integer division: LastUpdate 1000 with Lifetime 600 gives 1000 + 12 * 1000 =
  // 13000, and a Lifetime under 50 gives LastUpdate itself.
  return Info_.LastUpdate + static_cast<int64_t>(Info_.Lifetime / 50) * 1000;
}

}  // namespace ferrowire
