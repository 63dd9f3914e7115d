#include "pi_reader.h"

#include <algorithm>
#include <cstring>

#include "flash_descriptor.h"
#include "option_rom.h"

namespace pi_image {
namespace {

using Clock = std::chrono::steady_clock;

class Walker {
 public:
  Walker(const Limits& Limit, std::chrono::nanoseconds& DecodeTime) : Limit(Limit), DecodeTime(DecodeTime) {}

  // Bytes runs from the volume's start to the end of what holds it.
  Node Volume(ByteSpan Bytes, unsigned Depth) {
    Node V;
    V.Kind = NodeKind::Volume;
    VolumeFields& Fields = V.Shape.emplace<VolumeFields>();
    V.Bytes = Bytes;
    V.Size = Bytes.size();
    EFI_FIRMWARE_VOLUME_HEADER Header;
    const auto Refuse = [&](std::string Why) {
      V.Problem = std::move(Why);
      return V;
    };
    if (Bytes.size() < sizeof Header) return Refuse("volume shorter than its header");
    std::memcpy(&Header, Bytes.data(), sizeof Header);
    if (Header.Signature != EFI_FVH_SIGNATURE) return Refuse("no _FVH signature");
    if (Header.HeaderLength < sizeof Header + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || Header.HeaderLength > Bytes.size() ||
        Header.HeaderLength % 2 != 0)
      return Refuse("header length " + Hex(Header.HeaderLength) + " is out of range");
    if (Sum16(Bytes.data(), Header.HeaderLength) != 0) return Refuse("bad header checksum");
    V.HeaderSize = Header.HeaderLength;
    Fields.Attributes = Header.Attributes;
    Fields.BlockSize = Header.BlockMap[0].Length;
    if (!AllOf(ByteSpan(Header.ZeroVector, sizeof Header.ZeroVector), 0)) V.Notes.push_back("zero vector is not zero");
    if (Header.FvLength > Bytes.size())
      return Refuse("FvLength " + Hex(Header.FvLength) + " runs past the " + Hex(Bytes.size()) +
                    " bytes there (truncated)");
    if (Header.FvLength < Header.HeaderLength) return Refuse("FvLength " + Hex(Header.FvLength) + " is shorter than its header");
    V.Size = Header.FvLength;
    V.Bytes = Bytes.first(V.Size);
    Fields.Ffs3 = EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    Fields.Ffs1 = EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM_GUID);
    if (!Fields.Ffs3 && !Fields.Ffs1 && !EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID))
      return Refuse("file system " + GuidText(Header.FileSystemGuid) + ", not a firmware file system");
    // A Framework volume header has reserved bytes where the extended header offset is.
    const bool Framework = Fields.Ffs1 && Header.Revision == EFI_FVH_REVISION_FRAMEWORK;
    if (Header.Revision != EFI_FVH_REVISION && !Framework)
      return Refuse("revision " + std::to_string(Header.Revision) + ", not " + (Fields.Ffs1 ? "1 or 2" : "2"));
    if (Framework) Header.ExtHeaderOffset = 0;
    uint64_t Mapped = 0;
    for (uint32_t At = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; At += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
      if (At + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > Header.HeaderLength) return Refuse("block map has no {0, 0} end");
      const auto Entry = Load<EFI_FV_BLOCK_MAP_ENTRY>(Bytes, At);
      if (Entry.NumBlocks == 0 && Entry.Length == 0) break;
      ++Fields.BlockMapEntries;
      Mapped += uint64_t{Entry.NumBlocks} * Entry.Length;  // each product fits; there are fewer than 2^16 of them
    }
    if (Mapped != Header.FvLength)
      V.Notes.push_back("block map covers " + Hex(Mapped) + " bytes, FvLength is " + Hex(Header.FvLength));
    if (Header.ExtHeaderOffset != 0) {
      const uint64_t At = Header.ExtHeaderOffset;
      Fields.ExtHeaderOffset = At;
      if (At < Header.HeaderLength || At + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > V.Size)
        return Refuse("extended header offset " + Hex(At) + " is outside the volume's file area");
      const auto Ext = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Bytes, At);
      if (Ext.ExtHeaderSize < sizeof Ext || At + Ext.ExtHeaderSize > V.Size)
        return Refuse("extended header size " + Hex(Ext.ExtHeaderSize) + " is out of range");
      Fields.FvName = Ext.FvName;
    }
    Files(V, Depth);
    // The extended header lives in the data of a pad file; found anywhere else, its name is
    // whatever bytes happen to be there.
    if (V.Problem.empty() && Fields.ExtHeaderOffset != 0) {
      const uint64_t Ext = Fields.ExtHeaderOffset;
      const bool InPad = std::any_of(V.Children.begin(), V.Children.end(), [&](const Node& F) {
        return F.File().Type == EFI_FV_FILETYPE_FFS_PAD && Ext >= F.Offset + F.HeaderSize &&
               Ext + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) <= F.Offset + F.Size;
      });
      if (!InPad) {
        Fields.FvName.reset();
        V.Children.clear();
        return Refuse("extended header at " + Hex(Ext) + " is not inside a pad file");
      }
    }
    return V;
  }

  // A ROM file read on its own: its images as the root's children.
  bool Rom(Node& Root, std::string& Why) { return RomImages(Root, Root.Bytes, 0, &Why); }

  // False when even the file's extent cannot be told.
  bool File(Node& F, ByteSpan Rest, bool ErasePolarity, unsigned Depth, std::string& Why) {
    if (Rest.size() < sizeof(EFI_FFS_FILE_HEADER)) {
      Why = "firmware file shorter than its header";
      return false;
    }
    return FileAt(F, Rest, ErasePolarity, false, Depth, Why);
  }

  void Sections(Node& Parent, ByteSpan Stream, uint64_t Start, const char* Where, unsigned Depth) {
    for (uint64_t At = Start; At < Stream.size();) {
      const uint64_t Left = Stream.size() - At;
      if (Left < sizeof(EFI_COMMON_SECTION_HEADER)) {
        Parent.Problem = "truncated section header at " + std::string(Where) + " " + Hex(At);
        return;
      }
      Node S;
      S.Kind = NodeKind::Section;
      S.Shape.emplace<SectionFields>().Type = Stream[At + 3];
      S.Offset = At;
      S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
      S.Size = Get24(Stream.data() + At);
      if (S.Size == MaxSize24) {
        if (Left < sizeof(EFI_COMMON_SECTION_HEADER2)) {
          Parent.Problem = "truncated extended section header at " + std::string(Where) + " " + Hex(At);
          return;
        }
        S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
        S.Size = Load<uint32_t>(Stream, At + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
      }
      if (S.Size < S.HeaderSize || S.Size > Left) {
        Parent.Problem = "section at " + std::string(Where) + " " + Hex(At) + " has size " + Hex(S.Size) + " past the end";
        return;
      }
      S.Bytes = Stream.subspan(At, S.Size);
      Open(S, Depth);
      At += S.Size;
      Parent.Children.push_back(std::move(S));
      // Firmware reads the next section at the next 4-byte boundary of the stream, whatever lies
      // between (a stream inside an encapsulation need not start on one in its section).
      const uint64_t Next = std::min<uint64_t>(Start + AlignUp(At - Start, SectionAlignment), Stream.size());
      if (Next != Stream.size() && !AllOf(Stream.subspan(At, Next - At), 0))
        Parent.Notes.push_back("section at " + std::string(Where) + " " + Hex(At) + " is not 4-byte aligned");
      At = Next;
    }
  }

 private:
  void Files(Node& V, unsigned Depth) {
    VolumeFields& Fields = V.Volume();
    const uint8_t Erased = ErasedValue(Fields.ErasePolarity());
    for (uint64_t At = AlignUp(V.HeaderSize, FileAlignment);;) {
      if (At + sizeof(EFI_FFS_FILE_HEADER) > V.Size) {
        Fields.FreeOffset = std::min<uint64_t>(At, V.Size);
        break;
      }
      const ByteSpan Rest = V.Bytes.subspan(At);
      if (AllOf(Rest.first(sizeof(EFI_FFS_FILE_HEADER)), Erased)) {
        Fields.FreeOffset = At;
        if (!AllOf(Rest, Erased))
          V.Notes.push_back("the space after its last file, from " + Hex(At) + ", is not all erased");
        break;
      }
      Node F;
      std::string Why;
      if (!FileAt(F, Rest, Fields.ErasePolarity(), Fields.Ffs1, Depth, Why)) {
        V.Problem = "offset " + Hex(At) + ": " + Why;
        Fields.FreeOffset = At;
        break;
      }
      if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Fields.Ffs3 && !Fields.Ffs1 && F.Problem.empty()) {
        F.Problem = "a large file in an FFS2 volume";
        F.Children.clear();
      }
      F.Offset = At;
      At = AlignUp(At + F.Size, FileAlignment);
      V.Children.push_back(std::move(F));
    }
  }

  // An FFS1 file has no large form; its attribute bit 0 says a tail ends it instead.
  bool FileAt(Node& F, ByteSpan Rest, bool ErasePolarity, bool Ffs1, unsigned Depth, std::string& Why) {
    EFI_FFS_FILE_HEADER Header;
    std::memcpy(&Header, Rest.data(), sizeof Header);
    F.Kind = NodeKind::File;
    FileFields& Fields = F.Shape.emplace<FileFields>();
    Fields.Name = Header.Name;
    Fields.Type = Header.Type;
    Fields.Attributes = Header.Attributes;
    Fields.State = ErasePolarity ? static_cast<uint8_t>(~Header.State) : Header.State;
    F.HeaderSize = Ffs1 ? sizeof(EFI_FFS_FILE_HEADER) : FileHeaderSize(Header.Attributes);
    const std::string Which = "firmware file " + GuidText(Header.Name);
    if (Rest.size() < F.HeaderSize) {
      Why = Which + ": shorter than its large-file header";
      return false;
    }
    F.Size = F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)
                 ? Load<uint64_t>(Rest, __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
                 : Get24(Header.Size);
    // A header still being written, or found bad, has no size to trust: firmware steps over
    // the header alone and looks for the next file at the next 8-byte boundary.
    if (!(Fields.State & UndefinedStateBits) && Fields.HeaderOnly()) F.Size = F.HeaderSize;
    if (F.Size < F.HeaderSize || F.Size > Rest.size()) {
      Why = Which + ": size " + Hex(F.Size) + " does not fit in " + Hex(Rest.size()) + " bytes";
      return false;
    }
    F.Bytes = Rest.first(F.Size);
    if (Fields.State & UndefinedStateBits) {
      F.Problem = "state " + Hex(Header.State) + " has bits set that no file state defines";
      return true;
    }
    if (Fields.HeaderOnly()) return true;
    if (!(Fields.State & EFI_FILE_HEADER_VALID) || (Fields.State & EFI_FILE_HEADER_INVALID)) return true;
    const uint8_t HeaderSum = static_cast<uint8_t>(Sum8(F.Bytes.data(), F.HeaderSize) - Header.State - Header.FileChecksum);
    if (HeaderSum != 0) {
      F.Problem = "bad header checksum (header sums to " + Hex(HeaderSum) + ", not 0)";
      return true;
    }
    if (!Fields.Live()) return true;
    ByteSpan Content = F.Bytes;
    if (Ffs1 && (Header.Attributes & FFS_ATTRIB_TAIL_PRESENT)) {
      if (F.Size < F.HeaderSize + FFS1_FILE_TAIL_SIZE) {
        F.Problem = "too short for the tail its attributes announce";
        return true;
      }
      Content = F.Bytes.first(F.Size - FFS1_FILE_TAIL_SIZE);
      const auto Tail = Load<uint16_t>(F.Bytes, Content.size());
      const auto Integrity = Load<uint16_t>(F.Bytes, __builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum));
      if (Tail != static_cast<uint16_t>(~Integrity)) {
        F.Problem = "tail " + Hex(Tail) + " is not the inverted IntegrityCheck " + Hex(Integrity);
        return true;
      }
    }
    const ByteSpan Data = Content.subspan(F.HeaderSize);
    const uint8_t Fixed = Ffs1 ? FFS1_FIXED_CHECKSUM : FFS_FIXED_CHECKSUM;
    if (Header.Attributes & FFS_ATTRIB_CHECKSUM) {
      if (static_cast<uint8_t>(Sum8(Data.data(), Data.size()) + Header.FileChecksum) != 0) {
        F.Problem = "bad file checksum";
        return true;
      }
    } else if (Header.FileChecksum != Fixed) {
      F.Problem = "file checksum is " + Hex(Header.FileChecksum) + " without FFS_ATTRIB_CHECKSUM, want " + Hex(Fixed);
      return true;
    }
    if (HoldsSections(Fields.Type)) Sections(F, Content, F.HeaderSize, "file offset", Depth);
    else if (Fields.Type == EFI_FV_FILETYPE_RAW) RomImages(F, Content, F.HeaderSize);
    return true;
  }

  // The images of the option ROM at Start of Bytes, as Parent's children, when one is there.
  // Refuses (false, with why) only where Bytes hold the ROM's signature and the chain does not
  // read; an EFI image that cannot be decoded is kept with its problem.
  bool RomImages(Node& Parent, ByteSpan Bytes, uint64_t Start, std::string* Why = nullptr) {
    const ByteSpan Rom = Bytes.subspan(Start);
    if (Rom.size() < 2 || Rom[0] != 0x55 || Rom[1] != 0xAA) return false;
    OptionRom Chain;
    OptionRomError Refusal;
    if (!ParseOptionRom(Rom.data(), Rom.size(), Chain, Refusal)) {
      if (Why) *Why = "option ROM image at " + Hex(Refusal.ImageOffset) + ": " + OptionRomRefusalText(Refusal.Refusal);
      return false;
    }
    for (UINTN I = 0; I < Chain.ImageCount; ++I) {
      const OptionRomImage& Image = Chain.Images[I];
      Node R;
      R.Kind = NodeKind::RomImage;
      RomImageFields& Fields = R.Shape.emplace<RomImageFields>();
      R.Offset = Start + Image.Offset;
      R.Size = Image.Length;
      R.Bytes = Rom.subspan(Image.Offset, Image.Length);
      Fields.VendorId = Image.VendorId;
      Fields.DeviceId = Image.DeviceId;
      Fields.CodeType = Image.CodeType;
      Fields.Efi = Image.Efi;
      Fields.Subsystem = Image.EfiSubsystem;
      Fields.Machine = Image.EfiMachine;
      Fields.Compression = Image.EfiCompression;
      if (Image.Efi) DecodeRomImage(R, Image);
      Parent.Children.push_back(std::move(R));
    }
    return true;
  }

  void DecodeRomImage(Node& R, const OptionRomImage& Image) {
    RomImageFields& Fields = R.RomImage();
    if (Image.EfiImageOffset >= Image.EfiImageEnd) {
      R.Problem = "its EFI image offset " + Hex(Image.EfiImageOffset) + " is past its initialized size " +
                  Hex(Image.EfiImageEnd);
      return;
    }
    const ByteSpan Data = R.Bytes.subspan(Image.EfiImageOffset, Image.EfiImageEnd - Image.EfiImageOffset);
    if (Fields.Compression == 0) {
      Fields.Decoded.assign(Data.begin(), Data.end());
      return;
    }
    const codecs::Codec* C =
        Fields.Compression == OptionRomEfiCompressed ? codecs::ForCompressionType(EFI_STANDARD_COMPRESSION) : nullptr;
    if (!C) {
      R.Problem = "its EFI image's compression type " + std::to_string(Fields.Compression) + " is none a codec here reads";
      return;
    }
    auto Decoded = Run(*C, {}, Data, R.Problem);
    if (!Decoded) return;
    Fields.Codec = C;
    Fields.Decoded = std::move(*Decoded);
  }

  // What codec C decodes, within what the walk may still decode; nullopt with Problem set when
  // it refuses or the walk has decoded its limit.
  std::optional<Bytes> Run(const codecs::Codec& C, ByteSpan Fields, ByteSpan Data, std::string& Problem) {
    if (Total >= Limit.MaxTotalSize) {
      Problem = "more than " + Hex(Limit.MaxTotalSize) + " bytes decoded in all";
      return std::nullopt;
    }
    std::string Why;
    const auto Start = Clock::now();
    auto Content = C.Decode(Fields, Data, std::min(Limit.MaxStreamSize, Limit.MaxTotalSize - Total), Why);
    DecodeTime += Clock::now() - Start;
    if (!Content) {
      Problem = std::string(C.Name) + ": " + Why;
      return std::nullopt;
    }
    Total += Content->size();
    return Content;
  }

  void Open(Node& S, unsigned Depth) {
    SectionFields& Fields = S.Section();
    if (Fields.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      if (Depth + 1 > Limit.MaxDepth) {
        S.Problem = "nested deeper than " + std::to_string(Limit.MaxDepth);
        return;
      }
      Fields.ContentOffset = S.HeaderSize;
      Node V = Volume(S.Bytes.subspan(S.HeaderSize), Depth + 1);
      V.Offset = S.HeaderSize;
      S.Children.push_back(std::move(V));
    } else if (Fields.Type == EFI_SECTION_GUID_DEFINED) {
      if (S.Size < S.HeaderSize + GuidDefinedFields) {
        S.Problem = "GUID-defined section shorter than its header";
        return;
      }
      std::memcpy(&Fields.Guid, S.Bytes.data() + S.HeaderSize, sizeof Fields.Guid);
      Fields.DataOffset = Load<uint16_t>(S.Bytes, S.HeaderSize + sizeof(EFI_GUID));
      Fields.GuidAttributes = Load<uint16_t>(S.Bytes, S.HeaderSize + sizeof(EFI_GUID) + 2);
      if (Fields.DataOffset < S.HeaderSize + GuidDefinedFields || Fields.DataOffset > S.Size) {
        S.Problem = "GUID-defined section's DataOffset " + Hex(Fields.DataOffset) + " is out of range";
        return;
      }
      if (const codecs::Codec* C = codecs::ForGuid(Fields.Guid)) {
        const uint32_t FieldsStart = S.HeaderSize + GuidDefinedFields;
        Decode(S, *C, S.Bytes.subspan(FieldsStart, Fields.DataOffset - FieldsStart), S.Bytes.subspan(Fields.DataOffset),
               Depth);
      } else if (!(Fields.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        Fields.ContentOffset = Fields.DataOffset;
        Nested(S, S.Bytes, Fields.DataOffset, Depth);
      } else {
        S.Problem = "GUID-defined section " + GuidText(Fields.Guid) + ", an unknown compression or encoding";
      }
    } else if (Fields.Type == EFI_SECTION_COMPRESSION) {
      if (S.Size < S.HeaderSize + CompressionFields) {
        S.Problem = "compression section shorter than its header";
        return;
      }
      Fields.CompressionType = S.Bytes[S.HeaderSize + sizeof(uint32_t)];
      const uint32_t Declared = Load<uint32_t>(S.Bytes, S.HeaderSize);
      if (Fields.CompressionType == EFI_NOT_COMPRESSED) {
        Fields.ContentOffset = S.HeaderSize + CompressionFields;
        if (S.Size - Fields.ContentOffset != Declared)
          S.Notes.push_back("holds " + Hex(S.Size - Fields.ContentOffset) + " bytes, its header says " + Hex(Declared));
        Nested(S, S.Bytes, Fields.ContentOffset, Depth);
      } else if (const auto Rows = codecs::AllForCompressionType(Fields.CompressionType); !Rows.empty()) {
        // The first row's reading stands unless it fails, or its content is not the length the
        // header gives or does not parse as sections, and a later row's reading is clean.
        const Node Unread = S;
        const auto Clean = [&](const Node& N) {
          return N.Problem.empty() && N.Section().Decoded.size() == Declared;
        };
        Decode(S, *Rows.front(), {}, S.Bytes.subspan(S.HeaderSize + CompressionFields), Depth);
        for (size_t I = 1; I < Rows.size() && !Clean(S); ++I) {
          Node Other = Unread;
          Decode(Other, *Rows[I], {}, Other.Bytes.subspan(Other.HeaderSize + CompressionFields), Depth);
          if (Clean(Other)) S = std::move(Other);
        }
        const SectionFields& Read = S.Section();
        if (Read.Codec && Read.Decoded.size() != Declared)
          S.Notes.push_back("decompresses to " + Hex(Read.Decoded.size()) + " bytes, its header says " + Hex(Declared));
      } else {
        S.Problem = "a compression section of type " + std::to_string(Fields.CompressionType) +
                    ", which no codec here reads";
      }
    } else if (Fields.Type == EFI_SECTION_RAW) {
      RomImages(S, S.Bytes, S.HeaderSize);
    }
  }

  void Nested(Node& S, ByteSpan Stream, uint64_t Start, unsigned Depth) {
    if (Depth + 1 > Limit.MaxDepth) {
      S.Problem = "nested deeper than " + std::to_string(Limit.MaxDepth);
      return;
    }
    Sections(S, Stream, Start, "offset", Depth + 1);
  }

  void Decode(Node& S, const codecs::Codec& C, ByteSpan Fields, ByteSpan Data, unsigned Depth) {
    if (Depth + 1 > Limit.MaxDepth) {
      S.Problem = "nested deeper than " + std::to_string(Limit.MaxDepth);
      return;
    }
    auto Content = Run(C, Fields, Data, S.Problem);
    if (!Content) return;
    S.Section().Codec = &C;
    S.Section().Decoded = std::move(*Content);
    Sections(S, S.Section().Decoded, 0, "offset", Depth + 1);
  }

  const Limits& Limit;
  std::chrono::nanoseconds& DecodeTime;
  uint64_t Total = 0;
};

}  // namespace

