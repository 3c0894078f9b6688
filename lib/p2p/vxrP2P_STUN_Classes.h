#pragma once
// STUN, TURN and ICE messages as objects and back: the 20-byte header, one object per attribute
// with its value layout, the message with its writing rules (length, MESSAGE-INTEGRITY,
// MESSAGE-INTEGRITY-SHA256, FINGERPRINT) and reading rules (which attributes a received message
// keeps, fingerprint and integrity validation), and the STUN option class. The codec does no I/O
// and keeps no state between messages; a message object belongs to one thread at a time.
//
// Reading treats every byte as outside input: nothing is read beyond the received bytes, an
// attribute whose header or value runs past them fails the read, and a value shorter than its
// layout leaves the fields it cannot fill at their defaults (an address stays empty).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/foundation/vxrWebSocket_Types.h"
#include "lib/p2p/vxrP2P_STUN_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Types.h"
#include "platform/rtl/Exceptions.h"

// Whether the build checks addresses (the attribute lists then mark their unused memory).
#if defined(__SANITIZE_ADDRESS__)
#define FERROWIRE_STUN_ADDRESS_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROWIRE_STUN_ADDRESS_CHECKS 1
#endif
#endif
#ifndef FERROWIRE_STUN_ADDRESS_CHECKS
#define FERROWIRE_STUN_ADDRESS_CHECKS 0
#endif

namespace ferrowire {

namespace texts {
inline constexpr char InvalidHeaderFormat[] = "Invalid Header Format";
inline constexpr char UnknownCredentialsKey[] = "Unknown Credentials Key";
inline constexpr char InvalidAttributeFormat[] = "Invalid Attribute: %s Format";
inline constexpr char AbstractError[] = "Abstract Error";
// The reasons of the STUN error responses (GetErrorCodeAndReason).
inline constexpr char STUNInvalidRequest[] = "Invalid Request";
inline constexpr char STUNUnauthorized[] = "Unauthorized";
inline constexpr char STUNUnknownAttribute[] = "Unknown Attribute";
inline constexpr char STUNStaleNonce[] = "Stale Nonce";
inline constexpr char STUNTryAlternate[] = "Try Alternate";
inline constexpr char STUNForbidden[] = "Forbidden";
inline constexpr char STUNAllocationMismatch[] = "Allocation Mismatch";
inline constexpr char STUNAddressFamilyNotSupported[] = "Address Family not Supported";
inline constexpr char STUNWrongCredentials[] = "Wrong Credentials";
inline constexpr char STUNUnsupportedTransportProtocol[] = "Unsupported Transport Protocol";
inline constexpr char STUNPeerAddressFamilyMismatch[] = "Peer Address Family Mismatch";
inline constexpr char STUNAllocationQuotaReached[] = "Allocation Quota Reached";
inline constexpr char STUNInsufficientCapacity[] = "Insufficient Capacity";
inline constexpr char STUNRoleConflict[] = "Role Conflict";
}  // namespace texts

inline constexpr uint32_t STUNMagicCookie = 0x2112A442;
inline constexpr uint32_t STUNFingerprintXOR = 0x5354554E;
inline constexpr size_t STUNHeaderSize = 20;

// ---------------------------------------------------------------------------------------------
// Attributes

// The message codec's own access to attributes and lists (defined with the codec).
struct STUNCodec;

// One attribute: type-length-value framing around a value whose layout each class defines.
class TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute() = default;
  virtual ~TvxrSTUN_Attribute() = default;
  TvxrSTUN_Attribute(const TvxrSTUN_Attribute&) = delete;
  TvxrSTUN_Attribute& operator=(const TvxrSTUN_Attribute&) = delete;

  // Attributes come and go with every message: the memory of a freed one is kept by the
  // freeing thread (a few dozen blocks per size) for the next one it makes.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  std::string Address;
  uint16_t Family = 0;
  uint16_t Port = 0;
  TvxrStunMessageAttribute AttributeType = stmaMapped_None;
  uint16_t AttributeLength = 0;  // as read
  size_t Offset = 0;             // the read position while reading

