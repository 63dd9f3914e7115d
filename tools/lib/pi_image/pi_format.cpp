#include "pi_format.h"

#include "../../../firmware/guid_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pi_image {
namespace {

// Bytes are added by growing the vector and copying into it: inserting a small record into a
// vector that was built from an initializer list trips g++'s bounds warnings at -O3.
void AppendBytes(Bytes& Out, const void* Data, size_t Size) {
  // An empty vector's data pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (Size == 0) return;
  const size_t At = Out.size();
  Out.resize(At + Size);
  std::memcpy(Out.data() + At, Data, Size);
}

void PadTo(Bytes& Out, size_t Alignment, uint8_t Fill) {
  Out.resize((Out.size() + Alignment - 1) / Alignment * Alignment, Fill);
}

}  // namespace

uint8_t Sum8(const uint8_t* Data, size_t Size) {
  // A file's data runs to megabytes: eight bytes a step, the even and the odd bytes of each word
  // added into four 16-bit lanes, two bytes a lane a step, which 128 steps of at most 2 x 0xFF
  // cannot overflow.
  uint64_t Sum = 0;
  size_t I = 0;
  while (Size - I >= 8) {
    uint64_t Lanes = 0;
    for (size_t Step = 0; Step < 128 && Size - I >= 8; ++Step, I += 8) {
      uint64_t Word;
      std::memcpy(&Word, Data + I, sizeof Word);
      Lanes += (Word & 0x00FF00FF00FF00FFull) + ((Word >> 8) & 0x00FF00FF00FF00FFull);
    }
    for (int Lane = 0; Lane < 4; ++Lane) Sum += (Lanes >> (16 * Lane)) & 0xFFFF;
  }
  for (; I < Size; ++I) Sum += Data[I];
  return static_cast<uint8_t>(Sum);
}

uint16_t Sum16(const uint8_t* Data, size_t Size) {
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2) Sum = static_cast<uint16_t>(Sum + (Data[I] | Data[I + 1] << 8));
  return Sum;
}

std::string GuidText(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::optional<EFI_GUID> GuidFromText(const std::string& Text) {
  EFI_GUID Guid{};
  if (!ParseGuidText(Text.data(), Text.size(), Guid)) return std::nullopt;
  return Guid;
}

Bytes DependencyOnProtocol(const EFI_GUID& Guid) {
  Bytes Out(1 + sizeof Guid + 1);
  Out.front() = EFI_DEP_PUSH;
  std::memcpy(Out.data() + 1, &Guid, sizeof Guid);
  Out.back() = EFI_DEP_END;
  return Out;
}

Bytes Section(uint8_t Type, ByteSpan Payload) {
  // A size field of all ones announces the extended header, so a section of exactly MaxSize24
  // bytes already needs it. Files differ: they flag it in Attributes, and FirmwareFile goes over
  // to the large header only above MaxSize24.
  const bool Extended = Payload.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= MaxSize24;
  const size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  Bytes Out(HeaderSize + Payload.size());
  const auto Size = static_cast<uint32_t>(Out.size());
  Put24(Out.data(), Extended ? MaxSize24 : Size);
  Out[3] = Type;
  if (Extended) std::memcpy(Out.data() + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), &Size, 4);
  std::copy(Payload.begin(), Payload.end(), Out.begin() + static_cast<long>(HeaderSize));
  return Out;
}

// Widens each character to two bytes, low byte first, and ends with a zero character: "Ab" gives
// 41 00 62 00 00 00.
Bytes Ucs2(const std::string& Ascii) {
  Bytes Out;
  for (const char C : Ascii) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

Bytes VersionPayload(uint16_t BuildNumber, const std::string& Version) {
  Bytes Out(sizeof BuildNumber);
  std::memcpy(Out.data(), &BuildNumber, sizeof BuildNumber);
  const Bytes Text = Ucs2(Version);
  AppendBytes(Out, Text.data(), Text.size());
  return Out;
}

uint32_t FileHeaderSize(uint8_t Attributes) {
  return Attributes & FFS_ATTRIB_LARGE_FILE ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

// The three alignment bits, moved down by 3, index one of two tables, and a further bit chooses
// the table: bits 0x18 give index 3.
uint32_t DataAlignment(uint8_t Attributes) {
  const unsigned Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 ? FFS_DATA_ALIGNMENTS_2[Index] : FFS_DATA_ALIGNMENTS[Index];
}

// The attribute stores the exponent: 4 stands for 16-byte alignment. The 1 is 64 bits wide so that
// the largest exponent, 31, can be shifted.
uint64_t VolumeAlignment(uint32_t Attributes) { return uint64_t{1} << ((Attributes & EFI_FVB2_ALIGNMENT) >> 16); }

// Has to run after the header and data are filled in, since a later change to a summed byte makes
// a checksum wrong. Attributes decides the header size and whether the data is summed. The size is
// written before the sums because the header checksum covers it.
void FinishFile(Bytes& File) {
  const uint32_t HeaderSize = FileHeaderSize(File[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)]);
  const uint64_t Size = File.size();
  if (HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)) {
    Put24(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size), 0);
    std::memcpy(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), &Size, sizeof Size);
  } else {
    Put24(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size), Size);
  }
  // The header checksum is taken with State and the file checksum at zero, as those two change
  // after the header is written.
  const uint8_t State = File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = 0;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = 0;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
  // The negated sum brings the header to zero modulo 256: a sum of 0x3C gives 0xC4. The file
  // checksum is stored after this and so stays out of the sum.
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = static_cast<uint8_t>(-Sum8(File.data(), HeaderSize));
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      File[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM
          ? static_cast<uint8_t>(-Sum8(File.data() + HeaderSize, File.size() - HeaderSize))
          : FFS_FIXED_CHECKSUM;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = State;
}

