/*
 * Builds and parses firmware sections, files, volumes and dependency expressions as plain bytes.
 * Building goes from the inside out: Section wraps a payload, FirmwareFile joins sections behind a
 * file header, and FirmwareVolume places files behind a volume header. Reading goes the other way,
 * from ReadFirmwareVolume through ReadFirmwareFile to ReadSectionsIn, and stops at the first
 * inconsistency with the reason in Error. A file's state byte depends on the volume's erase
 * polarity, so that flag has to be passed along whenever a file is read or a pad file made.
 */
#include "firmware_file_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace firmware_file {
namespace {

constexpr uint32_t SectionAlignment = 4;

// Bytes are added by growing the vector and copying into it: inserting a small record into a
// vector that was built from an initializer list trips g++'s bounds warnings at -O3.
void AppendBytes(Bytes& Out, const void* Data, size_t Size) {
  // With nothing to add, both pointers may be null, which memcpy does not allow even for a size of
  // 0.
  if (Size == 0) return;
  const size_t At = Out.size();
  Out.resize(At + Size);
  std::memcpy(Out.data() + At, Data, Size);
}

// Adds nothing when the size is already a multiple. At alignment 8, 13 bytes become 16.
void PadTo(Bytes& Out, size_t Alignment, uint8_t Fill) {
  Out.resize((Out.size() + Alignment - 1) / Alignment * Alignment, Fill);
}


// The sections from Start to the end of Bytes, offsets from the start of Bytes; Where names the
// offsets in messages ("file offset", "offset").
std::optional<std::vector<ParsedSection>> ReadSectionsIn(ByteSpan Bytes, uint64_t Start, const char* Where,
                                                         std::string& Error) {
  std::vector<ParsedSection> Sections;
  for (uint64_t At = Start; At < Bytes.size();) {
    // The padding loop at the end stops at a nonzero byte, so this also refuses stray data where
    // zero padding belongs.
    if (At % SectionAlignment != 0) {
      Error = "section at " + std::string(Where) + " " + Hex(At) + " is not 4-byte aligned";
      return std::nullopt;
    }
    const uint64_t Left = Bytes.size() - At;
    if (Left < sizeof(EFI_COMMON_SECTION_HEADER)) {
      Error = "truncated section header at " + std::string(Where) + " " + Hex(At);
      return std::nullopt;
    }
    ParsedSection S;
    S.Type = Bytes[At + 3];
    S.Offset = At;
    S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    S.Size = Get24(Bytes.data() + At);
    // The largest 24-bit size is a marker: the real size is in the 32-bit field of the longer
    // header. Left was compared with the short header so far, hence the second test.
    if (S.Size == MaxSize24) {
      if (Left < sizeof(EFI_COMMON_SECTION_HEADER2)) {
        Error = "truncated extended section header at " + std::string(Where) + " " + Hex(At);
        return std::nullopt;
      }
      S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      S.Size = Load<uint32_t>(Bytes, At + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    // A size of at least the header keeps the loop moving forward, since a size of 0 would repeat
    // the same section for ever. Comparing with Left bounds the copy below.
    if (S.Size < S.HeaderSize || S.Size > Left) {
      Error = "section at " + std::string(Where) + " " + Hex(At) + " has size " + Hex(S.Size) + " past the end";
      return std::nullopt;
    }
    S.Payload.assign(Bytes.begin() + static_cast<long>(At + S.HeaderSize),
                     Bytes.begin() + static_cast<long>(At + S.Size));
    // The next section is sought after the zero padding. One of 0x15 bytes at 0x18 ends at 0x2D,
    // and three zeros lead on to 0x30.
    At += S.Size;
    Sections.push_back(std::move(S));
    while (At < Bytes.size() && At % SectionAlignment != 0 && Bytes[At] == 0) ++At;  // padding
  }
  return Sections;
}

}  // namespace

// The sum wraps at 256. Writers store its negative so that the whole adds up to 0: a sum of 0x1F3
// is kept as 0xF3, and 0x0D is stored.
uint8_t Sum8(const uint8_t* Data, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + Data[I]);
  return Sum;
}

uint16_t Sum16(const uint8_t* Data, size_t Size) {
  uint16_t Sum = 0;
  // Adds little-endian 16-bit words. An odd last byte is left out, which is why ReadFirmwareVolume
  // refuses an odd header length before it calls this.
  for (size_t I = 0; I + 1 < Size; I += 2) Sum = static_cast<uint16_t>(Sum + (Data[I] | Data[I + 1] << 8));
  return Sum;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string GuidText(const EFI_GUID& G) {
  char Text[40];
  // The first three fields are printed as numbers and Data4 byte by byte, so on a little-endian
  // machine the text does not follow the order of the bytes in memory.
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::optional<EFI_GUID> GuidFromText(const std::string& Text) {
  // With 36 characters and hyphens required at four fixed places, exactly 32 digits remain, so
  // Nibbles can neither overflow nor be left partly filled.
  if (Text.size() != 36) return std::nullopt;
  uint8_t Nibbles[32];
  size_t N = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') return std::nullopt;
    } else if (C >= '0' && C <= '9') {
      Nibbles[N++] = static_cast<uint8_t>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Nibbles[N++] = static_cast<uint8_t>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Nibbles[N++] = static_cast<uint8_t>(C - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  // Joins digits with the most significant first: 1 and A give 0x1A. Eight digits are the most
  // that fit in the 32-bit result.
  const auto Field = [&](size_t First, size_t Count) {
    uint32_t Value = 0;
    for (size_t I = First; I < First + Count; ++I) Value = Value << 4 | Nibbles[I];
    return Value;
  };
  EFI_GUID Guid{Field(0, 8), static_cast<uint16_t>(Field(8, 4)), static_cast<uint16_t>(Field(12, 4)), {}};
  // Data4 starts at digit 16, after the 8, 4 and 4 digits of the other fields, and takes two
  // digits a byte.
  for (size_t I = 0; I < 8; ++I) Guid.Data4[I] = static_cast<uint8_t>(Field(16 + 2 * I, 2));
  return Guid;
}

Bytes DependencyOnProtocol(const EFI_GUID& Guid) {
  // An opcode, the 16-byte GUID and the end opcode, 18 bytes in all. ReadDependencyExpression
  // reads it back as one push and END with a single value left.
  Bytes Out(1 + sizeof Guid + 1);
  Out.front() = EFI_DEP_PUSH;
  std::memcpy(Out.data() + 1, &Guid, sizeof Guid);
  Out.back() = EFI_DEP_END;
  return Out;
}

Bytes Section(uint8_t Type, ByteSpan Payload) {
  // A total of exactly MaxSize24 needs the longer header too, because readers take that value as
  // the marker for it.
  const bool Extended = Payload.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= MaxSize24;
  const size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  Bytes Out(HeaderSize + Payload.size());
  // Counts the header as well as the payload, and together they have to fit this 32-bit field.
  const auto Size = static_cast<uint32_t>(Out.size());
  Put24(Out.data(), Extended ? MaxSize24 : Size);
  Out[3] = Type;
  if (Extended) std::memcpy(Out.data() + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), &Size, 4);
  std::copy(Payload.begin(), Payload.end(), Out.begin() + static_cast<long>(HeaderSize));
  return Out;
}

// Gives each character a zero high byte, which is right for ASCII alone, and ends with a 16-bit
// zero. AB becomes 41 00 42 00 00 00.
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

uint32_t DataAlignment(uint8_t Attributes) {
  // The three alignment bits form an index from 0 to 7, and a separate attribute bit picks the
  // table. Attributes 0x18 give index 3 in the first one.
  const unsigned Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 ? FFS_DATA_ALIGNMENTS_2[Index] : FFS_DATA_ALIGNMENTS[Index];
}

// The field holds the power of two: 0x30000 gives 3 and so 8 bytes. The one is 64 bits wide
// because the exponent can reach 31.
uint64_t VolumeAlignment(uint32_t Attributes) { return uint64_t{1} << ((Attributes & EFI_FVB2_ALIGNMENT) >> 16); }

// Call this last, with the attributes, state and data in place: the attributes decide the header
// size and the kind of file checksum. Later changes to the header, State excepted, would break its
// checksum.
void FinishFile(Bytes& File) {
  const uint32_t HeaderSize = FileHeaderSize(File[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)]);
  const uint64_t Size = File.size();
  if (HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)) {
    // A large file carries 0 in the 24-bit field and its full size in the 64-bit one.
    Put24(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size), 0);
    std::memcpy(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), &Size, sizeof Size);
  } else {
    Put24(File.data() + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size), Size);
  }
  // The header checksum is taken with State and the file checksum at zero, as those two change
  // after the header is written.
  const uint8_t State = File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
  // The checksum byte counts as zero while the sum is taken, so storing the negative there makes
  // the header add up to 0.
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = 0;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = 0;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = static_cast<uint8_t>(-Sum8(File.data(), HeaderSize));
  // With the checksum attribute this covers the bytes behind the header. Without it a fixed value
  // is stored, and the data may change freely.
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      File[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM
          ? static_cast<uint8_t>(-Sum8(File.data() + HeaderSize, File.size() - HeaderSize))
          : FFS_FIXED_CHECKSUM;
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = State;
}

