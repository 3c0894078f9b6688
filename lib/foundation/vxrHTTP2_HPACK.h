#pragma once
// The HPACK header coder (RFC 7541): the static and dynamic header tables, the Huffman code,
// a resumable decoder driven by a small task list, and an encoder with a Huffman policy.
//
// Each framer owns one coder, and a connection has one framer per direction, so one coder only
// ever decodes (the peer's blocks) or only ever encodes (ours); it is used on one thread at a
// time. Names and values are octet strings: sizes count octets, octets are kept as they came,
// and text goes out as its UTF-8 bytes.
//
// Every decoding failure (a bad index, integer, Huffman code or padding, a refused size update,
// an empty name, a block that ends inside a field, a list past MaxHeaderListSize) raises
// TvxrHTTP2Exception with COMPRESSION_ERROR and GOAWAY: the decoder's table can no longer be
// trusted to match the peer's, so the connection has to end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/foundation/vxrHTTP2_Types.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char HPACKTreeNodeOccupied[] = "TreeNode alreay occupied";
inline constexpr char HPACKTableUpdateNotAllowed[] = "Table update is not allowed.";
inline constexpr char HPACKItemNotFound[] = "Table Header item not found.";
inline constexpr char HPACKTableSizeLimitExceeded[] = "Table size limit exceeded";
inline constexpr char HPACKInvalidTask[] = "invalid task";
inline constexpr char HPACKInvalidInteger[] = "Invalid Integer.";
inline constexpr char HPACKMaxStringLength[] = "Maximum string length exceeded";
inline constexpr char HPACKHuffmanEOS[] = "Encountered EOS in huffman code";
inline constexpr char HPACKPaddingExceeds[] = "Padding exceeds 7 bits";
inline constexpr char HPACKInvalidPadding[] = "Invalid padding";
inline constexpr char HPACKInvalidHuffmanCode[] = "Invalid huffman code";
inline constexpr char HPACKEmptyName[] = "HPACK: field name cannot be empty.";
inline constexpr char HPACKBlockEndsInsideField[] = "HPACK: header block ends inside a field.";
inline constexpr char HPACKHeaderListTooLarge[] = "HPACK: header list larger than %d octets.";
}  // namespace texts

enum TvxrHPackDecoderTaskType {
  hpttNone,
  hpttStartReadInt,
  hpttContReadInt,
  hpttStartReadString,
  hpttContReadString,
  hpttHandleFullyIndexed,
  hpttHandleNameIndexed,
  hpttHandleNoneIndexed,
  hpttHandleTableUpdate
};

// Where the string being read stands: not started, in its length, in its octets.
enum TvxrHPackState { hpstStartDecode, hpstDecodeLength, hpstDecodeData };

// When the encoder Huffman-codes a string: never, always, or only when that is shorter.
enum TvxrHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

inline constexpr int32_t HPACKDefaultTableSize = 4096;
inline constexpr int32_t HPACKMaxStringLengthDefault = 1048576;
// Default bound of one decoded block: the sum of its fields' sizes (name + value + 32 each).
inline constexpr int32_t HPACKDefaultMaxHeaderListSize = 1048576;
// Default bound of the table our encoder keeps for a peer that allows a larger one.
inline constexpr int32_t HPACKDefaultMaxEncodeTableSize = 65536;

// The size a field takes in a dynamic table.
inline int64_t HPACKEntrySize(size_t aNameLength, size_t aValueLength)
{
  return static_cast<int64_t>(aNameLength) + static_cast<int64_t>(aValueLength) + 32;
}

// One field handed to the encoder: views of its name and value, and whether it must never be
// indexed (by us or by any intermediary).
struct TvxrHTTP2_HeaderField {
  std::string_view Name;
  std::string_view Value;
  bool Sensitive = false;
};

class TvxrHTTP2_TableEntry {
 public:
  TvxrHTTP2_TableEntry() = default;
  TvxrHTTP2_TableEntry(std::string aName, std::string aValue, bool aSensitive = false)
      : Name(std::move(aName)), Sensitive(aSensitive), Value(std::move(aValue))
  {}

  int32_t NameLength() const { return static_cast<int32_t>(Name.size()); }
  int32_t ValueLength() const { return static_cast<int32_t>(Value.size()); }
  int64_t Size() const { return HPACKEntrySize(Name.size(), Value.size()); }

  // An entry of the static table: shared by every coder, never owned by a caller.
  bool LocalVar = false;
  std::string Name;
  bool Sensitive = false;
  std::string Value;
};

