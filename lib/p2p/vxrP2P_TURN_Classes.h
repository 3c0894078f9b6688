#pragma once
// The TURN client's records and results: the permission and channel tables of an allocation,
// the allocation record itself, the ChannelData frame, and the result objects handed to the
// TURN events.
//
// Times are milliseconds of the TURN client's clock (monotonic by default).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Types.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char ChannelListFull[] = "Cannot create a new channel, list is full.";
inline constexpr char NoValidPermission[] = "There is not Valid permission for IP Address: %s";
inline constexpr char ChannelNotExists[] = "Channel ID: %d not exists.";
inline constexpr char ChannelExpired[] = "Channel ID :%d has expired.";
inline constexpr char AttributeNotFound[] = "Attribute %s not found.";
}  // namespace texts

// Milliseconds of a monotonic clock.
using TvxrTURNClock = std::function<int64_t()>;
// The system's monotonic clock in milliseconds.
int64_t TURNMonotonicNow();

// ---------------------------------------------------------------------------------------------
// Permissions and channels

class TvxrQueueItemTransaction : public TvxrQueueItemBase {};

// A permission for one peer address; ID is the address.
class TvxrTURNAllocationPermission : public TvxrQueueItemTransaction {
 public:
  int64_t Expires = 0;
  std::string IPAddress;
};

// The permissions of an allocation; a locked list.
class TvxrTURNAllocationPermissions : public TvxrQueueBase<TvxrTURNAllocationPermission> {
 public:
  explicit TvxrTURNAllocationPermissions(TvxrTURNClock clock = {});

  // Finds or adds the permission; it expires Lifetime seconds from now.
  std::shared_ptr<TvxrTURNAllocationPermission> CreateUpdatePermission(
      const std::string& aIPAddress);
  bool DeletePermission(const std::string& aIPAddress);
  // Present and not expired.
  bool IsValidPermission(const std::string& aIPAddress);
  // A present permission expires 300 s from now: true; absent: false.
  bool UpdatePermission(const std::string& aIPAddress);

  int32_t Lifetime = 300;  // seconds

 private:
  TvxrTURNClock Clock_;
};

// A channel binding; ID is the channel number in decimal. Expires is 0 until the binding has
// succeeded.
class TvxrTURNChannel : public TvxrQueueItemTransaction {
 public:
  uint16_t ChannelID = 0;
  int64_t Expires = 0;
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

// The channels of an allocation; a locked list.
class TvxrTURNChannels : public TvxrQueueBase<TvxrTURNChannel> {
 public:
  explicit TvxrTURNChannels(TvxrTURNClock clock = {});

  std::shared_ptr<TvxrTURNChannel> GetChannel(const std::string& aPeerIP, uint16_t aPeerPort);
  std::shared_ptr<TvxrTURNChannel> GetChannel(uint16_t aChannelID);
  // The channel of that peer, else a new one numbered aChannelID (when not 0) or with the
  // lowest free number from MinChannelID to MaxChannelID; none free raises
  // "Cannot create a new channel, list is full.".
  std::shared_ptr<TvxrTURNChannel> CreateChannel(const std::string& aPeerIP, uint16_t aPeerPort,
                                                 uint16_t aChannelID);
  // CreateChannel, then the channel expires Lifetime seconds from now.
  std::shared_ptr<TvxrTURNChannel> CreateUpdateChannel(const std::string& aPeerIP,
                                                       uint16_t aPeerPort, uint16_t aChannelID);
  bool DeleteChannel(uint16_t aChannelID);
  // Present and not expired.
  bool IsValidChannel(const std::string& aPeerIP, uint16_t aPeerPort);

  uint16_t LastChannelID = 0;
  int32_t Lifetime = 600;  // seconds
  uint16_t MaxChannelID = 0x4FFF;
  uint16_t MinChannelID = 0x4000;

 private:
  TvxrTURNClock Clock_;
};

// One ChannelData frame: channel number, 16-bit length, the data, zero padding to a multiple
// of 4.
class TvxrTURNChannelData {
 public:
  // Reads a frame; a frame whose length field runs past the bytes leaves Data empty and raises
  // nothing (check AllDataReceived first).
  void Read(const TBytes& aBytes);
  // The frame's bytes.
  void Write(TBytes& aBytes) const;
  void SetData(const TBytes& aBytes) { Data = aBytes; }
  // True when the bytes hold the 4-byte header and all the data its length field announces.
  static bool AllDataReceived(const TBytes& aBytes);

  uint16_t ChannelID = 0;
  TBytes Data;
};

// ---------------------------------------------------------------------------------------------
// The allocation record

// The values of an allocation, copied out together.
struct TvxrTURNAllocationInfo {
  uint32_t Lifetime = 0;  // seconds, as granted
  std::string LocalIP;
  uint16_t LocalPort = 0;
  TwsIPVersion Family = ipV4;  // of the local socket
  TwsIPVersion RelayedFamily = ipV4;
  std::string RelayedIP;
  uint16_t RelayedPort = 0;
  std::string PeerIP;  // the TURN server as the socket saw it
  uint16_t PeerPort = 0;
  std::string Username;
  int64_t LastUpdate = 0;  // the last Allocate or Refresh success; 0: none yet

  bool HasRelayedAddress() const { return !RelayedIP.empty() && RelayedPort != 0; }
};

// A TURN client's allocation with its permission and channel tables. Written on the client's
// delivery thread and read from any thread: every member takes the record's lock or is a
// locked list. It holds no password.
class TvxrTURNClient_Allocation {
 public:
  explicit TvxrTURNClient_Allocation(TvxrTURNClock clock = {});

  TvxrTURNAllocationInfo GetInfo() const;
  void SetInfo(const TvxrTURNAllocationInfo& value);
  // Applies change to the values under the lock.
  void Change(const std::function<void(TvxrTURNAllocationInfo&)>& change);

  std::string GetRelayedIP() const;
  uint16_t GetRelayedPort() const;
  uint32_t GetLifetime() const;
  // LastUpdate + Trunc(Lifetime / 50) seconds.
  int64_t GetNextRefresh() const;

  TvxrTURNAllocationPermissions& GetPermissions() { return Permissions_; }
  TvxrTURNChannels& GetChannels() { return Channels_; }

 private:
  mutable std::mutex Lock_;
  TvxrTURNAllocationInfo Info_;
  TvxrTURNAllocationPermissions Permissions_;
  TvxrTURNChannels Channels_;
};

// ---------------------------------------------------------------------------------------------
// Results handed to the TURN events (made for one event, freed after it)

class TvxrTURN_ResponseAllocation {
 public:
  uint32_t Lifetime = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string ReflexiveIP;
  uint16_t ReflexivePort = 0;
  TwsIPVersion RelayedFamily = ipV4;
  std::string RelayedIP;
  uint16_t RelayedPort = 0;
};

class TvxrTURN_ResponseRefresh {
 public:
  uint32_t Lifetime = 0;
};

class TvxrTURN_ResponseCreatePermission {
 public:
  rtl::StringList IPAddresses;
};

class TvxrTURN_ResponseDataIndication {
 public:
  TBytes Data;
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

class TvxrTURN_ResponseICMPIndication {
 public:
  const TvxrSTUN_Attribute_ICMP* ICMP = nullptr;  // the indication's attribute
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

class TvxrTURN_ResponseChannelBind {
 public:
  uint16_t Channel = 0;
  std::string IPAddress;
  uint16_t Port = 0;
};

}  // namespace ferrowire