// Returns the size of the pad file to write and the offset of the file after it. With Free at
// 0x1000, a 24-byte header and 16-byte alignment, data would start at 0x1018, so the file goes to
// 0x1018 behind a 0x18-byte pad and its data starts at 0x1030. The extra header in the sum below
// leaves room for the pad file's own.
FilePlacement PlaceFile(uint64_t Free, uint32_t HeaderSize, uint32_t Alignment) {
  Free = AlignUp(Free, FileAlignment);
  if (Alignment <= FileAlignment || (Free + HeaderSize) % Alignment == 0) return {0, Free};
  // Data alignments are multiples of 8 from 16 up, and headers 24 or 32 bytes, so the file
  // found here is on an 8-byte boundary and the pad file before it a whole number of them.
  const uint64_t At = AlignUp(Free + sizeof(EFI_FFS_FILE_HEADER) + HeaderSize, Alignment) - HeaderSize;
  return {At - Free, At};
}

// Padding goes in before a section, so the file ends with its last section's bytes. The large flag
// is taken from the size and not from ExtraAttributes, and the checksum flag is set regardless, so
// FinishFile sums the data.
Bytes FirmwareFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections, uint8_t ExtraAttributes) {
  Bytes Data;
  for (const Bytes& S : Sections) {
    PadTo(Data, SectionAlignment, 0);  // headers are 24 or 32 bytes, so file and data alignment agree
    AppendBytes(Data, S.data(), S.size());
  }
  const bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > MaxSize24;
  const uint32_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = Name;
  Header.Type = Type;
  Header.Attributes = static_cast<uint8_t>((ExtraAttributes & ~FFS_ATTRIB_LARGE_FILE) | FFS_ATTRIB_CHECKSUM |
                                           (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  Header.State = ValidFileState;
  Bytes Out(HeaderSize + Data.size(), 0);
  std::memcpy(Out.data(), &Header, sizeof Header);
  std::copy(Data.begin(), Data.end(), Out.begin() + HeaderSize);
  FinishFile(Out);
  return Out;
}

// Size counts the header, and a smaller one is raised to the header's size. The body is filled
// with the erased value and, without the checksum attribute, is not covered by a checksum.
Bytes PadFile(uint64_t Size, bool ErasePolarity) {
  const bool Large = Size > MaxSize24;
  const uint32_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  Bytes Out(std::max<uint64_t>(Size, HeaderSize), ErasedValue(ErasePolarity));
  std::memset(Out.data(), 0, HeaderSize);
  std::memset(Out.data(), 0xFF, sizeof(EFI_GUID));
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, Type)] = EFI_FV_FILETYPE_FFS_PAD;
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)] = Large ? FFS_ATTRIB_LARGE_FILE : 0;
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(ErasePolarity);
  FinishFile(Out);
  return Out;
}