  // Reads the attribute at aOffset of the message bytes Value and returns in aOffset the start
  // of the next one (the value's start plus AttributeLength rounded up to a multiple of 4). An
  // attribute whose 4-byte header or value does not fit in Value raises
  // "Invalid Attribute: <name> Format".
  virtual void Read(const TvxrBytes& Value, size_t& aOffset);
  // The wire bytes: code, unpadded value length, value, zero fill to a multiple of 4. A value
  // longer than 65535 bytes raises "Invalid Attribute: <name> Format".
  TvxrBytes Write() const;
  // Appends the wire bytes to out (what Write returns).
  virtual void WriteTo(TvxrBytes& out) const;
  // The value length rounded up to a multiple of 4.
  virtual size_t GetPaddedLength() const;

 protected:
  // Appends the value bytes. The base raises "Abstract Error".
  virtual void DoWriteValue(TvxrBytes& out) const;
  // Reads the value from Value at Offset, advancing Offset. The base raises "Abstract Error".
  virtual void DoReadValue(const TvxrBytes& Value);

  // Value-bounded reads for DoReadValue: each takes its bytes only when the rest of the value
  // holds all of them, advancing Offset, and returns false otherwise.
  size_t ValueRemaining() const { return ValueEnd_ > Offset ? ValueEnd_ - Offset : 0; }
  bool ReadValueByte(const TvxrBytes& Value, uint8_t& out);
  bool ReadValueUInt16(const TvxrBytes& Value, uint16_t& out);
  bool ReadValueUInt32(const TvxrBytes& Value, uint32_t& out);
  bool ReadValueBytes(const TvxrBytes& Value, size_t count, TvxrBytes& out);
  // The rest of the value, as bytes or decoded as UTF-8.
  TvxrBytes ReadValueRest(const TvxrBytes& Value);
  std::string ReadValueText(const TvxrBytes& Value);
  // The same into out: ASCII is taken as it stands, other text is checked once.
  void ReadValueText(const TvxrBytes& Value, std::string& out);

 private:
  friend struct STUNCodec;
  size_t ValueEnd_ = 0;
};

using TvxrSTUN_AttributeClass = std::unique_ptr<TvxrSTUN_Attribute> (*)();

// A code outside the table; its value is passed over.
class TvxrSTUN_Attribute_None : public TvxrSTUN_Attribute {
 protected:
  void DoReadValue(const TvxrBytes& Value) override;
};

// Address layout: 16-bit family (1 IPv4, 2 IPv6), 16-bit port, 4 or 16 address bytes. Reading
// gives dotted decimal or eight lower-case hexadecimal groups without compression.
class TvxrSTUN_Attribute_MAPPED_ADDRESS : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_MAPPED_ADDRESS() { AttributeType = stmaMapped_Address; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// XOR layout (RFC 5389 section 15.2): the port XOR 0x2112, an IPv4 address XOR the magic
// cookie, an IPv6 address XOR the cookie and the transaction id. Writing uses TransactionId
// (the builder sets it to the message's); reading uses the id of the message being read.
class TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS() { AttributeType = stmaXOR_Mapped_Address; }
  TvxrBytes TransactionId;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_USERNAME : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_USERNAME() { AttributeType = stmaUsername; }
  std::string Username;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// HMAC-SHA1 of the message (20 bytes). Key is the key it was made with when written.
class TvxrSTUN_Attribute_MESSAGE_INTEGRITY : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_MESSAGE_INTEGRITY() { AttributeType = stmaMesssage_Integrity; }
  TvxrBytes Key;
  TvxrBytes PayLoad = TvxrBytes(20, 0);

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_FINGERPRINT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_FINGERPRINT() { AttributeType = stmaFingerprint; }
  uint32_t Fingerprint = 0;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// Error layout: 2 zero bytes, the class (hundreds) in the low 3 bits of a byte, the number
// (0-99) in a byte, then the UTF-8 reason.
class TvxrSTUN_Attribute_ERROR_CODE : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_ERROR_CODE() { AttributeType = stmaError_Code; }
  uint16_t Code = 0;
  std::string Reason;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_REALM : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_REALM() { AttributeType = stmaRealm; }
  std::string Realm;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_NONCE : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_NONCE() { AttributeType = stmaNonce; }
  std::string Nonce;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// 16-bit codes; reading maps each code (codes outside the table become stmaMapped_None),
// writing emits the members in ordinal order.
class TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES() { AttributeType = stmaUnknown_Attributes; }
  TvxrStunMessageAttributes UnknownAttributes;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_SOFTWARE : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_SOFTWARE() { AttributeType = stmaSoftware; }
  std::string Software;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_ALTERNATE_SERVER : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_ALTERNATE_SERVER() { AttributeType = stmaAlternate_Server; }
};