// Returns the size of the pad file needed, 0 for none, and the offset of the file itself. What
// gets aligned is the data behind the file's header, not the file's start.
FilePlacement PlaceFile(uint64_t Free, uint32_t HeaderSize, uint32_t Alignment) {
  Free = AlignUp(Free, FileAlignment);
  if (Alignment <= FileAlignment || (Free + HeaderSize) % Alignment == 0) return {0, Free};
  // Data alignments are multiples of 8 from 16 up, and headers 24 or 32 bytes, so the file
  // found here is on an 8-byte boundary and the pad file before it a whole number of them.
  const uint64_t At = AlignUp(Free + sizeof(EFI_FFS_FILE_HEADER) + HeaderSize, Alignment) - HeaderSize;
  // The gap has room for at least a pad file's own header. With Free 0x50, a 24-byte header and
  // alignment 16, the data lands at 0x80, the file at 0x68, and the pad file is 0x18 bytes, a bare
  // header.
  return {At - Free, At};
}

Bytes FirmwareFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections, uint8_t ExtraAttributes) {
  Bytes Data;
  for (const Bytes& S : Sections) {
    PadTo(Data, SectionAlignment, 0);  // headers are 24 or 32 bytes, so file and data alignment agree
    AppendBytes(Data, S.data(), S.size());
  }
  // A total of exactly MaxSize24 still fits the short header, unlike in Section: a large file is
  // marked by an attribute bit, not by a reserved size.
  const bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > MaxSize24;
  const uint32_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = Name;
  Header.Type = Type;
  // The large-file bit follows from the size alone, whatever the caller passes, and the checksum
  // bit is set in every file built here.
  Header.Attributes = static_cast<uint8_t>((ExtraAttributes & ~FFS_ATTRIB_LARGE_FILE) | FFS_ATTRIB_CHECKSUM |
                                           (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  // The state in its plain form, as read with ErasePolarity false. FirmwareVolume replaces it with
  // the form its own polarity calls for.
  Header.State = ValidFileState;
  Bytes Out(HeaderSize + Data.size(), 0);
  std::memcpy(Out.data(), &Header, sizeof Header);
  std::copy(Data.begin(), Data.end(), Out.begin() + HeaderSize);
  FinishFile(Out);
  return Out;
}

Bytes PadFile(uint64_t Size, bool ErasePolarity) {
  const bool Large = Size > MaxSize24;
  const uint32_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  // A size below the header's is raised to it, so the result can be longer than asked. PlaceFile
  // asks for either nothing or at least a 24-byte header.
  Bytes Out(std::max<uint64_t>(Size, HeaderSize), ErasedValue(ErasePolarity));
  std::memset(Out.data(), 0, HeaderSize);
  // The name is the first field, so this overwrites the first 16 of the bytes just zeroed and has
  // to come second.
  std::memset(Out.data(), 0xFF, sizeof(EFI_GUID));
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, Type)] = EFI_FV_FILETYPE_FFS_PAD;
  // Without the checksum attribute FinishFile stores the fixed value, which is what lets
  // FirmwareVolume write an extended header into the pad file afterwards.
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)] = Large ? FFS_ATTRIB_LARGE_FILE : 0;
  Out[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(ErasePolarity);
  FinishFile(Out);
  return Out;
}