Bytes FirmwareVolume(const std::vector<Bytes>& Files, const VolumeLayout& Layout) {
  constexpr uint32_t HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const bool ErasePolarity = Layout.Attributes & EFI_FVB2_ERASE_POLARITY;
  const uint8_t Erased = ErasedValue(ErasePolarity);
  Bytes Body(HeaderLength, 0);
  const auto Put = [&](const Bytes& File) {
    const size_t At = Body.size();
    AppendBytes(Body, File.data(), File.size());
    if (File.size() >= sizeof(EFI_FFS_FILE_HEADER))
      Body[At + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(ErasePolarity);
    PadTo(Body, FileAlignment, Erased);
  };
  uint16_t ExtHeaderOffset = 0;
  if (Layout.FvName) {
    const EFI_FIRMWARE_VOLUME_EXT_HEADER Ext{*Layout.FvName, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    Bytes Pad = PadFile(sizeof(EFI_FFS_FILE_HEADER) + sizeof Ext, ErasePolarity);
    std::memcpy(Pad.data() + sizeof(EFI_FFS_FILE_HEADER), &Ext, sizeof Ext);
    ExtHeaderOffset = HeaderLength + sizeof(EFI_FFS_FILE_HEADER);
    Put(Pad);
  }
  // Only the FFS3 file system has large files (and pad files of 16 MiB or more).
  bool Large = false;
  for (const Bytes& File : Files) {
    const uint8_t Attributes = File.size() >= sizeof(EFI_FFS_FILE_HEADER) ? File[19] : 0;
    const FilePlacement Place = PlaceFile(Body.size(), FileHeaderSize(Attributes), DataAlignment(Attributes));
    if (Place.PadSize != 0) Put(PadFile(Place.PadSize, ErasePolarity));
    Large = Large || (Attributes & FFS_ATTRIB_LARGE_FILE) || Place.PadSize > MaxSize24;
    Put(File);
  }
  const uint64_t Length = AlignUp(std::max<uint64_t>(Body.size(), Layout.MinimumLength), Layout.BlockSize);
  Body.resize(Length, Erased);

  EFI_FIRMWARE_VOLUME_HEADER Header{};
  Header.FileSystemGuid = Large ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header.FvLength = Length;
  Header.Signature = EFI_FVH_SIGNATURE;
  Header.Attributes = Layout.Attributes;
  Header.HeaderLength = HeaderLength;
  Header.ExtHeaderOffset = ExtHeaderOffset;
  Header.Revision = EFI_FVH_REVISION;
  Header.BlockMap[0] = {static_cast<uint32_t>(Length / Layout.BlockSize), Layout.BlockSize};
  std::memcpy(Body.data(), &Header, sizeof Header);  // the {0, 0} map terminator is already zero
  const uint16_t Checksum = static_cast<uint16_t>(-Sum16(Body.data(), HeaderLength));
  std::memcpy(Body.data() + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &Checksum, 2);
  return Body;
}

Bytes FirmwareVolume(const std::vector<Bytes>& Files, uint32_t BlockSize) {
  VolumeLayout Layout;
  Layout.BlockSize = BlockSize;
  return FirmwareVolume(Files, Layout);
}

// Relies on the file types from FREEFORM to MM_CORE_STANDALONE being consecutive; raw and pad
// files lie outside.
bool HoldsSections(uint8_t FileType) {
  return FileType >= EFI_FV_FILETYPE_FREEFORM && FileType <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

// Walks the expression as a stack machine that keeps just the depth. PUSH, PUSH, AND, END takes
// the depth through 1, 2 and 1 and passes; without the AND it would be 2 at END and be refused. On
// refusal Error names the offset and the reason.
std::optional<std::vector<DepexInstruction>> ReadDependencyExpression(ByteSpan Depex, std::string& Error) {
  std::vector<DepexInstruction> Instructions;
  // Only the depth matters: every operand is a boolean.
  uint64_t Depth = 0;
  const auto Refuse = [&](uint64_t At, const std::string& Why) {
    Error = "dependency expression offset " + Hex(At) + ": " + Why;
    return std::nullopt;
  };
  if (Depex.empty()) {
    Error = "empty dependency expression";
    return std::nullopt;
  }
  for (uint64_t At = 0; At < Depex.size();) {
    DepexInstruction Instruction{Depex[At], At, std::nullopt};
    const uint8_t Op = Instruction.Opcode;
    uint64_t Length = 1;
    if (Op == EFI_DEP_BEFORE || Op == EFI_DEP_AFTER || Op == EFI_DEP_PUSH) {
      Length += sizeof(EFI_GUID);
      if (Depex.size() - At < Length) return Refuse(At, "GUID runs past the end");
      EFI_GUID Guid;
      std::memcpy(&Guid, Depex.data() + At + 1, sizeof Guid);
      Instruction.Guid = Guid;
    }
    switch (Op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        // Ordering against another driver replaces the whole expression.
        if (At != 0) return Refuse(At, "BEFORE or AFTER other than as the first opcode");
        // The expression is then 18 bytes: opcode, 16-byte GUID and END, whose offset is Length,
        // 17.
        if (Depex.size() != Length + 1 || Depex[Length] != EFI_DEP_END)
          return Refuse(At, "BEFORE or AFTER not followed by END alone");
        Instructions.push_back(Instruction);
        Instructions.push_back({EFI_DEP_END, Length, std::nullopt});
        return Instructions;
      case EFI_DEP_SOR:
        if (At != 0) return Refuse(At, "SOR other than as the first opcode");
        break;
      case EFI_DEP_PUSH:
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        ++Depth;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (Depth < 2) return Refuse(At, std::string(Op == EFI_DEP_AND ? "AND" : "OR") + " without two operands");
        --Depth;
        break;
      // NOT swaps one value for another, so Depth stays.
      case EFI_DEP_NOT:
        if (Depth < 1) return Refuse(At, "NOT without an operand");
        break;
      case EFI_DEP_END:
        if (At + 1 != Depex.size()) return Refuse(At, "END before the last byte");
        if (Depth != 1) return Refuse(At, "END leaves " + std::to_string(Depth) + " values, not 1");
        break;
      default:
        return Refuse(At, "unknown opcode " + Hex(Op));
    }
    Instructions.push_back(Instruction);
    At += Length;
  }
  // Instructions has at least one entry, since Depex is not empty and each pass of the loop adds
  // one or returns. This catches an expression that stops after a complete opcode.
  if (Instructions.back().Opcode != EFI_DEP_END) return Refuse(Depex.size(), "no END");
  return Instructions;
}

}  // namespace pi_image