// The value of these four is not interpreted; they are written empty.
class TvxrSTUN_Attribute_CHANGE_REQUEST : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_CHANGE_REQUEST() { AttributeType = stmaChange_Request; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_RESPONSE_PORT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_RESPONSE_PORT() { AttributeType = stmaResponse_Port; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_PADDING : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_PADDING() { AttributeType = stmaPadding; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_CACHE_TIMEOUT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_CACHE_TIMEOUT() { AttributeType = stmaCache_Timeout; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_RESPONSE_ORIGIN : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_RESPONSE_ORIGIN() { AttributeType = stmaResponse_Origin; }
};

class TvxrSTUN_Attribute_OTHER_ADDRESS : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_OTHER_ADDRESS() { AttributeType = stmaOther_Address; }
};

class TvxrSTUN_Attribute_SOURCE_ADDRESS : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_SOURCE_ADDRESS() { AttributeType = stmaSource_Address; }
};

class TvxrSTUN_Attribute_CHANGED_ADDRESS : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_CHANGED_ADDRESS() { AttributeType = stmaChanged_Address; }
};

// HMAC-SHA256 of the message (32 bytes).
class TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256() { AttributeType = stmaMesssage_Integrity_SHA256; }
  TvxrBytes Key;
  TvxrBytes PayLoad = TvxrBytes(32, 0);

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// No value reader or writer: reading or writing one raises "Abstract Error".
class TvxrSTUN_Attribute_PASSWORD_ALGORITHM : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_PASSWORD_ALGORITHM() { AttributeType = stmaPassword_Algorithm; }
};

class TvxrSTUN_Attribute_USERHASH : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_USERHASH() { AttributeType = stmaUserhash; }
};

// Read and written with the address layout.
class TvxrSTUN_Attribute_PASSWORD_ALGORITHMS : public TvxrSTUN_Attribute_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_PASSWORD_ALGORITHMS() { AttributeType = stmaPassword_Algorithms; }
};

class TvxrSTUN_Attribute_ALTERNATE_DOMAIN : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_ALTERNATE_DOMAIN() { AttributeType = stmaAlternate_Domain; }
  std::string Domain;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// 16-bit channel, then 2 zero bytes.
class TvxrSTUN_Attribute_CHANNEL_NUMBER : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_CHANNEL_NUMBER() { AttributeType = stmaChannel_Number; }
  uint16_t Channel = 0;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// Seconds, 32-bit.
class TvxrSTUN_Attribute_LIFETIME : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_LIFETIME() { AttributeType = stmaLifetime; }
  uint32_t Lifetime = 0;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_XOR_PEER_ADDRESS : public TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_XOR_PEER_ADDRESS() { AttributeType = stmaXOR_Peer_Address; }
};

class TvxrSTUN_Attribute_DATA : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_DATA() { AttributeType = stmaData; }
  TvxrBytes Data;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS : public TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS {
 public:
  TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS() { AttributeType = stmaXOR_Relayed_Address; }
};

// One family byte (1 IPv4, 2 IPv6), then 3 zero bytes.
class TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY() { AttributeType = stmaRequested_Address_Family; }
  uint8_t Family = 1;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// One byte whose bit 0x80 (the R bit) asks for the next port too.
