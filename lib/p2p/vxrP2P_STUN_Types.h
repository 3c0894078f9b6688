#pragma once
// The enumerations of the STUN, TURN and ICE message layer: message class and method, the
// validation states of a read message, the credential kinds, the attribute types and the set
// of attribute types.

#include <cstdint>
#include <initializer_list>

namespace ferrowire {

// The 2-bit wire class.
enum TvxrStunMessageClass : uint8_t {
  stmcRequest,
  stmcIndication,
  stmcResponseSuccess,
  stmcResponseError
};

// The wire method number. A read message may hold any value 0 to 255.
enum TvxrStunMessageMethod : uint8_t {
  stmmUnknown,
  stmmBinding,
  stmmReserved,
  stmmAllocate,
  stmmRefresh,
  stmmReserved2,
  stmmSend,
  stmmData,
  stmmCreatePermission,
  stmmChannelBind
};

enum TvxrStunFingerprintState : uint8_t { stfsNone, stfsFingerprintValid, stfsFingerprintInvalid };

enum TvxrStunMessageIntegrityState : uint8_t {
  stisNone,
  stisMessageIntegrityValid,
  stisMessageIntegrityInvalid,
  stisMessageIntegrityInvalidRequest
};

enum TvxrStunCredentials : uint8_t { stauNone, stauShortTermCredential, stauLongTermCredential };

enum TvxrStunMessageType : uint8_t {
  stmtUnknown,
  stmtClientRequest,
  stmtClientResponse,
  stmtServerRequest,
  stmtServerResponse
};

enum TvxrSTUNTransport : uint8_t { stunUDP, stunTCP };

// The attribute types; the wire codes are given by AttributeTypeToCode.
enum TvxrStunMessageAttribute : uint8_t {
  stmaMapped_None,
  stmaMapped_Address,
  stmaXOR_Mapped_Address,
  stmaUsername,
  stmaMesssage_Integrity,
  stmaFingerprint,
  stmaError_Code,
  stmaRealm,
  stmaNonce,
  stmaUnknown_Attributes,
  stmaSoftware,
  stmaAlternate_Server,
  stmaChange_Request,
  stmaResponse_Port,
  stmaPadding,
  stmaCache_Timeout,
  stmaResponse_Origin,
  stmaOther_Address,
  stmaSource_Address,
  stmaChanged_Address,
  stmaMesssage_Integrity_SHA256,
  stmaPassword_Algorithm,
  stmaUserhash,
  stmaPassword_Algorithms,
  stmaAlternate_Domain,
  stmaChannel_Number,
  stmaLifetime,
  stmaXOR_Peer_Address,
  stmaData,
  stmaXOR_Relayed_Address,
  stmaRequested_Address_Family,
  stmaEven_Port,
  stmaRequested_Transport,
  stmaDont_Fragment,
  stmaReservation_Token,
  stmaAdditional_Address_Family,
  stmaAddress_Error_Code,
  stmaICMP,
  stmaPriority,
  stmaUse_Candidate,
  stmaICE_Controlled,
  stmaICE_Controlling
};

inline constexpr int StunMessageAttributeCount = stmaICE_Controlling + 1;

// A set of attribute types.
class TvxrStunMessageAttributes {
 public:
  TvxrStunMessageAttributes() = default;
  TvxrStunMessageAttributes(std::initializer_list<TvxrStunMessageAttribute> members);

  void Include(TvxrStunMessageAttribute member);
  void Exclude(TvxrStunMessageAttribute member);
  bool Contains(TvxrStunMessageAttribute member) const;
  bool Empty() const { return Bits_ == 0; }
  void Clear() { Bits_ = 0; }

  friend bool operator==(const TvxrStunMessageAttributes&,
                         const TvxrStunMessageAttributes&) = default;

 private:
  uint64_t Bits_ = 0;
};

}  // namespace ferrowire