Bytes FirmwareVolume(const std::vector<Bytes>& Files, const VolumeLayout& Layout) {
  constexpr uint32_t HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const bool ErasePolarity = Layout.Attributes & EFI_FVB2_ERASE_POLARITY;
  const uint8_t Erased = ErasedValue(ErasePolarity);
  // The header's room is reserved first, so that positions in Body are volume offsets from the
  // start. The header is filled in at the end, when the length is known.
  Bytes Body(HeaderLength, 0);
  const auto Put = [&](const Bytes& File) {
    const size_t At = Body.size();
    AppendBytes(Body, File.data(), File.size());
    // Neither checksum covers State, so it can be rewritten in a finished file. Input shorter than
    // a file header has no such byte and is added as it is.
    if (File.size() >= sizeof(EFI_FFS_FILE_HEADER))
      Body[At + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(ErasePolarity);
    PadTo(Body, FileAlignment, Erased);
  };
  uint16_t ExtHeaderOffset = 0;
  if (Layout.FvName) {
    const EFI_FIRMWARE_VOLUME_EXT_HEADER Ext{*Layout.FvName, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    Bytes Pad = PadFile(sizeof(EFI_FFS_FILE_HEADER) + sizeof Ext, ErasePolarity);
    std::memcpy(Pad.data() + sizeof(EFI_FFS_FILE_HEADER), &Ext, sizeof Ext);
    // Holds because this pad file is the first in the volume, directly after the volume header: 72
    // + 24 puts the extended header at 96.
    ExtHeaderOffset = HeaderLength + sizeof(EFI_FFS_FILE_HEADER);
    Put(Pad);
  }
  for (const Bytes& File : Files) {
    // Byte 19 is the attributes field, behind the 16-byte name, two checksum bytes and the type.
    const uint8_t Attributes = File.size() >= sizeof(EFI_FFS_FILE_HEADER) ? File[19] : 0;
    const FilePlacement Place = PlaceFile(Body.size(), FileHeaderSize(Attributes), DataAlignment(Attributes));
    // Put leaves Body on a file boundary, so once the pad file is in, the end of Body is the
    // offset PlaceFile chose.
    if (Place.PadSize != 0) Put(PadFile(Place.PadSize, ErasePolarity));
    Put(File);
  }
  // Rounded up to whole blocks, so that the single block map entry below covers the volume
  // exactly. A body of 0x1234 bytes with 0x1000-byte blocks makes 0x2000.
  const uint64_t Length = AlignUp(std::max<uint64_t>(Body.size(), Layout.MinimumLength), Layout.BlockSize);
  Body.resize(Length, Erased);

  EFI_FIRMWARE_VOLUME_HEADER Header{};
  Header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header.FvLength = Length;
  Header.Signature = EFI_FVH_SIGNATURE;
  Header.Attributes = Layout.Attributes;
  Header.HeaderLength = HeaderLength;
  Header.ExtHeaderOffset = ExtHeaderOffset;
  Header.Revision = EFI_FVH_REVISION;
  Header.BlockMap[0] = {static_cast<uint32_t>(Length / Layout.BlockSize), Layout.BlockSize};
  std::memcpy(Body.data(), &Header, sizeof Header);  // the {0, 0} map terminator is already zero
  // Taken while the checksum field is still zero in the copied header; storing the negative then
  // makes the header's words add up to 0.
  const uint16_t Checksum = static_cast<uint16_t>(-Sum16(Body.data(), HeaderLength));
  std::memcpy(Body.data() + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &Checksum, 2);
  return Body;
}

Bytes FirmwareVolume(const std::vector<Bytes>& Files, uint32_t BlockSize) {
  VolumeLayout Layout;
  Layout.BlockSize = BlockSize;
  return FirmwareVolume(Files, Layout);
}

bool HoldsSections(uint8_t FileType) {
  // Raw files and pad files have types outside this range, so ReadFirmwareFile leaves their data
  // unparsed.
  return FileType >= EFI_FV_FILETYPE_FREEFORM && FileType <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

std::optional<std::vector<ParsedSection>> ReadSections(ByteSpan Stream, std::string& Error) {
  return ReadSectionsIn(Stream, 0, "offset", Error);
}

// File may run on past the file's end, as it does when ReadFirmwareVolume passes the rest of the
// volume. The size in the header decides where the file stops.
std::optional<ParsedFile> ReadFirmwareFile(ByteSpan File, bool ErasePolarity, std::string& Error) {
  EFI_FFS_FILE_HEADER Header;
  if (File.size() < sizeof Header) {
    Error = "firmware file shorter than its header";
    return std::nullopt;
  }
  std::memcpy(&Header, File.data(), sizeof Header);
  ParsedFile Parsed;
  Parsed.Name = Header.Name;
  Parsed.Type = Header.Type;
  Parsed.Attributes = Header.Attributes;
  Parsed.State = ErasePolarity ? static_cast<uint8_t>(~Header.State) : Header.State;
  Parsed.HeaderSize = FileHeaderSize(Header.Attributes);
  const std::string Which = "firmware file " + GuidText(Header.Name);
  if (File.size() < Parsed.HeaderSize) {
    Error = Which + ": shorter than its large-file header";
    return std::nullopt;
  }
  Parsed.Size = Parsed.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)
                    ? Load<uint64_t>(File, __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
                    : Get24(Header.Size);
  // Both bounds are needed before the data is cut out below: a size under the header's would make
  // the subtraction there wrap.
  if (Parsed.Size < Parsed.HeaderSize || Parsed.Size > File.size()) {
    Error = Which + ": size " + Hex(Parsed.Size) + " does not fit in " + Hex(File.size()) + " bytes";
    return std::nullopt;
  }
  // The required bits must all be set; further bits on top of them do not refuse the file.
  if ((Parsed.State & ValidFileState) != ValidFileState) {
    Error = Which + ": state " + Hex(Header.State) + " is not header and data valid";
    return std::nullopt;
  }
  // Taking the two bytes off again gives the sum with both at zero, the way FinishFile computed
  // it. State is subtracted as stored, not as decoded.
  const uint8_t HeaderSum =
      static_cast<uint8_t>(Sum8(File.data(), Parsed.HeaderSize) - Header.State - Header.FileChecksum);
  if (HeaderSum != 0) {
    Error = Which + ": bad header checksum (header sums to " + Hex(HeaderSum) + ", not 0)";
    return std::nullopt;
  }
  const ByteSpan Data = File.subspan(Parsed.HeaderSize, Parsed.Size - Parsed.HeaderSize);
  if (Header.Attributes & FFS_ATTRIB_CHECKSUM) {
    if (static_cast<uint8_t>(Sum8(Data.data(), Data.size()) + Header.FileChecksum) != 0) {
      Error = Which + ": bad file checksum";
      return std::nullopt;
    }
  } else if (Header.FileChecksum != FFS_FIXED_CHECKSUM) {
    Error = Which + ": file checksum is " + Hex(Header.FileChecksum) + " without FFS_ATTRIB_CHECKSUM, want 0xAA";
    return std::nullopt;
  }
  if (HoldsSections(Parsed.Type)) {
    // The span starts at the file header, so alignment and the offsets in messages count from the
    // file's start. Cutting it at the file's size keeps the following files out.
    auto Sections = ReadSectionsIn(File.first(Parsed.Size), Parsed.HeaderSize, "file offset", Error);
    if (!Sections) {
      Error = Which + ": " + Error;
      return std::nullopt;
    }
    Parsed.Sections = std::move(*Sections);
  }
  return Parsed;
}

std::optional<ParsedVolume> ReadFirmwareVolume(ByteSpan Volume, std::string& Error) {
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
  const bool Ffs3 = EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if ((!Ffs3 && !EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) ||
      Header.Revision != EFI_FVH_REVISION) {
    Error = "volume: not an FFS2 or FFS3 volume of revision 2";
    return std::nullopt;
  }
  // The length must hold the header, with its one map entry, and a closing entry. It must also lie
  // within the buffer, because the checksum below reads that many bytes.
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
  Parsed.HeaderLength = Header.HeaderLength;
  Parsed.Ffs3 = Ffs3;
  uint64_t Mapped = 0;
  // The loop ends at the {0, 0} entry, at the end of the header with an error, or as soon as the
  // map exceeds the buffer.
  for (uint32_t At = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; At += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (At + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > Header.HeaderLength) {
      Error = "volume: block map has no {0, 0} end";
      return std::nullopt;
    }
    const auto Entry = Load<EFI_FV_BLOCK_MAP_ENTRY>(Volume, At);
    if (Entry.NumBlocks == 0 && Entry.Length == 0) break;
    // Each product fits in 64 bits; stopping once the map is past the buffer keeps the sum there.
    Mapped += uint64_t{Entry.NumBlocks} * Entry.Length;
    if (Mapped > Volume.size()) break;
  }
  // When the map and FvLength agree on more bytes than there are, the buffer was cut short, which
  // gets its own message ahead of the general mismatch.
  if (Mapped == Header.FvLength && Header.FvLength > Volume.size()) {
    Error = "volume: FvLength " + Hex(Header.FvLength) + " runs past the " + Hex(Volume.size()) +
            " bytes there (truncated)";
    return std::nullopt;
  }
  // From here on FvLength lies between the header length and the buffer size, and the offsets
  // below are checked against it alone.
  if (Mapped != Header.FvLength || Header.FvLength > Volume.size() || Header.FvLength < Header.HeaderLength) {
    Error = "volume: block map covers " + Hex(Mapped) + " bytes, FvLength is " + Hex(Header.FvLength) + ", file has " +
            Hex(Volume.size());
    return std::nullopt;
  }
  if (Header.ExtHeaderOffset != 0) {
    const uint64_t At = Header.ExtHeaderOffset;
    if (At < Header.HeaderLength || At + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Header.FvLength) {
      Error = "volume: extended header offset " + Hex(At) + " is out of range";
      return std::nullopt;
    }
    const auto Ext = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume, At);
    // The size the extended header gives for itself may exceed the structure, but must not be less
    // than it or reach past the volume.
    if (Ext.ExtHeaderSize < sizeof Ext || At + Ext.ExtHeaderSize > Header.FvLength) {
      Error = "volume: extended header size " + Hex(Ext.ExtHeaderSize) + " is out of range";
      return std::nullopt;
    }
    Parsed.FvName = Ext.FvName;
  }
  const bool ErasePolarity = Header.Attributes & EFI_FVB2_ERASE_POLARITY;
  const uint8_t Erased = ErasedValue(ErasePolarity);
  for (uint64_t At = AlignUp(Header.HeaderLength, FileAlignment);;) {
    // Too little is left for another file header, so the walk is over. Rounding up may have
    // carried At past the end, hence the minimum.
    if (At + sizeof(EFI_FFS_FILE_HEADER) > Header.FvLength) {
      Parsed.FreeOffset = std::min<uint64_t>(At, Header.FvLength);
      break;
    }
    const ByteSpan Rest = Volume.subspan(At, Header.FvLength - At);
    // A header's length of erased bytes marks the start of free space, and what lies behind it is
    // not examined.
    if (std::all_of(Rest.begin(), Rest.begin() + sizeof(EFI_FFS_FILE_HEADER), [&](uint8_t B) { return B == Erased; })) {
      Parsed.FreeOffset = At;
      break;
    }
    auto File = ReadFirmwareFile(Rest, ErasePolarity, Error);
    if (!File) {
      Error = "volume offset " + Hex(At) + ": " + Error;
      return std::nullopt;
    }
    if (File->HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Ffs3) {
      Error = "volume offset " + Hex(At) + ": firmware file " + GuidText(File->Name) + ": a large file in an FFS2 volume";
      return std::nullopt;
    }
    File->Offset = At;
    // A parsed file is at least as long as its header, so the walk moves forward. A file of 0x35
    // bytes at 0x48 ends at 0x7D, and the next is sought at 0x80.
    At = AlignUp(At + File->Size, FileAlignment);
    Parsed.Files.push_back(std::move(*File));
  }
  return Parsed;
}


std::optional<std::vector<DepexInstruction>> ReadDependencyExpression(ByteSpan Depex, std::string& Error) {
  // Checks the expression by following how many values its stack would hold, without evaluating
  // anything. Push, push, AND, END gives depths 1, 2, 1, and END accepts the 1.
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
      // Tested before the copy, since the 16 GUID bytes follow the opcode directly.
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
        // At is 0 here, so Length, 17, is also the index of the byte after the GUID. That byte has
        // to be END and the last one.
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
        // Two values are taken and one result put back, a net loss of one; NOT below takes one and
        // returns one, so the depth stays.
        --Depth;
        break;
      case EFI_DEP_NOT:
        if (Depth < 1) return Refuse(At, "NOT without an operand");
        break;
      case EFI_DEP_END:
        // END is accepted in the last byte alone, so the loop finishes right after it.
        if (At + 1 != Depex.size()) return Refuse(At, "END before the last byte");
        if (Depth != 1) return Refuse(At, "END leaves " + std::to_string(Depth) + " values, not 1");
        break;
      default:
        return Refuse(At, "unknown opcode " + Hex(Op));
    }
    Instructions.push_back(Instruction);
    At += Length;
  }
  // Reached also when the bytes run out without an END. The empty expression was refused at the
  // top, so there is a last instruction to look at.
  if (Instructions.back().Opcode != EFI_DEP_END) return Refuse(Depex.size(), "no END");
  return Instructions;
}

}  // namespace firmware_file