class TvxrSTUN_Attribute_EVEN_PORT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_EVEN_PORT() { AttributeType = stmaEven_Port; }
  bool Even = false;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// One protocol byte (17 = UDP), then 3 zero bytes.
class TvxrSTUN_Attribute_REQUESTED_TRANSPORT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_REQUESTED_TRANSPORT() { AttributeType = stmaRequested_Transport; }
  uint8_t Protocol = 17;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// Empty; it is only read (writing one raises "Abstract Error").
class TvxrSTUN_Attribute_DONT_FRAGMENT : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_DONT_FRAGMENT() { AttributeType = stmaDont_Fragment; }

 protected:
  void DoReadValue(const TvxrBytes& Value) override;
};

// 8 raw bytes.
class TvxrSTUN_Attribute_RESERVATION_TOKEN : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_RESERVATION_TOKEN() { AttributeType = stmaReservation_Token; }
  TvxrBytes Token = TvxrBytes(8, 0);

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY
    : public TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY {
 public:
  TvxrSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY() { AttributeType = stmaAdditional_Address_Family; }
};

// Family byte, zero byte, then the error layout from its class byte.
class TvxrSTUN_Attribute_ADDRESS_ERROR_CODE : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_ADDRESS_ERROR_CODE() { AttributeType = stmaAddress_Error_Code; }
  uint16_t Code = 0;
  uint8_t Family = 1;
  std::string Reason;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// 2 zero bytes, type byte, code byte, 32-bit error data. Non-zero first bytes raise
