#include "firmware_file_format.h"

#include <cstdio>
#include <cstring>

namespace firmware_file {
namespace {

constexpr uint8_t ValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint32_t FileAlignment = 8;
constexpr uint32_t SectionAlignment = 4;

void Put24(uint8_t* Field, uint32_t Value) {
  Field[0] = static_cast<uint8_t>(Value);
  Field[1] = static_cast<uint8_t>(Value >> 8);
  Field[2] = static_cast<uint8_t>(Value >> 16);
}
uint32_t Get24(const uint8_t* Field) { return Field[0] | Field[1] << 8 | Field[2] << 16; }

template <typename T>
void Append(Bytes& Out, const T& Value) {
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Value);
  Out.insert(Out.end(), Raw, Raw + sizeof(T));
}

void PadTo(Bytes& Out, size_t Alignment, uint8_t Fill) {
  while (Out.size() % Alignment != 0) Out.push_back(Fill);
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace

uint8_t Sum8(const uint8_t* Data, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + Data[I]);
  return Sum;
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

Bytes DependencyOnProtocol(const EFI_GUID& Guid) {
  Bytes Out{EFI_DEP_PUSH};
  Append(Out, Guid);
  Out.push_back(EFI_DEP_END);
  return Out;
}

Bytes Section(uint8_t Type, const Bytes& Payload) {
  EFI_COMMON_SECTION_HEADER Header{};
  Put24(Header.Size, static_cast<uint32_t>(sizeof Header + Payload.size()));
  Header.Type = Type;
  Bytes Out;
  Append(Out, Header);
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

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
  Bytes Out;
  Append(Out, BuildNumber);
  const Bytes Text = Ucs2(Version);
  Out.insert(Out.end(), Text.begin(), Text.end());
  return Out;
}

Bytes FirmwareFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections) {
  Bytes Data;
  for (const Bytes& S : Sections) {
    PadTo(Data, SectionAlignment, 0);  // the header is 24 bytes, so file and data alignment agree
    Data.insert(Data.end(), S.begin(), S.end());
  }
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = Name;
  Header.Type = Type;
  Header.Attributes = FFS_ATTRIB_CHECKSUM;
  Put24(Header.Size, static_cast<uint32_t>(sizeof Header + Data.size()));
  // Both checksums make their bytes sum to zero; the header's is taken with State and the file
  // checksum at zero, as they change after the header is written.
  Header.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<const uint8_t*>(&Header), sizeof Header));
  Header.FileChecksum = static_cast<uint8_t>(-Sum8(Data.data(), Data.size()));
  Header.State = ValidState;
  Bytes Out;
  Append(Out, Header);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