// The dynamic table. Position 0 is the newest entry (HPACK index 62).
class TvxrHTTP2_DynamicTable {
 public:
  TvxrHTTP2_DynamicTable();
  ~TvxrHTTP2_DynamicTable();
  TvxrHTTP2_DynamicTable(const TvxrHTTP2_DynamicTable&) = delete;
  TvxrHTTP2_DynamicTable& operator=(const TvxrHTTP2_DynamicTable&) = delete;

  // The entry at position Index; null past the end.
  const TvxrHTTP2_TableEntry* GetItem(int Index) const;
  int Count() const { return static_cast<int>(Count_); }

  // Evicts from the oldest end until the new entry fits, then inserts it as position 0. An entry
  // larger than the maximum empties the table and is not added; with a maximum of 0 nothing is
  // ever added. aName and aValue must not refer to an entry of this table.
  void AddItem(std::string_view aName, std::string_view aValue);
  // The same with the hashes (HPACKNameHash, HPACKValueHash) already computed.
  void AddItem(std::string_view aName, std::string_view aValue, uint32_t aNameHash,
               uint32_t aValueHash);
  // Removes the entry at aIndex; false when there is none.
  bool DeleteItem(int aIndex);

  int32_t GetMaxTableSize() const { return FMaxTableSize; }
  // A lower maximum evicts from the oldest end until the entries fit.
  void SetMaxTableSize(int32_t aValue);
  int32_t GetUsedSize() const { return FUsedSize; }
  // Counts every change of the entries or the maximum; it never goes back.
  uint64_t Changes() const { return Changes_; }

  // Position of the newest entry with the field's name and value (aIsFullMatch true), else of
  // the newest with its name (false), else -1. Exact, case-sensitive comparisons.
  int GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField, bool& aIsFullMatch) const;
  // The same with the name's hash (HPACKNameHash) and the value's (HPACKValueHash) already
  // computed.
  int GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField, uint32_t aNameHash,
                           uint32_t aValueHash, bool& aIsFullMatch) const;

 private:
  struct Key {
    uint32_t NameHash;
    uint32_t NameLength;
    uint32_t ValueHash;
    uint32_t ValueLength;
  };
  struct Index;
  size_t Slot(size_t aPosition) const { return (Start_ + aPosition) & (Ring_.size() - 1); }
  void EvictOldest();
  void Grow();
  // The position holding the sequence number, when it is still in the table.
  int PositionOf(uint64_t aSequence) const;
  int ScanBestMatchingIndex(const TvxrHTTP2_HeaderField& aField, uint32_t aNameHash,
                            uint32_t aValueHash, bool& aIsFullMatch) const;

  // A ring of entries, newest at Start_; Keys_ parallels it for quick scans.
  std::vector<std::unique_ptr<TvxrHTTP2_TableEntry>> Ring_;
  std::vector<Key> Keys_;
  size_t Start_ = 0;
  size_t Count_ = 0;
  std::vector<std::unique_ptr<TvxrHTTP2_TableEntry>> Spares_;  // evicted entries, reused
  // Entries are numbered as they come; the newest has NextSequence_ - 1.
  uint64_t NextSequence_ = 0;
  // Hash indexes of the entries by name and by name and value, made by the first look-up (a
  // decoder's table never has one) and dropped when an entry leaves from the middle.
  mutable std::unique_ptr<Index> Index_;
  int32_t FMaxTableSize = HPACKDefaultTableSize;
  int32_t FUsedSize = 0;
  uint64_t Changes_ = 0;
};

// The hashes the tables use to compare names and values quickly (a long value is sampled).
uint32_t HPACKNameHash(std::string_view aName);
uint32_t HPACKValueHash(std::string_view aValue);

// The static table (indexes 1 to 61) in front of the dynamic table (62 and above).
class TvxrHTTP2_HeaderTable {
 public:
  void AddItem(std::string_view aName, std::string_view aValue)
  {
    FDynamicTable.AddItem(aName, aValue);
  }
  void AddItem(std::string_view aName, std::string_view aValue, uint32_t aNameHash,
               uint32_t aValueHash)
  {
    FDynamicTable.AddItem(aName, aValue, aNameHash, aValueHash);
  }
  // 1 to 61: the static entry; 62 and above: the dynamic entry; null otherwise.
  const TvxrHTTP2_TableEntry* GetItem(int Index) const;
  // In this order: a static full match, a dynamic full match, a static name match, a dynamic
  // name match (dynamic positions + 62); -1 when nothing matches.
  int GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField, bool& aIsFullMatch) const;
  // The same, handing out the field's hashes for adding it afterwards.
  int GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField, bool& aIsFullMatch,
                           uint32_t& aNameHash, uint32_t& aValueHash) const;

  int DynamicTableLength() const { return FDynamicTable.Count(); }
  int32_t GetMaxDynamicTableSize() const { return FDynamicTable.GetMaxTableSize(); }
  void SetMaxDynamicTableSize(int32_t aValue) { FDynamicTable.SetMaxTableSize(aValue); }
  int32_t UsedDynamicTableSize() const { return FDynamicTable.GetUsedSize(); }
  TvxrHTTP2_DynamicTable& DynamicTable() { return FDynamicTable; }
  const TvxrHTTP2_DynamicTable& DynamicTable() const { return FDynamicTable; }

 private:
  TvxrHTTP2_DynamicTable FDynamicTable;
};