// "Invalid Attribute: ICMP Format".
class TvxrSTUN_Attribute_ICMP : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_ICMP() { AttributeType = stmaICMP; }
  uint32_t ErrorData = 0;
  uint16_t ICMPCode = 0;
  uint8_t ICMPType = 0;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_PRIORITY : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_PRIORITY() { AttributeType = stmaPriority; }
  uint32_t Priority = 0;

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_USE_CANDIDATE : public TvxrSTUN_Attribute {
 public:
  TvxrSTUN_Attribute_USE_CANDIDATE() { AttributeType = stmaUse_Candidate; }

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

// 8 raw tie-breaker bytes.
class TvxrSTUN_Attribute_ICE_CONTROL_BASE : public TvxrSTUN_Attribute {
 public:
  TvxrTieBreaker TieBreaker = TvxrTieBreaker(8, 0);

 protected:
  void DoWriteValue(TvxrBytes& out) const override;
  void DoReadValue(const TvxrBytes& Value) override;
};

class TvxrSTUN_Attribute_ICE_CONTROLLED : public TvxrSTUN_Attribute_ICE_CONTROL_BASE {
 public:
  TvxrSTUN_Attribute_ICE_CONTROLLED() { AttributeType = stmaICE_Controlled; }
};

class TvxrSTUN_Attribute_ICE_CONTROLLING : public TvxrSTUN_Attribute_ICE_CONTROL_BASE {
 public:
  TvxrSTUN_Attribute_ICE_CONTROLLING() { AttributeType = stmaICE_Controlling; }
};

// The type of a wire code (codes outside the table give stmaMapped_None), the code of a type
// (stmaMapped_None gives 0x0000) and the class that reads and writes a type
// (TvxrSTUN_Attribute_None for stmaMapped_None).
TvxrStunMessageAttribute AttributeTypeFromCode(uint16_t code);
uint16_t AttributeTypeToCode(TvxrStunMessageAttribute type);
TvxrSTUN_AttributeClass AttributeClassOf(TvxrStunMessageAttribute type);

// The error response of the table by index (0: 400 "Invalid Request" ... 13: 487
// "Role Conflict"); any other index leaves code and reason untouched.
void GetErrorCodeAndReason(int index, uint16_t& code, std::string& reason);

// ---------------------------------------------------------------------------------------------
// Messages

// The 20 header bytes: type (class and method packed), length, magic cookie, transaction id.
class TvxrSTUN_Header {
 public:
  uint32_t MagicCookie = 0;
  TvxrStunMessageClass MessageType_Class = stmcRequest;
  uint16_t MessageLength = 0;  // attribute bytes after the header
  uint16_t MessageType = 0;    // the raw type as read; writing packs class and method instead
  TvxrStunMessageMethod MessageType_Method = stmmUnknown;
  TvxrTransactionId TransactionId = TvxrTransactionId(12, 0);

  // The transaction-id bytes up to the first zero byte, one character per byte: the key of
  // pending requests and retransmissions.
  std::string TransactionIdString() const;

  // Fewer than 20 bytes raise "Invalid Header Format"; the cookie is stored unchecked.
  void Read(const TvxrBytes& aBytes);
  // Methods from 128 up lose their high bits; the transaction id is written as 12 bytes.
  TvxrBytes Write() const;
  void WriteTo(TvxrBytes& out) const;
};

// The attributes of one message in wire order; owns them. The first few item slots are held in
// the list itself, and so is the memory of the attributes that Add<T>() creates while it lasts
// (about a dozen usual ones), so a usual message allocates nothing on the heap for them.
class TvxrSTUN_AttributeList {
 public:
  // One attribute of the list, owned by the list.
  class Item {
   public:
    Item() = default;
    explicit Item(TvxrSTUN_Attribute* attribute) : Attribute_(attribute) {}
    TvxrSTUN_Attribute* get() const { return Attribute_; }
    TvxrSTUN_Attribute* operator->() const { return Attribute_; }
    TvxrSTUN_Attribute& operator*() const { return *Attribute_; }
    explicit operator bool() const { return Attribute_ != nullptr; }

   private:
    TvxrSTUN_Attribute* Attribute_;  // set for the list's first Count() items only
  };

  TvxrSTUN_AttributeList()
  {
#if FERROWIRE_STUN_ADDRESS_CHECKS
    Poison(Store_, StoreSize);
#endif
  }
  ~TvxrSTUN_AttributeList()
  {
    if (Count_ != 0) Clear();
#if FERROWIRE_STUN_ADDRESS_CHECKS
    Unpoison(Store_, StoreSize);
#endif
  }
  TvxrSTUN_AttributeList(const TvxrSTUN_AttributeList&) = delete;
  TvxrSTUN_AttributeList& operator=(const TvxrSTUN_AttributeList&) = delete;

  // Appends an attribute made elsewhere and takes it over.
  template <class T>
  T* Add(std::unique_ptr<T> attribute)
  {
    Reserve();
    T* raw = attribute.release();
    Append(raw);
    return raw;
  }
  // Creates an attribute of class T and appends it.
  template <class T>
  T* Add()
  {
    static_assert(alignof(T) <= StoreAlign);
    constexpr size_t size = (sizeof(T) + StoreAlign - 1) & ~(StoreAlign - 1);
    // The usual case: an inline slot and room in the list's memory.
    const size_t used = StoreUsed_;
    if (Count_ < InlineCount && StoreSize - used >= size) [[likely]] {
      void* at = Store_ + used;
      Unpoison(at, size);
      T* attribute = ::new (at) T();  // reserves nothing before it is made, so nothing to undo
      StoreUsed_ = used + size;
      Inline_[Count_++] = Item(attribute);
      return attribute;
    }
    Reserve();
    void* at = TakeStore(size);
    if (!at) return Add(std::make_unique<T>());
    T* attribute;
    try {
      attribute = ::new (at) T();
    } catch (...) {
      GiveBackStore(static_cast<size_t>(static_cast<unsigned char*>(at) - Store_));
      throw;
    }
    Append(attribute);
    return attribute;
  }

  size_t Count() const
  {
    return Count_;
  }
  // The attribute at index; an index past the end raises std::out_of_range.
  TvxrSTUN_Attribute* operator[](size_t index) const;
  const Item* begin() const
  {
    return Items_;
  }
  const Item* end() const
  {
    return begin() + Count_;
  }
  void Clear();

  // The first attribute of the type, or null.
  TvxrSTUN_Attribute* GetAttribute(TvxrStunMessageAttribute aType) const
  {
    for (const Item& a : *this) {
      if (a->AttributeType == aType) return a.get();
    }
    return nullptr;
  }
  // The same, as its class (null when absent or of another class).
  template <class T>
  T* GetAttribute(TvxrStunMessageAttribute aType) const;

  // Every attribute's wire bytes in list order.
  TvxrBytes Write() const;
  void WriteTo(TvxrBytes& out) const;

 private:
  friend struct STUNCodec;
  static constexpr size_t InlineCount = 8;
  static constexpr size_t StoreSize = 1024;
  static constexpr size_t StoreAlign = 16;

  // Room for one more item (in Spilled_ when the inline slots are full), then the item appended
  // into it (which cannot fail).
  void Reserve()
  {
    if (Count_ >= InlineCount) Spill();
  }
  void Spill();
  [[gnu::always_inline]] void Append(TvxrSTUN_Attribute* attribute)
  {
    if (Count_ < InlineCount) {
      Inline_[Count_++] = Item(attribute);
    } else {
      AppendSpilled(attribute);
    }
  }
  void AppendSpilled(TvxrSTUN_Attribute* attribute);
  // size bytes of the list's memory (null when they do not fit), and the memory from offset on
  // given back.
  void* TakeStore(size_t size)
  {
    if (StoreSize - StoreUsed_ < size) return nullptr;
    void* at = Store_ + StoreUsed_;
    StoreUsed_ += size;
    Unpoison(at, size);
    return at;
  }
  void GiveBackStore(size_t offset);
  // Marks memory of the store usable or not for the address checker (nothing without it).
#if FERROWIRE_STUN_ADDRESS_CHECKS
  static void Poison(void* at, size_t size);
  static void Unpoison(void* at, size_t size);
#else
  static void Unpoison(void*, size_t) {}
#endif
  bool InStore(const TvxrSTUN_Attribute* attribute) const;
  // Frees the last attribute.
  void RemoveLast();

  Item Inline_[InlineCount];
  std::vector<Item> Spilled_;  // every item while there are more than InlineCount
  Item* Items_ = Inline_;      // Inline_ or Spilled_'s array, whichever holds the items
  size_t Count_ = 0;
  size_t StoreUsed_ = 0;
  alignas(StoreAlign) unsigned char Store_[StoreSize];
};

// The class of each attribute type, by ordinal (what AttributeClassOf makes).
using TvxrSTUN_AttributeClasses = std::tuple<
    TvxrSTUN_Attribute_None, TvxrSTUN_Attribute_MAPPED_ADDRESS,
    TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS, TvxrSTUN_Attribute_USERNAME,
    TvxrSTUN_Attribute_MESSAGE_INTEGRITY, TvxrSTUN_Attribute_FINGERPRINT,
    TvxrSTUN_Attribute_ERROR_CODE, TvxrSTUN_Attribute_REALM, TvxrSTUN_Attribute_NONCE,
    TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES, TvxrSTUN_Attribute_SOFTWARE,
    TvxrSTUN_Attribute_ALTERNATE_SERVER, TvxrSTUN_Attribute_CHANGE_REQUEST,
    TvxrSTUN_Attribute_RESPONSE_PORT, TvxrSTUN_Attribute_PADDING, TvxrSTUN_Attribute_CACHE_TIMEOUT,
    TvxrSTUN_Attribute_RESPONSE_ORIGIN, TvxrSTUN_Attribute_OTHER_ADDRESS,
    TvxrSTUN_Attribute_SOURCE_ADDRESS, TvxrSTUN_Attribute_CHANGED_ADDRESS,
    TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256, TvxrSTUN_Attribute_PASSWORD_ALGORITHM,
    TvxrSTUN_Attribute_USERHASH, TvxrSTUN_Attribute_PASSWORD_ALGORITHMS,
    TvxrSTUN_Attribute_ALTERNATE_DOMAIN, TvxrSTUN_Attribute_CHANNEL_NUMBER,
    TvxrSTUN_Attribute_LIFETIME, TvxrSTUN_Attribute_XOR_PEER_ADDRESS, TvxrSTUN_Attribute_DATA,
    TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS, TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY,
    TvxrSTUN_Attribute_EVEN_PORT, TvxrSTUN_Attribute_REQUESTED_TRANSPORT,
    TvxrSTUN_Attribute_DONT_FRAGMENT, TvxrSTUN_Attribute_RESERVATION_TOKEN,
    TvxrSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY, TvxrSTUN_Attribute_ADDRESS_ERROR_CODE,
    TvxrSTUN_Attribute_ICMP, TvxrSTUN_Attribute_PRIORITY, TvxrSTUN_Attribute_USE_CANDIDATE,
    TvxrSTUN_Attribute_ICE_CONTROLLED, TvxrSTUN_Attribute_ICE_CONTROLLING>;
static_assert(std::tuple_size_v<TvxrSTUN_AttributeClasses> == StunMessageAttributeCount);

// True when attribute is of exactly the class of type (not of a class derived from it).
bool IsExactlyClassOf(const TvxrSTUN_Attribute& attribute, TvxrStunMessageAttribute type);

namespace stun_detail {
// Bit t set when the class of type t is T or derives from T; 0 for a class outside the table.
template <class T, size_t... I>
constexpr uint64_t ClassMask(std::index_sequence<I...>)
{
  return ((std::is_base_of_v<T, std::tuple_element_t<I, TvxrSTUN_AttributeClasses>>
               ? uint64_t{1} << I
               : 0) |
          ...);
}
template <class T>
inline constexpr uint64_t kClassMask =
    ClassMask<T>(std::make_index_sequence<StunMessageAttributeCount>());
}  // namespace stun_detail

template <class T>
T* TvxrSTUN_AttributeList::GetAttribute(TvxrStunMessageAttribute aType) const
{
  TvxrSTUN_Attribute* attribute = GetAttribute(aType);
  if (!attribute) return nullptr;
  if (&typeid(*attribute) == &typeid(T)) return static_cast<T*>(attribute);
  // An attribute of exactly its type's class is a T when that class is T or derives from it;
  // any other is asked at run time.
  constexpr uint64_t mask = stun_detail::kClassMask<T>;
  if constexpr (mask != 0) {
    if (IsExactlyClassOf(*attribute, aType)) {
      return (mask >> aType) & 1 ? static_cast<T*>(attribute) : nullptr;
    }
  }
  return dynamic_cast<T*>(attribute);
}

class TvxrSTUN_Message;

// The integrity events. Sender is the object that raises the event (the message itself when
// the message raises it).
using TvxrSTUNRequestMessageIntegrityKeyEvent = std::function<void(
    void* Sender, const std::string& aTransactionId, TvxrBytes& MessageIntegrityKey)>;
using TvxrSTUNRequestMessageIntegrityPasswordEvent = std::function<void(
    void* Sender, const std::string& aUsername, const std::string& aRealm, std::string& Password)>;
using TvxrICEValidateMessageIntegrityEvent =
    std::function<void(void* Sender, const std::string& aUsername, std::string& Password)>;
using TvxrICERequestMessageIntegrityPasswordEvent =
    std::function<void(void* Sender, TvxrSTUN_Message* aMessage, std::string& Password)>;

// One STUN message: built and written, or created and read, once.
//
// Fingerprint, MessageIntegrity and MessageIntegritySHA256 hold the outcome of reading and, on a
// message being built, ask for the attributes when writing: stfsFingerprintValid asks for a
// FINGERPRINT (with MESSAGE-INTEGRITY when Credentials is short- or long-term, and then
// MESSAGE-INTEGRITY-SHA256 when that state is stisMessageIntegrityValid);
// stisMessageIntegrityValid in MessageIntegrity without a FINGERPRINT asks for a
// MESSAGE-INTEGRITY alone.
class TvxrSTUN_Message {
 public:
  TvxrSTUN_Message() = default;
  virtual ~TvxrSTUN_Message() = default;
  TvxrSTUN_Message(const TvxrSTUN_Message&) = delete;
  TvxrSTUN_Message& operator=(const TvxrSTUN_Message&) = delete;

  TvxrSTUN_AttributeList Attributes;
  TvxrStunFingerprintState Fingerprint = stfsNone;
  TvxrStunCredentials Credentials = stauNone;
  TvxrSTUN_Header Header;
  TvxrStunMessageIntegrityState MessageIntegrity = stisNone;
  TvxrStunMessageIntegrityState MessageIntegritySHA256 = stisNone;
  TvxrStunMessageType MessageType = stmtUnknown;
  std::string Nonce;
  std::string Password;
  std::string Realm;
  std::string Username;

  TvxrSTUNRequestMessageIntegrityKeyEvent OnRequestMessageIntegrityKey;
  TvxrSTUNRequestMessageIntegrityPasswordEvent OnRequestMessageIntegrityPassword;
  TvxrICEValidateMessageIntegrityEvent OnICEValidateMessageIntegrity;
  TvxrICERequestMessageIntegrityPasswordEvent OnICERequestMessageIntegrityPassword;

  // The message as bytes, with its length, integrity and fingerprint. Appends attributes and
  // sets the header length, so a message is written once. A signature asked for without a
  // password raises "Unknown Credentials Key".
  TvxrBytes Write();

  // Fills the message from received bytes and sets its validation states; assign the integrity
  // events first. Fewer than 20 bytes raise "Invalid Header Format"; attribute errors raise.
  // Integrity and fingerprint failures raise nothing: they are states.
  void Read(const TvxrBytes& Bytes);

 protected:
  // The header bytes followed by the attribute list's bytes, as they stand.
  virtual TvxrBytes DoWrite();

  // MessageLength := the attribute bytes written (every attribute's 4 + padded value length),
  // plus extra, set in the header bytes too. Past 65535 it raises "Invalid Header Format".
  void SetLength(TvxrBytes& bytes, size_t extra);
  // Appends [USERNAME, REALM, NONCE,] MESSAGE-INTEGRITY [, MESSAGE-INTEGRITY-SHA256] and
  // returns the message's bytes with them.
  TvxrBytes AddMessageIntegrity();

 private:
  // DoWrite's bytes sized before they are written, with room bytes more reserved.
  TvxrBytes DoWriteSized(size_t room);
  TvxrBytes IntegrityKey();
  TvxrBytes Sign(const TvxrBytes& key);
  // Appends the wire bytes of attribute (the last one of the list) to bytes.
  static void AppendWritten(const TvxrSTUN_Attribute& attribute, TvxrBytes& bytes);
  void ValidateFingerprint(const TvxrSTUN_Attribute_FINGERPRINT& attribute, size_t start,
                           const TvxrBytes& bytes);
  void ValidateMessageIntegrity(const TvxrSTUN_Attribute& attribute, size_t start,
                                const TvxrBytes& bytes, bool iceMode);
  std::string ShortTermPassword();
};

// ---------------------------------------------------------------------------------------------
// Results the STUN client hands to its events (made for one event, freed after it)

// A Binding success: the reflexive address the server saw (Remote) and the local side of the
// socket the response came in on.
class TvxrSTUN_ResponseBinding {
 public:
  TwsIPVersion IPVersion = ipV4;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string RemoteIP;
  uint16_t RemotePort = 0;
};

// An error response: the ERROR-CODE's code and reason (0 and empty without one).
class TvxrSTUN_ResponseError {
 public:
  uint16_t Code = 0;
  std::string Reason;
};

// ---------------------------------------------------------------------------------------------
// Options

// The STUN settings shared by the STUN and TURN clients' options.
class TvxrSTUN_Options {
 public:
  virtual ~TvxrSTUN_Options() = default;
  virtual void Assign(const TvxrSTUN_Options& source);

  bool Fingerprint = false;
  bool Software = true;
};

}  // namespace ferrowire