Node ReadVolume(ByteSpan Bytes, const Limits& Limit) {
  std::chrono::nanoseconds Ignored{0};
  return Walker(Limit, Ignored).Volume(Bytes, 0);
}

std::optional<Node> ReadFile(ByteSpan Bytes, bool ErasePolarity, const Limits& Limit, std::string& Error) {
  std::chrono::nanoseconds Ignored{0};
  Node F;
  if (!Walker(Limit, Ignored).File(F, Bytes, ErasePolarity, 0, Error)) return std::nullopt;
  return F;
}

Node ReadSectionStream(ByteSpan Stream, const Limits& Limit) {
  std::chrono::nanoseconds Ignored{0};
  Node Parent;
  Parent.Kind = NodeKind::Section;
  Parent.Shape.emplace<SectionFields>();
  Parent.Bytes = Stream;
  Parent.Size = Stream.size();
  Walker(Limit, Ignored).Sections(Parent, Stream, 0, "offset", 0);
  return Parent;
}

namespace {

// The volumes in Parent's bytes, as its children.
void FindVolumes(Walker& Walk, Node& Parent) {
  const ByteSpan Bytes = Parent.Bytes;
  constexpr uint64_t HeaderSize = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
  for (uint64_t At = 0; At + HeaderSize <= Bytes.size(); At += FileAlignment) {
    if (Load<uint32_t>(Bytes, At + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
      continue;
    const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Bytes, At);
    if (Header.HeaderLength < HeaderSize + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || Header.HeaderLength % 2 != 0 ||
        Header.HeaderLength > Bytes.size() - At || Sum16(Bytes.data() + At, Header.HeaderLength) != 0) {
      Parent.Notes.push_back("a _FVH signature at " + Hex(At) + " without a valid volume header");
      continue;
    }
    Node V = Walk.Volume(Bytes.subspan(At), 0);
    V.Offset = At;
    // A volume cut short covers the rest of the image: there may be more volumes in it.
    const uint64_t Length = V.Size == Bytes.size() - At && !V.Problem.empty() ? FileAlignment : V.Size;
    Parent.Children.push_back(std::move(V));
    At = AlignUp(At + Length, FileAlignment) - FileAlignment;
  }
}

}  // namespace

std::optional<Tree> ReadImage(ByteSpan Image, const Limits& Limit, std::string& Error) {
  Tree T;
  T.Root.Bytes = Image;
  T.Root.Size = Image.size();
  Walker Walk(Limit, T.DecodeTime);
  Node* Searched = &T.Root;
  std::string RomProblem;
  if (Walk.Rom(T.Root, RomProblem)) return T;
  if (Image.size() >= FlashDescriptorSignatureOffset + 4 &&
      Load<uint32_t>(Image, FlashDescriptorSignatureOffset) == FlashDescriptorSignature) {
    const auto Descriptor = ReadFlashDescriptor(Image, Error);
    if (!Descriptor) return std::nullopt;
    T.Root.Shape = ImageFields{Descriptor->Faults};
    for (const std::string& Fault : Descriptor->Faults) T.Root.Notes.push_back("flash descriptor: " + Fault);
    for (const FlashRegion& R : Descriptor->Regions) {
      Node Region;
      Region.Kind = NodeKind::Region;
      Region.Shape = RegionFields{R.Index};
      Region.Offset = R.Base;
      Region.Size = R.Size();
      Region.Bytes = Image.subspan(R.Base, R.Size());
      T.Root.Children.push_back(std::move(Region));
    }
    const auto Bios = std::find_if(T.Root.Children.begin(), T.Root.Children.end(),
                                   [](const Node& R) { return R.Region().Index == FlashRegionBios; });
    if (Bios == T.Root.Children.end()) {
      Error = "its flash descriptor has no BIOS region";
      return std::nullopt;
    }
    Searched = &*Bios;
  }
  FindVolumes(Walk, *Searched);
  if (Searched->Children.empty()) {
    Error = "not a flash image: no firmware volume in its " + Hex(Searched->Size) + " bytes" +
            (Searched == &T.Root ? "" : " of BIOS region");
    if (!Searched->Notes.empty()) Error += " (" + Searched->Notes.front() + ")";
    if (!RomProblem.empty()) Error += "; nor a PCI option ROM: " + RomProblem;
    return std::nullopt;
  }
  return T;
}

std::string ProblemOnPath(const Tree& T, const NodePath& Path) {
  const Node* N = &T.Root;
  // The regions' bytes are not each region's own: what is written into one may be another's.
  if (const auto& Faults = T.Root.Image().DescriptorFaults; !Faults.empty())
    return "flash descriptor: " + Faults.front() + "; no edit is written into such an image";
  for (size_t Depth = 0; Depth < Path.size(); ++Depth) {
    N = &N->Children[Path[Depth]];
    const NodePath Here(Path.begin(), Path.begin() + static_cast<long>(Depth) + 1);
    if (!N->Problem.empty()) return Describe(T, Here) + ": " + N->Problem;
    if (N->Kind == NodeKind::Section && N->Section().UncheckedAuthentication())
      return Describe(T, Here) + ": marked EFI_GUIDED_SECTION_AUTH_STATUS_VALID with GUID " +
             GuidText(N->Section().Guid) + ", whose signature or digest over its content this tool cannot write "
             "again: an edit inside it would leave it stale";
    if (N->Kind != NodeKind::Volume) continue;
    const VolumeFields& V = N->Volume();
    if (V.Ffs1)
      return Describe(T, Here) + ": a Framework (FFS1) volume, not written: a PI DXE core does not dispatch from "
                                 "Framework volumes, so a driver there would never run";
    // A volume on the path is written again: none of its files may be one firmware rejects.
    for (const Node& F : N->Children)
      if (!F.Problem.empty())
        return Describe(T, Here) + " > file " + GuidText(F.File().Name) + " at " + Hex(F.Offset) + ": " + F.Problem;
    if (!AllOf(N->Bytes.subspan(V.FreeOffset), ErasedValue(V.ErasePolarity())))
      return Describe(T, Here) + ": the space after its last file, from " + Hex(V.FreeOffset) + ", is not all erased";
  }
  return "";
}

namespace {

// The strict readers: a node the tree reader opened, refused for whatever it noticed, even what
// firmware tolerates.
std::optional<std::vector<ParsedSection>> StrictSections(const Node& Parent, std::string& Error) {
  if (!Parent.Problem.empty() || !Parent.Notes.empty()) {
    Error = Parent.Notes.empty() ? Parent.Problem : Parent.Notes.front();  // a note comes from earlier bytes
    return std::nullopt;
  }
  std::vector<ParsedSection> Sections;
  for (const Node& S : Parent.Children)
    Sections.push_back({S.Section().Type, S.Offset, S.HeaderSize, static_cast<uint32_t>(S.Size),
                        Bytes(S.Bytes.begin() + S.HeaderSize, S.Bytes.end())});
  return Sections;
}

std::optional<ParsedFile> StrictFile(const Node& N, std::string& Error) {
  const FileFields& F = N.File();
  const std::string Which = "firmware file " + GuidText(F.Name);
  if (!N.Problem.empty() || !N.Notes.empty()) {
    Error = Which + ": " + (N.Notes.empty() ? N.Problem : N.Notes.front());  // a note comes from earlier bytes
    return std::nullopt;
  }
  if ((F.State & ValidFileState) != ValidFileState || !F.Live()) {
    Error = Which + ": state " + Hex(F.State) + " (as with erase polarity 0) is not header and data valid";
    return std::nullopt;
  }
  ParsedFile Parsed{F.Name, F.Type, F.Attributes, F.State, N.HeaderSize, N.Offset, N.Size, {}};
  if (HoldsSections(F.Type)) {
    auto Sections = StrictSections(N, Error);
    if (!Sections) {
      Error = Which + ": " + Error;
      return std::nullopt;
    }
    Parsed.Sections = std::move(*Sections);
  }
  return Parsed;
}

}  // namespace

std::optional<std::vector<ParsedSection>> ReadSections(ByteSpan Stream, std::string& Error) {
  return StrictSections(ReadSectionStream(Stream, {}), Error);
}

std::optional<ParsedFile> ReadFirmwareFile(ByteSpan File, bool ErasePolarity, std::string& Error) {
  const auto F = ReadFile(File, ErasePolarity, {}, Error);
  if (!F) return std::nullopt;
  return StrictFile(*F, Error);
}

std::optional<ParsedVolume> ReadFirmwareVolume(ByteSpan Volume, std::string& Error) {
  const Node V = ReadVolume(Volume, {});
  const VolumeFields& Fields = V.Volume();
  if (!V.Problem.empty() || !V.Notes.empty() || Fields.Ffs1) {
    Error = "volume: " + (Fields.Ffs1 ? "a Framework (FFS1) volume" : V.Problem.empty() ? V.Notes.front() : V.Problem);
    return std::nullopt;
  }
  ParsedVolume Parsed{V.Size, Fields.Attributes, Fields.BlockSize, static_cast<uint16_t>(V.HeaderSize), Fields.Ffs3,
                      Fields.FvName, Fields.FreeOffset, {}};
  for (const Node& F : V.Children) {
    auto File = StrictFile(F, Error);
    if (!File) {
      Error = "volume offset " + Hex(F.Offset) + ": " + Error;
      return std::nullopt;
    }
    Parsed.Files.push_back(std::move(*File));
  }
  return Parsed;
}

}  // namespace pi_image