// The number of entries of the static table.
inline constexpr int HPACKStaticTableLength = 61;

// A node of the Huffman decoding tree: a symbol (0 to 256, 256 being EOS) at a leaf, -1 inside.
class TvxrHTTP2_Huffman_TreeNode {
 public:
  std::unique_ptr<TvxrHTTP2_Huffman_TreeNode> Child0;
  std::unique_ptr<TvxrHTTP2_Huffman_TreeNode> Child1;
  int32_t Value = -1;
};

// The decoding tree of the code, built on first use and shared (it never changes); the decoder
// walks a table made from it four bits at a time.
const TvxrHTTP2_Huffman_TreeNode& HPACKHuffmanTree();

struct TvxrHTTP2_DecoderTask {
  TvxrHPackDecoderTaskType _Type = hpttNone;
  // Before the task runs: the prefix width; after: the decoded integer or string length.
  int32_t IntData = 0;
  std::string StringData;
};

class TvxrHTTP2_HPACK {
 public:
  TvxrHTTP2_HPACK() = default;
  TvxrHTTP2_HPACK(const TvxrHTTP2_HPACK&) = delete;
  TvxrHTTP2_HPACK& operator=(const TvxrHTTP2_HPACK&) = delete;

  // Decodes the header block aBuffer[aOffset, aLength) (aLength is the end position) into
  // aHeaders, one line name "=" value per field. Size updates are accepted only before the
  // first field. Nothing past aLength (nor past the buffer) is read.
  void Decode(std::span<const uint8_t> aBuffer, size_t aOffset, size_t aLength,
              TvxrHTTP2DecodedHeaders& aHeaders);
  // Decodes from aOffset until one field is complete (DecoderDone) or the octets run out, in
  // which case the field stays pending and the next call goes on with it. Size updates met on
  // the way are applied. Returns the octets consumed.
  size_t Decode(std::span<const uint8_t> aBuffer, size_t aOffset);

  // Writes the fields at aOffset of aBuffer (which grows as needed; anything after aOffset is
  // replaced): first the pending size updates, then every field. Reports the octets written
  // and the number of fields.
  void Encode(TBytes& aBuffer, size_t aOffset, std::span<const TvxrHTTP2_HeaderField> aHeaders,
              size_t& UsedBytes, int& FieldCount);

  // The encoder's table maximum: changes it at once (evicting) and records the change to be
  // announced at the start of the next block. A negative value counts as 0.
  void SetDynamicTableSize(int32_t Value);
  int32_t GetDynamicTableSize() const { return FHeaderTable.GetMaxDynamicTableSize(); }
  int GetDynamicTableLength() const { return FHeaderTable.DynamicTableLength(); }
  int32_t GetDynamicTableUsedSize() const { return FHeaderTable.UsedDynamicTableSize(); }

  // Decoding: the largest table size a received size update may ask for. Encoding: the peer's
  // SETTINGS_HEADER_TABLE_SIZE; a table above it is lowered to it (and the change announced) at
  // the start of the next block, and the block writer never raises the table past it (nor past
  // MaxEncodeTableSize). A limit that went below the table and came back up before the next
  // block still took the peer's table down with it: that block first lowers the table to the
  // smallest such limit, then sets it back (within the limit now), announcing both. Values
  // above 2^31 - 1 count as 2^31 - 1.
  int32_t GetDynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(uint32_t aValue)
  {
    FDynamicTableSizeLimit = static_cast<int32_t>(std::min<uint32_t>(aValue, 2147483647u));
    if (FDynamicTableSizeLimit < FHeaderTable.GetMaxDynamicTableSize() &&
        (FSizeLimitLowest == -1 || FDynamicTableSizeLimit < FSizeLimitLowest)) {
      FSizeLimitLowest = FDynamicTableSizeLimit;
    }
  }

