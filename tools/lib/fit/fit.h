// The Firmware Interface Table: the list at the top of an Intel platform's BIOS region that the
// CPU reads before the firmware's first instruction runs (its microcode updates, the startup ACM,
// Boot Guard's manifests). The table and its entries are laid out from Intel's public FIT BIOS
// Specification, the microcode update header from Intel's Software Developer's Manual (volume 3,
// the microcode update facilities), the ACM header from Intel's TXT Software Development Guide
// (the authenticated code module format). Pure functions of bytes: where the BIOS region lies in
// the image is given, and the image's tree only as byte ranges with names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boot_guard.h"

namespace fit {

inline constexpr uint64_t FourGiB = uint64_t{1} << 32;
// Where the CPU finds the FIT's address: a 64-bit pointer 0x40 bytes below 4 GiB.
inline constexpr uint64_t PointerAddress = FourGiB - 0x40;
inline constexpr char HeaderSignature[8] = {'_', 'F', 'I', 'T', '_', ' ', ' ', ' '};

// One entry of the table; the first is the header, whose Address holds the signature and whose
// Size is the number of entries, itself included.
struct FitEntry {
  uint64_t Address;
  uint8_t Size[3];  // in 16-byte units, where the type has a size here at all
  uint8_t Reserved;
  uint16_t Version;
  uint8_t TypeAndChecksumValid;  // type in bits 6:0, C_V in bit 7
  uint8_t Checksum;
};
static_assert(sizeof(FitEntry) == 16);
static_assert(offsetof(FitEntry, Size) == 8);
static_assert(offsetof(FitEntry, Version) == 12);
static_assert(offsetof(FitEntry, TypeAndChecksumValid) == 14);
static_assert(offsetof(FitEntry, Checksum) == 15);
inline constexpr uint8_t FitTypeMask = 0x7F;
inline constexpr uint8_t FitChecksumValid = 0x80;  // in the header: the table's bytes sum to 0

inline constexpr uint8_t FitTypeHeader = 0x00;
inline constexpr uint8_t FitTypeMicrocode = 0x01;
inline constexpr uint8_t FitTypeStartupAcm = 0x02;
inline constexpr uint8_t FitTypeDiagnosticAcm = 0x03;
inline constexpr uint8_t FitTypeBiosStartupModule = 0x07;
inline constexpr uint8_t FitTypeTpmPolicy = 0x08;
inline constexpr uint8_t FitTypeBiosPolicy = 0x09;
inline constexpr uint8_t FitTypeTxtPolicy = 0x0A;
inline constexpr uint8_t FitTypeKeyManifest = 0x0B;
inline constexpr uint8_t FitTypeBootPolicyManifest = 0x0C;
inline constexpr uint8_t FitTypeCseSecureBoot = 0x10;
inline constexpr uint8_t FitTypeSkip = 0x7F;

// "microcode", "startup ACM", "boot policy manifest", "OEM 0x31", "reserved 0x05".
std::string FitTypeName(uint8_t Type);

// The header of a microcode update.
struct MicrocodeHeader {
  uint32_t HeaderVersion;  // 1
  uint32_t UpdateRevision;
  uint32_t Date;  // mmddyyyy in BCD
  uint32_t ProcessorSignature;
  uint32_t Checksum;
  uint32_t LoaderRevision;  // 1
  uint32_t ProcessorFlags;
  uint32_t DataSize;   // 0: 2000 bytes
  uint32_t TotalSize;  // 0: 2048 bytes; else header, data and extended signature table
  uint32_t Reserved[3];
};
static_assert(sizeof(MicrocodeHeader) == 48);
static_assert(offsetof(MicrocodeHeader, DataSize) == 28);
static_assert(offsetof(MicrocodeHeader, TotalSize) == 32);

struct Microcode {
  uint32_t Revision = 0;
  uint32_t ProcessorSignature = 0;
  uint64_t Size = 0;  // the whole update
};
// Refuses a header that is not version 1 for loader revision 1, or whose sizes disagree or run
// past Bytes.
std::optional<Microcode> ReadMicrocode(std::span<const uint8_t> Bytes, std::string& Error);

// The first fields of an authenticated code module's header, up to the module's size.
struct AcmHeader {
  uint16_t ModuleType;  // 2: a chipset ACM
  uint16_t ModuleSubType;
  uint32_t HeaderLen;  // in 4-byte units
  uint32_t HeaderVersion;
  uint16_t ChipsetId;
  uint16_t Flags;
  uint32_t ModuleVendor;  // 0x8086
  uint32_t Date;
  uint32_t Size;  // of the whole module, in 4-byte units
};
static_assert(sizeof(AcmHeader) == 28);
static_assert(offsetof(AcmHeader, HeaderLen) == 4);
static_assert(offsetof(AcmHeader, ModuleVendor) == 16);
static_assert(offsetof(AcmHeader, Size) == 24);
inline constexpr uint16_t AcmTypeChipset = 2;
inline constexpr uint32_t AcmVendorIntel = 0x8086;

struct Acm {
  uint16_t ModuleSubType = 0;
  uint32_t HeaderVersion = 0;
  uint32_t Date = 0;
  uint64_t Size = 0;
};
// Refuses a module that is not a chipset ACM from Intel, or whose sizes disagree or run past
// Bytes.
std::optional<Acm> ReadAcm(std::span<const uint8_t> Bytes, std::string& Error);

// Where the BIOS region lies in the image file: its last byte is at 4 GiB - 1.
struct Region {
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t Base() const { return FourGiB - Size; }  // its physical address
  // Whether the Size bytes at Address lie in the region.
  bool Holds(uint64_t Address, uint64_t Bytes) const {
    return Address >= Base() && Address < FourGiB && Bytes <= FourGiB - Address;
  }
  uint64_t OffsetOf(uint64_t Address) const { return Offset + (Address - Base()); }
};

// Bytes of the image, by offset.
struct Extent {
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// A node of the image's tree that lies at physical addresses: a volume (File empty) or a file
// of one, named as the listing names them.
struct Range {
  uint64_t Offset = 0;
  uint64_t Size = 0;
  std::string Volume;  // the offset path of the volume, or of the one that holds the file
  std::string File;    // the file's GUID
};
// The innermost volume, and the file of that volume, that holds the byte at Offset; empty where
// none does.
struct Landing {
  std::string Volume;
  std::string File;
};
Landing LandsIn(const std::vector<Range>& Tree, uint64_t Offset);

struct Entry {
  unsigned Index = 0;
  uint8_t Type = 0;
  bool ChecksumValid = false;
  uint16_t Version = 0;
  uint64_t Address = 0;
  uint32_t SizeField = 0;         // as stored
  std::optional<Extent> Target;   // the bytes it points to, which the CPU reads
  std::optional<Microcode> Update;
  std::optional<Acm> Module;
  std::optional<KeyManifest> Keys;
  std::optional<BootPolicyManifest> Policy;
  std::string Note;     // why it has no target where that is as it should be
  std::string Problem;  // why its target cannot be told
};

// The IBB segments of the boot policy manifest, where they lie in the image.
struct Segment {
  unsigned Index = 0;
  IbbSegment Stored;
  Extent Bytes;
};

struct Table {
  bool Found = false;  // the pointer at 4 GiB - 0x40 leads to a _FIT_ header
  uint64_t Address = 0;
  Extent PointerBytes;  // where the image holds its address
  Extent Bytes;         // the whole table
  uint32_t Count = 0;   // of entries, as its header gives it
  uint16_t Version = 0;
  bool Checksummed = false;      // its header says its bytes sum to 0
  bool ChecksumFailed = false;   // and they do not
  std::vector<Entry> Entries;  // the header first
  std::optional<size_t> PolicyEntry;  // the boot policy manifest's entry, when read
  std::vector<Segment> Segments;      // its IBB segments
  std::string Problem;  // of the table as a whole
  std::vector<std::string> Notes;
  // Why no edit of the image can be held against what the CPU reads: the table's problem, an
  // entry's, a manifest's; empty when there is none.
  std::string EditProblem() const;
};

// The FIT of the BIOS region at Bios in Image: not Found when the pointer leads to no FIT header
// (as on platforms without one); otherwise the table, each entry with its target or why it has
// none, and the IBB segments of a boot policy manifest. Lenient, as the image's tree is: what
// cannot be read is a Problem, and the rest is still read.
Table ReadTable(std::span<const uint8_t> Image, const Region& Bios);

// Why the edit that turned Old into New (the same size) must be refused: it changes the FIT's
// pointer or table, an entry's target, or an IBB segment, each named with where it lies in Tree;
// or the table cannot be read with certainty. Nullopt when it may be written. On an image with a
// boot policy manifest, Warning says that the platform's own chain may still verify Edited.
std::optional<std::string> CheckEdit(const Table& T, std::span<const uint8_t> Old, std::span<const uint8_t> New,
                                     const std::vector<Range>& Tree, const std::string& Edited, std::string& Warning);

// The listing of a table: nodes of a kind and their fields in order, for the image listing to
// write as text or JSON.
struct ListedField {
  const char* Key;
  std::string Text;
  std::optional<uint64_t> Number;
};
struct ListedNode {
  const char* Kind = "";
  std::vector<ListedField> Fields;
  std::vector<std::string> Notes;
  std::string Problem;
  std::vector<ListedNode> Children;
};
ListedNode Listing(const Table& T, const std::vector<Range>& Tree);

}  // namespace fit
