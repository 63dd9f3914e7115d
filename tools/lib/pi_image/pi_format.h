// The layouts of PI firmware files, their sections and firmware volumes, with their writers,
// and the reader of DXE dependency expressions. The readers of volumes, files and sections are
// in pi_reader.h, built on these.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../hex_text/hex_text.h"
#include "../../../firmware/pi_firmware_volume.h"

namespace pi_image {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Primitives of the layouts, shared with the readers built on this one.
inline constexpr uint32_t FileAlignment = 8;  // of every file in a volume, from the volume's start
inline constexpr uint32_t MaxSize24 = 0xFFFFFF;  // the 24-bit size fields; this value itself means "extended"
inline void Put24(uint8_t* Field, uint64_t Value) {
  Field[0] = static_cast<uint8_t>(Value);
  Field[1] = static_cast<uint8_t>(Value >> 8);
  Field[2] = static_cast<uint8_t>(Value >> 16);
}
inline uint32_t Get24(const uint8_t* Field) { return Field[0] | Field[1] << 8 | Field[2] << 16; }
template <typename T>
T Load(ByteSpan Bytes, uint64_t At) {  // the caller has checked that sizeof(T) bytes are there
  T Value;
  std::memcpy(&Value, Bytes.data() + At, sizeof Value);
  return Value;
}
inline constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}
// The value of an erased byte in a volume of that erase polarity.
inline constexpr uint8_t ErasedValue(bool ErasePolarity) { return ErasePolarity ? 0xFF : 0x00; }
// Erased space runs to megabytes: every byte equal to the first, and the first Value, told by
// memcmp of the bytes against themselves one further on, which the C library does many bytes at
// a time.
inline bool AllOf(ByteSpan Bytes, uint8_t Value) {
  return Bytes.empty() || (Bytes[0] == Value && std::memcmp(Bytes.data(), Bytes.data() + 1, Bytes.size() - 1) == 0);
}
inline constexpr uint32_t SectionAlignment = 4;  // of every section in a stream, from the stream's start
// The fields after a GUID-defined section's common header (GUID, DataOffset, Attributes), and
// after a compression section's (UncompressedLength, CompressionType).
inline constexpr uint32_t GuidDefinedFields = sizeof(EFI_GUID) + 2 * sizeof(uint16_t);
inline constexpr uint32_t CompressionFields = sizeof(uint32_t) + sizeof(uint8_t);
// State bits the PI specification leaves undefined: firmware takes a file with one of them set
// for a corrupt volume.
inline constexpr uint8_t UndefinedStateBits = 0xC0;

uint8_t Sum8(const uint8_t* Data, size_t Size);
uint16_t Sum16(const uint8_t* Data, size_t Size);  // of little-endian 16-bit words

// A dependency expression that holds while the protocol is installed: PUSH Guid, END.
Bytes DependencyOnProtocol(const EFI_GUID& Guid);

// A section: header and payload; one of 16 MiB or more gets the extended-size header.
Bytes Section(uint8_t Type, ByteSpan Payload);
Bytes Ucs2(const std::string& Ascii);  // null-terminated
Bytes VersionPayload(uint16_t BuildNumber, const std::string& Version);

// The state of a file whose header and data are valid, as stored with erase polarity 0; a
// volume with erase polarity 1 stores it inverted (0xF8).
inline constexpr uint8_t ValidFileState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
inline constexpr uint8_t StoredState(bool ErasePolarity) {
  return ErasePolarity ? static_cast<uint8_t>(~ValidFileState) : ValidFileState;
}

// A firmware file: header with both checksums (FFS_ATTRIB_CHECKSUM set, ExtraAttributes such as
// FFS_ATTRIB_DATA_ALIGNMENT added), then the sections, each starting on a 4-byte boundary. A file
// of 16 MiB or more is written in the large-file form. The state is written as with erase
// polarity 0 (header and data valid).
Bytes FirmwareFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections, uint8_t ExtraAttributes = 0);

// Sets the size field, the header checksum and the file checksum (with FFS_ATTRIB_CHECKSUM, else
// 0xAA) of a file whose header and data are in place, the header's form by FFS_ATTRIB_LARGE_FILE;
// the state byte is left as it is.
void FinishFile(Bytes& File);

// A pad file of Size bytes, header included (at least 24), for a volume of the given erase
// polarity: its data bytes are the erased value and its state is stored as that polarity
// stores it. Its name is all ones.
Bytes PadFile(uint64_t Size, bool ErasePolarity);

uint32_t FileHeaderSize(uint8_t Attributes);  // 24, or 32 with FFS_ATTRIB_LARGE_FILE
uint32_t DataAlignment(uint8_t Attributes);   // in bytes, from the data alignment attributes
uint64_t VolumeAlignment(uint32_t Attributes);  // in bytes, from EFI_FVB2_ALIGNMENT

// Where a file goes in a volume at the first 8-byte boundary at or after Free so that its data
// (the byte after its header) is aligned to DataAlignment from the volume's start: when that
// boundary does not do, a pad file of PadSize bytes at Free fills the gap.
struct FilePlacement {
  uint64_t PadSize = 0;
  uint64_t FileOffset = 0;
};
FilePlacement PlaceFile(uint64_t Free, uint32_t HeaderSize, uint32_t DataAlignment);

inline constexpr uint32_t VolumeAttributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP |
                                             EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                                             EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_8;

struct VolumeLayout {
  uint32_t Attributes = VolumeAttributes;  // EFI_FVB2_ERASE_POLARITY sets the erased value
  uint32_t BlockSize = 0x1000;
  uint64_t MinimumLength = 0;  // the volume is at least this long, and whole blocks
  std::optional<EFI_GUID> FvName;  // an extended header, in a pad file ahead of the files
};

// A volume holding the files, each on an 8-byte boundary with its data aligned as its
// attributes ask (pad files where needed), the rest erased up to whole blocks: of the FFS2 file
// system, or of the FFS3 one when a file (or a pad file) is 16 MiB or more and so large.
Bytes FirmwareVolume(const std::vector<Bytes>& Files, const VolumeLayout& Layout);
// The same with erase polarity 1, 8-byte alignment and no extended header.
Bytes FirmwareVolume(const std::vector<Bytes>& Files, uint32_t BlockSize);

// Whether a file of this type holds sections (all but raw, pad and the OEM, debug and
// file-system ranges).
bool HoldsSections(uint8_t FileType);

std::string GuidText(const EFI_GUID& Guid);
std::optional<EFI_GUID> GuidFromText(const std::string& Text);  // 8-4-4-4-12 hexadecimal digits
using hex_text::Hex;                                          // 0x1F


// A DXE dependency expression, read: its instructions in order, each with its offset and, for
// BEFORE, AFTER and PUSH, the GUID that follows the opcode.
struct DepexInstruction {
  uint8_t Opcode = 0;
  uint64_t Offset = 0;
  std::optional<EFI_GUID> Guid;
};
// Refuses an expression that a DXE dispatcher could not evaluate: an unknown opcode, a GUID cut
// short, an operator without its operands, BEFORE or AFTER anywhere but as the whole expression
// (BEFORE GUID END), SOR anywhere but first, or an END that is not the last byte or does not
// leave exactly one value.
std::optional<std::vector<DepexInstruction>> ReadDependencyExpression(ByteSpan Depex, std::string& Error);

}  // namespace pi_image