  // All that decides the octets Encode writes for a list of fields besides the fields: two
  // equal states write equal lists alike.
  struct EncoderState {
    uint64_t TableChanges = 0;
    int32_t SizeLimit = 0;
    int32_t SizeLimitLowest = -1;
    int32_t SizeUpdateMin = -1;
    int32_t SizeUpdateFinal = -1;
    TvxrHPackHuffmanStrategy Huffman = h2huIfSmaller;
    bool operator==(const EncoderState&) const = default;
  };
  EncoderState GetEncoderState() const
  {
    return {FHeaderTable.DynamicTable().Changes(),
            FDynamicTableSizeLimit,
            FSizeLimitLowest,
            FTableSizeUpdateMinValue,
            FTableSizeUpdateFinalValue,
            HuffmanStrategy};
  }

  TvxrHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }
  const TvxrHTTP2_HeaderTable& HeaderTable() const { return FHeaderTable; }
  // The last field decoded, and whether the last field-level Decode completed one.
  const TvxrHTTP2_TableEntry& DecoderHeaderField() const { return FDecoderHeaderField; }
  int64_t DecoderHeaderSize() const { return FDecoderHeaderSize; }
  bool DecoderDone() const { return FDecoderDone; }

  TvxrHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
  int32_t MaxStringLength = HPACKMaxStringLengthDefault;
  // Bound of one decoded block (the sum of its field sizes); past it the block is refused.
  int32_t MaxHeaderListSize = HPACKDefaultMaxHeaderListSize;
  // The largest table the block writer grows the encoder's table to, whatever the peer allows.
  int32_t MaxEncodeTableSize = HPACKDefaultMaxEncodeTableSize;

 protected:
  // Sets the tasks for the field whose first octet is at aOffset; 1 when that octet is consumed
  // by itself, else 0.
  size_t DoHandleStartOfPacket(std::span<const uint8_t> aBuffer, size_t aOffset);
  // Runs the current task; false when nothing more can be done now (octets exhausted or a field
  // complete).
  bool DoExecutePendingTask(std::span<const uint8_t> aBuffer, size_t& aOffset);

 private:
  void DoClearTasks();
  void DoSetTasks(TvxrHPackDecoderTaskType a, int32_t aPrefix, TvxrHPackDecoderTaskType b,
                  TvxrHPackDecoderTaskType c);
  void DoStartInt(int32_t aPrefix);
  bool DoDecodeInt(std::span<const uint8_t> aBuffer, size_t& aOffset);
  bool DoDecodeString(std::span<const uint8_t> aBuffer, size_t& aOffset,
                      TvxrHTTP2_DecoderTask& aTask);
  void DoFieldDone(bool aSensitive);
  void WriteInteger(TBytes& aBuffer, uint8_t aPattern, int aPrefix, uint64_t aValue) const;
  void WriteString(TBytes& aBuffer, std::string_view aText) const;

  // Integer decoding.
  uint64_t FDecodeIntResult = 0;
  int32_t FDecodeIntAcum = 0;
  bool FDecodeIntDone = false;
  int32_t FDecodeIntConsumed = 0;
  int32_t FDecodeIntPrefix = 0;
  // String decoding.
  int32_t FDecodeStrLength = 0;
  bool FDecodeStrDone = false;
  bool FDecodeStrHuffman = false;
  TvxrHPackState FDecodeStrState = hpstStartDecode;
  int32_t FDecodeStrOctetLength = 0;
  TBytes FDecodeStrBuffer;
  int32_t FDecodeStrMaxLength = HPACKMaxStringLengthDefault;
  // The decoder.
  bool FDecoderDone = false;
  bool FDecoderAllowTableSizeUpdates = true;
  int FDecoderCurTask = -1;
  TvxrHTTP2_TableEntry FDecoderHeaderField;
  int64_t FDecoderHeaderSize = 0;
  TvxrHTTP2_DecoderTask FDecoderTasks[3];
  bool FDecoderAddToTable = false;
  bool FDecoderSensitive = false;

  TvxrHTTP2_HeaderTable FHeaderTable;
  int32_t FDynamicTableSizeLimit = HPACKDefaultTableSize;
  // The lowest limit set since the last block was encoded, when it was below the table's
  // maximum (-1: none).
  int32_t FSizeLimitLowest = -1;
  int32_t FTableSizeUpdateMinValue = -1;
  int32_t FTableSizeUpdateFinalValue = -1;
};

}  // namespace ferrowire