Bytes FirmwareVolume(const std::vector<Bytes>& Files, uint32_t BlockSize) {
  constexpr uint32_t HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes Body(HeaderLength, 0);
  for (const Bytes& File : Files) {
    PadTo(Body, FileAlignment, 0xFF);
    const size_t At = Body.size();
    Body.insert(Body.end(), File.begin(), File.end());
    Body[At + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<uint8_t>(~ValidState);
  }
  PadTo(Body, BlockSize, 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER Header{};
  Header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header.FvLength = Body.size();
  Header.Signature = EFI_FVH_SIGNATURE;
  Header.Attributes = VolumeAttributes;
  Header.HeaderLength = HeaderLength;
  Header.Revision = EFI_FVH_REVISION;
  Header.BlockMap[0] = {static_cast<uint32_t>(Body.size() / BlockSize), BlockSize};
  std::memcpy(Body.data(), &Header, sizeof Header);  // the {0, 0} map terminator is already zero
  const uint16_t Checksum = static_cast<uint16_t>(-Sum16(Body.data(), HeaderLength));
  std::memcpy(Body.data() + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &Checksum, 2);
  return Body;
}

std::optional<ParsedFile> ReadFirmwareFile(const Bytes& File, bool ErasePolarity, std::string& Error) {
  EFI_FFS_FILE_HEADER Header;
  if (File.size() < sizeof Header) {
    Error = "firmware file shorter than its header";
    return std::nullopt;
  }
  std::memcpy(&Header, File.data(), sizeof Header);
  ParsedFile Parsed;
  Parsed.Name = Header.Name;
  Parsed.Type = Header.Type;
  Parsed.Size = Get24(Header.Size);
  const std::string Which = "firmware file " + GuidText(Header.Name);
  if (Parsed.Size < sizeof Header || Parsed.Size > File.size()) {
    Error = Which + ": size " + Hex(Parsed.Size) + " does not fit in " + Hex(File.size()) + " bytes";
    return std::nullopt;
  }
  const uint8_t State = ErasePolarity ? static_cast<uint8_t>(~Header.State) : Header.State;
  if ((State & ValidState) != ValidState) {
    Error = Which + ": state " + Hex(Header.State) + " is not header and data valid";
    return std::nullopt;
  }
  const uint8_t HeaderSum = static_cast<uint8_t>(Sum8(File.data(), sizeof Header) - Header.State - Header.FileChecksum);
  if (HeaderSum != 0) {
    Error = Which + ": bad header checksum (header sums to " + Hex(HeaderSum) + ", not 0)";
    return std::nullopt;
  }
  const uint8_t* Data = File.data() + sizeof Header;
  const uint32_t DataSize = Parsed.Size - static_cast<uint32_t>(sizeof Header);
  if (Header.Attributes & FFS_ATTRIB_CHECKSUM) {
    if (static_cast<uint8_t>(Sum8(Data, DataSize) + Header.FileChecksum) != 0) {
      Error = Which + ": bad file checksum";
      return std::nullopt;
    }
  } else if (Header.FileChecksum != FFS_FIXED_CHECKSUM) {
    Error = Which + ": file checksum is " + Hex(Header.FileChecksum) + " without FFS_ATTRIB_CHECKSUM, want 0xAA";
    return std::nullopt;
  }
  for (uint32_t At = sizeof Header; At < Parsed.Size;) {
    if (At % SectionAlignment != 0) {
      Error = Which + ": section at file offset " + Hex(At) + " is not 4-byte aligned";
      return std::nullopt;
    }
    if (Parsed.Size - At < sizeof(EFI_COMMON_SECTION_HEADER)) {
      Error = Which + ": truncated section header at file offset " + Hex(At);
      return std::nullopt;
    }
    const uint32_t Size = Get24(File.data() + At);
    if (Size < sizeof(EFI_COMMON_SECTION_HEADER) || Size > Parsed.Size - At) {
      Error = Which + ": section at file offset " + Hex(At) + " has size " + Hex(Size) + " past the file's end";
      return std::nullopt;
    }
    ParsedSection S;
    S.Type = File[At + 3];
    S.Offset = At;
    S.Payload.assign(File.begin() + At + 4, File.begin() + At + Size);
    Parsed.Sections.push_back(std::move(S));
    At += Size;
    while (At < Parsed.Size && At % SectionAlignment != 0 && File[At] == 0) ++At;  // padding
  }
  return Parsed;
}

std::optional<ParsedVolume> ReadFirmwareVolume(const Bytes& Volume, std::string& Error) {
  EFI_FIRMWARE_VOLUME_HEADER Header;
  if (Volume.size() < sizeof Header) {
    Error = "volume shorter than its header";
    return std::nullopt;
  }
  std::memcpy(&Header, Volume.data(), sizeof Header);
  if (Header.Signature != EFI_FVH_SIGNATURE) {
    Error = "volume: no _FVH signature";
    return std::nullopt;
  }
  for (const uint8_t Z : Header.ZeroVector)
    if (Z != 0) {
      Error = "volume: zero vector is not zero";
      return std::nullopt;
    }
  if (!EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) || Header.Revision != EFI_FVH_REVISION) {
    Error = "volume: not an FFS2 volume of revision 2";
    return std::nullopt;
  }
  if (Header.HeaderLength < sizeof Header + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || Header.HeaderLength > Volume.size() ||
      Header.HeaderLength % 2 != 0) {
    Error = "volume: header length " + Hex(Header.HeaderLength) + " is out of range";
    return std::nullopt;
  }
  if (Sum16(Volume.data(), Header.HeaderLength) != 0) {
    Error = "volume: bad header checksum";
    return std::nullopt;
  }
  ParsedVolume Parsed;
  Parsed.Length = Header.FvLength;
  Parsed.Attributes = Header.Attributes;
  Parsed.BlockSize = Header.BlockMap[0].Length;
  uint64_t Mapped = 0;
  for (uint32_t At = 56;; At += 8) {
    if (At + 8 > Header.HeaderLength) {
      Error = "volume: block map has no {0, 0} end";
      return std::nullopt;
    }
    EFI_FV_BLOCK_MAP_ENTRY Entry;
    std::memcpy(&Entry, Volume.data() + At, sizeof Entry);
    if (Entry.NumBlocks == 0 && Entry.Length == 0) break;
    Mapped += uint64_t{Entry.NumBlocks} * Entry.Length;
  }
  if (Mapped != Header.FvLength || Header.FvLength > Volume.size()) {
    Error = "volume: block map covers " + Hex(Mapped) + " bytes, FvLength is " + Hex(Header.FvLength) + ", file has " +
            Hex(Volume.size());
    return std::nullopt;
  }
  const bool ErasePolarity = Header.Attributes & EFI_FVB2_ERASE_POLARITY;
  const uint8_t Erased = ErasePolarity ? 0xFF : 0x00;
  for (uint64_t At = (Header.HeaderLength + 7) & ~7ULL; At + sizeof(EFI_FFS_FILE_HEADER) <= Header.FvLength;) {
    bool Free = true;
    for (size_t I = 0; I < sizeof(EFI_FFS_FILE_HEADER); ++I) Free &= Volume[At + I] == Erased;
    if (Free) break;
    const Bytes Rest(Volume.begin() + static_cast<long>(At), Volume.begin() + static_cast<long>(Header.FvLength));
    auto File = ReadFirmwareFile(Rest, ErasePolarity, Error);
    if (!File) {
      Error = "volume offset " + Hex(At) + ": " + Error;
      return std::nullopt;
    }
    File->Offset = static_cast<uint32_t>(At);
    At = (At + File->Size + 7) & ~7ULL;
    Parsed.Files.push_back(std::move(*File));
  }
  return Parsed;
}

}  // namespace firmware_file
