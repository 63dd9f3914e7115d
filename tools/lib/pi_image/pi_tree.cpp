#include "pi_tree.h"

#include "flash_descriptor.h"

#include <algorithm>
#include <cstring>

namespace pi_image {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t SectionAlignment = 4;
constexpr uint32_t GuidDefinedFields = sizeof(EFI_GUID) + 2 * sizeof(uint16_t);
constexpr uint32_t CompressionFields = sizeof(uint32_t) + sizeof(uint8_t);
// State bits the PI specification leaves undefined: firmware takes a file with one of them set
// for a corrupt volume.
constexpr uint8_t UndefinedStateBits = 0xC0;

bool AllOf(ByteSpan Bytes, uint8_t Value) {
  return std::all_of(Bytes.begin(), Bytes.end(), [&](uint8_t B) { return B == Value; });
}

uint8_t HighestBit(uint8_t Value) {
  uint8_t Bit = 0x80;
  while (Bit != 0 && !(Value & Bit)) Bit >>= 1;
  return Bit;
}

class Walker {
 public:
  Walker(const Limits& Limit, std::chrono::nanoseconds& DecodeTime) : Limit(Limit), DecodeTime(DecodeTime) {}

  // Bytes runs from the volume's start to the end of what holds it.
  Node Volume(ByteSpan Bytes, unsigned Depth) {
    Node V;
    V.Kind = NodeKind::Volume;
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
    V.Attributes = Header.Attributes;
    V.BlockSize = Header.BlockMap[0].Length;
    if (!AllOf(ByteSpan(Header.ZeroVector, sizeof Header.ZeroVector), 0)) V.Notes.push_back("zero vector is not zero");
    if (Header.FvLength > Bytes.size())
      return Refuse("FvLength " + Hex(Header.FvLength) + " runs past the " + Hex(Bytes.size()) +
                    " bytes there (truncated)");
    if (Header.FvLength < Header.HeaderLength) return Refuse("FvLength " + Hex(Header.FvLength) + " is shorter than its header");
    V.Size = Header.FvLength;
    V.Bytes = Bytes.first(V.Size);
    V.Ffs3 = EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    V.Ffs1 = EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM_GUID);
    if (!V.Ffs3 && !V.Ffs1 && !EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID))
      return Refuse("file system " + GuidText(Header.FileSystemGuid) + ", not a firmware file system");
    // A Framework volume header has reserved bytes where the extended header offset is.
    const bool Framework = V.Ffs1 && Header.Revision == EFI_FVH_REVISION_FRAMEWORK;
    if (Header.Revision != EFI_FVH_REVISION && !Framework)
      return Refuse("revision " + std::to_string(Header.Revision) + ", not " + (V.Ffs1 ? "1 or 2" : "2"));
    if (Framework) Header.ExtHeaderOffset = 0;
    uint64_t Mapped = 0;
    for (uint32_t At = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; At += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
      if (At + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > Header.HeaderLength) return Refuse("block map has no {0, 0} end");
      const auto Entry = Load<EFI_FV_BLOCK_MAP_ENTRY>(Bytes, At);
      if (Entry.NumBlocks == 0 && Entry.Length == 0) break;
      ++V.BlockMapEntries;
      Mapped += uint64_t{Entry.NumBlocks} * Entry.Length;  // each product fits; there are fewer than 2^16 of them
    }
    if (Mapped != Header.FvLength)
      V.Notes.push_back("block map covers " + Hex(Mapped) + " bytes, FvLength is " + Hex(Header.FvLength));
    if (Header.ExtHeaderOffset != 0) {
      const uint64_t At = Header.ExtHeaderOffset;
      V.ExtHeaderOffset = At;
      if (At < Header.HeaderLength || At + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > V.Size)
        return Refuse("extended header offset " + Hex(At) + " is outside the volume's file area");
      const auto Ext = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Bytes, At);
      if (Ext.ExtHeaderSize < sizeof Ext || At + Ext.ExtHeaderSize > V.Size)
        return Refuse("extended header size " + Hex(Ext.ExtHeaderSize) + " is out of range");
      V.FvName = Ext.FvName;
    }
    Files(V, Depth);
    // The extended header lives in the data of a pad file; found anywhere else, its name is
    // whatever bytes happen to be there.
    if (V.Problem.empty() && V.ExtHeaderOffset != 0) {
      const bool InPad = std::any_of(V.Children.begin(), V.Children.end(), [&](const Node& F) {
        return F.Type == EFI_FV_FILETYPE_FFS_PAD && V.ExtHeaderOffset >= F.Offset + F.HeaderSize &&
               V.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) <= F.Offset + F.Size;
      });
      if (!InPad) {
        V.FvName.reset();
        V.Children.clear();
        return Refuse("extended header at " + Hex(V.ExtHeaderOffset) + " is not inside a pad file");
      }
    }
    return V;
  }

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
      S.Offset = At;
      S.Type = Stream[At + 3];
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
    const uint8_t Erased = ErasedValue(V.ErasePolarity());
    for (uint64_t At = AlignUp(V.HeaderSize, FileAlignment);;) {
      if (At + sizeof(EFI_FFS_FILE_HEADER) > V.Size) {
        V.FreeOffset = std::min<uint64_t>(At, V.Size);
        break;
      }
      const ByteSpan Rest = V.Bytes.subspan(At);
      if (AllOf(Rest.first(sizeof(EFI_FFS_FILE_HEADER)), Erased)) {
        V.FreeOffset = At;
        if (!AllOf(Rest, Erased))
          V.Notes.push_back("the space after its last file, from " + Hex(At) + ", is not all erased");
        break;
      }
      Node F;
      std::string Why;
      if (!FileAt(F, Rest, V.ErasePolarity(), V.Ffs1, Depth, Why)) {
        V.Problem = "offset " + Hex(At) + ": " + Why;
        V.FreeOffset = At;
        break;
      }
      if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !V.Ffs3 && !V.Ffs1 && F.Problem.empty()) {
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
    F.Name = Header.Name;
    F.Type = Header.Type;
    F.FileAttributes = Header.Attributes;
    F.State = ErasePolarity ? static_cast<uint8_t>(~Header.State) : Header.State;
    F.HeaderSize = Ffs1 ? sizeof(EFI_FFS_FILE_HEADER) : FileHeaderSize(Header.Attributes);
    const std::string Which = "firmware file " + GuidText(Header.Name);
    if (Rest.size() < F.HeaderSize) {
      Why = Which + ": shorter than its large-file header";
      return false;
    }
    F.Size = F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)
                 ? Load<uint64_t>(Rest, __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
                 : Get24(Header.Size);
    if (F.Size < F.HeaderSize || F.Size > Rest.size()) {
      Why = Which + ": size " + Hex(F.Size) + " does not fit in " + Hex(Rest.size()) + " bytes";
      return false;
    }
    F.Bytes = Rest.first(F.Size);
    if (F.State & UndefinedStateBits) {
      F.Problem = "state " + Hex(Header.State) + " has bits set that no file state defines";
      return true;
    }
    if (!(F.State & EFI_FILE_HEADER_VALID) || (F.State & EFI_FILE_HEADER_INVALID)) return true;
    const uint8_t HeaderSum = static_cast<uint8_t>(Sum8(F.Bytes.data(), F.HeaderSize) - Header.State - Header.FileChecksum);
    if (HeaderSum != 0) {
      F.Problem = "bad header checksum (header sums to " + Hex(HeaderSum) + ", not 0)";
      return true;
    }
    if (!F.Live()) return true;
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
    if (HoldsSections(F.Type)) Sections(F, Content, F.HeaderSize, "file offset", Depth);
    return true;
  }

  void Open(Node& S, unsigned Depth) {
    if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      if (Depth + 1 > Limit.MaxDepth) {
        S.Problem = "nested deeper than " + std::to_string(Limit.MaxDepth);
        return;
      }
      S.ContentOffset = S.HeaderSize;
      Node V = Volume(S.Bytes.subspan(S.HeaderSize), Depth + 1);
      V.Offset = S.HeaderSize;
      S.Children.push_back(std::move(V));
    } else if (S.Type == EFI_SECTION_GUID_DEFINED) {
      if (S.Size < S.HeaderSize + GuidDefinedFields) {
        S.Problem = "GUID-defined section shorter than its header";
        return;
      }
      std::memcpy(&S.SectionGuid, S.Bytes.data() + S.HeaderSize, sizeof S.SectionGuid);
      S.DataOffset = Load<uint16_t>(S.Bytes, S.HeaderSize + sizeof(EFI_GUID));
      S.GuidAttributes = Load<uint16_t>(S.Bytes, S.HeaderSize + sizeof(EFI_GUID) + 2);
      if (S.DataOffset < S.HeaderSize + GuidDefinedFields || S.DataOffset > S.Size) {
        S.Problem = "GUID-defined section's DataOffset " + Hex(S.DataOffset) + " is out of range";
        return;
      }
      if (const codecs::Codec* C = codecs::ForGuid(S.SectionGuid)) {
        const uint32_t FieldsStart = S.HeaderSize + GuidDefinedFields;
        Decode(S, *C, S.Bytes.subspan(FieldsStart, S.DataOffset - FieldsStart), S.Bytes.subspan(S.DataOffset), Depth);
      } else if (!(S.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        S.ContentOffset = S.DataOffset;
        Nested(S, S.Bytes, S.DataOffset, Depth);
      } else {
        S.Problem = "GUID-defined section " + GuidText(S.SectionGuid) + ", an unknown compression or encoding";
      }
    } else if (S.Type == EFI_SECTION_COMPRESSION) {
      if (S.Size < S.HeaderSize + CompressionFields) {
        S.Problem = "compression section shorter than its header";
        return;
      }
      S.CompressionType = S.Bytes[S.HeaderSize + sizeof(uint32_t)];
      const uint32_t Declared = Load<uint32_t>(S.Bytes, S.HeaderSize);
      if (S.CompressionType == EFI_NOT_COMPRESSED) {
        S.ContentOffset = S.HeaderSize + CompressionFields;
        if (S.Size - S.ContentOffset != Declared)
          S.Notes.push_back("holds " + Hex(S.Size - S.ContentOffset) + " bytes, its header says " + Hex(Declared));
        Nested(S, S.Bytes, S.ContentOffset, Depth);
      } else if (const codecs::Codec* C = codecs::ForCompressionType(S.CompressionType)) {
        Decode(S, *C, {}, S.Bytes.subspan(S.HeaderSize + CompressionFields), Depth);
        if (S.Codec && S.Decoded.size() != Declared)
          S.Notes.push_back("decompresses to " + Hex(S.Decoded.size()) + " bytes, its header says " + Hex(Declared));
      } else {
        S.Problem = "a compression section of type " + std::to_string(S.CompressionType) +
                    ", which no codec here reads";
      }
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
    if (Total >= Limit.MaxTotalSize) {
      S.Problem = "more than " + Hex(Limit.MaxTotalSize) + " bytes decoded in all";
      return;
    }
    std::string Why;
    const auto Start = Clock::now();
    auto Content = C.Decode(Fields, Data, std::min(Limit.MaxStreamSize, Limit.MaxTotalSize - Total), Why);
    DecodeTime += Clock::now() - Start;
    if (!Content) {
      S.Problem = std::string(C.Name) + ": " + Why;
      return;
    }
    Total += Content->size();
    S.Codec = &C;
    S.Decoded = std::move(*Content);
    Sections(S, S.Decoded, 0, "offset", Depth + 1);
  }

  const Limits& Limit;
  std::chrono::nanoseconds& DecodeTime;
  uint64_t Total = 0;
};

// The bytes of Stream from Start with the child at Index replaced by New: the children after it
// move with it, each still on a 4-byte boundary; the bytes between them stay as they were.
Bytes Splice(const Node& Parent, ByteSpan Stream, uint64_t Start, size_t Index, ByteSpan New) {
  const Node& Old = Parent.Children[Index];
  Bytes Out(Stream.begin() + static_cast<long>(Start), Stream.begin() + static_cast<long>(Old.Offset));
  Out.insert(Out.end(), New.begin(), New.end());
  if (Index + 1 < Parent.Children.size()) {
    Out.resize(AlignUp(Out.size(), SectionAlignment), 0);
    Out.insert(Out.end(), Stream.begin() + static_cast<long>(Parent.Children[Index + 1].Offset), Stream.end());
  } else if (Parent.Kind == NodeKind::Section && Old.Offset + Old.Size < Stream.size() && Parent.IsVolumeImage()) {
    // What a volume-image section holds after its volume stays.
    Out.insert(Out.end(), Stream.begin() + static_cast<long>(Old.Offset + Old.Size), Stream.end());
  }
  return Out;
}

// A section like Old (its type, the form of its header, the fields between its common header
// and Start) whose content from Start on is Content.
std::optional<Bytes> SectionLike(const Node& Old, uint64_t Start, ByteSpan Content) {
  const ByteSpan Fields = Old.Bytes.subspan(Old.HeaderSize, Start - Old.HeaderSize);
  const uint64_t ShortSize = sizeof(EFI_COMMON_SECTION_HEADER) + Fields.size() + Content.size();
  const bool Extended = Old.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2) || ShortSize >= MaxSize24;
  const uint32_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  const uint64_t ContentOffset = HeaderSize + Fields.size();
  const uint64_t Size = ContentOffset + Content.size();
  if (Size > UINT32_MAX) return std::nullopt;
  Bytes Out(Size);
  const auto Size32 = static_cast<uint32_t>(Size);
  Put24(Out.data(), Extended ? MaxSize24 : Size32);
  Out[3] = Old.Type;
  if (Extended) std::memcpy(Out.data() + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), &Size32, 4);
  std::copy(Fields.begin(), Fields.end(), Out.begin() + HeaderSize);
  std::copy(Content.begin(), Content.end(), Out.begin() + static_cast<long>(ContentOffset));
  if (Old.Type == EFI_SECTION_GUID_DEFINED) {
    if (ContentOffset > UINT16_MAX) return std::nullopt;
    const auto DataOffset = static_cast<uint16_t>(ContentOffset);
    std::memcpy(Out.data() + HeaderSize + sizeof(EFI_GUID), &DataOffset, 2);
  }
  return Out;
}

class Builder {
 public:
  Builder(const Tree& T, const NodePath& Path, ByteSpan NewVolume, unsigned Effort, Rebuilt& Out,
          RebuildFailure& Failure)
      : T(T), Path(Path), NewVolume(NewVolume), Effort(Effort), Out(Out), Failure(Failure) {}

  std::optional<Bytes> Build(const Node& N, size_t Depth) {
    if (Depth == Path.size()) return Bytes(NewVolume.begin(), NewVolume.end());
    const size_t Index = Path[Depth];
    const Node& C = N.Children[Index];
    const auto New = Build(C, Depth + 1);
    if (!New) return std::nullopt;
    const NodePath Here(Path.begin(), Path.begin() + static_cast<long>(Depth));
    switch (N.Kind) {
      case NodeKind::Image:
      case NodeKind::Region: {
        if (New->size() != C.Size) return Fail(Describe(T, Here) + ": a volume changed its length");
        Bytes Image(N.Bytes.begin(), N.Bytes.end());
        std::copy(New->begin(), New->end(), Image.begin() + static_cast<long>(C.Offset));
        if (N.Kind == NodeKind::Region) return Image;
        uint64_t First = 0, Last = C.Size;
        while (First < C.Size && (*New)[First] == C.Bytes[First]) ++First;
        while (Last > First && (*New)[Last - 1] == C.Bytes[Last - 1]) --Last;
        Out.ChangedFrom = C.Offset + First;
        Out.ChangedTo = C.Offset + Last;
        return Image;
      }
      case NodeKind::Volume: {
        Bytes Volume(N.Bytes.begin(), N.Bytes.end());
        std::string Why;
        uint64_t Room = 0, Shortfall = 0;
        const NodePath FilePath(Path.begin(), Path.begin() + static_cast<long>(Depth) + 1);
        if (!PlaceInRoom(Volume, N, Index, *New, Room, Shortfall, Why)) {
          Failure = {Describe(T, FilePath) + ": " + Why, Shortfall};
          return std::nullopt;
        }
        Out.Containers.push_back({Describe(T, FilePath), C.Size, New->size(), Room});
        return Volume;
      }
      case NodeKind::File: {
        Bytes File = Splice(N, N.Bytes, 0, Index, *New);
        if (N.HeaderSize == sizeof(EFI_FFS_FILE_HEADER) && File.size() > MaxSize24)
          return Fail(Describe(T, Here) + ": rewritten it is " + Hex(File.size()) +
                      " bytes, too large for its header without the large-file form");
        FinishFile(File);
        return File;
      }
      case NodeKind::Section:
        break;
    }
    const uint64_t Start = N.Codec ? 0 : N.ContentOffset;
    const Bytes Content = Splice(N, N.ChildBytes(), Start, Index, *New);
    std::optional<Bytes> Section;
    if (N.Codec) {
      std::string Why;
      const uint64_t DataStart = N.Type == EFI_SECTION_GUID_DEFINED ? N.DataOffset : N.HeaderSize + CompressionFields;
      const ByteSpan OldData = N.Bytes.subspan(DataStart);
      const unsigned Level = std::min(Effort, N.Codec->Efforts - 1);
      const auto Began = Clock::now();
      const auto Encoded = N.Codec->Encode(Content, OldData, Level, Why);
      Out.EncodeTime += Clock::now() - Began;
      if (!Encoded) return Fail(Describe(T, Here) + ": " + Why);
      if (N.Codec->FieldsSize == 0) {
        Section = SectionLike(N, DataStart, *Encoded);
      } else {
        // The codec writes the fields after the GUID-defined header itself; the data follows them.
        Section = SectionLike(N, N.HeaderSize + GuidDefinedFields, *Encoded);
        if (Section) {
          const uint32_t HeaderSize = Get24(Section->data()) == MaxSize24 ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                                                         : sizeof(EFI_COMMON_SECTION_HEADER);
          const auto DataOffset = static_cast<uint16_t>(HeaderSize + GuidDefinedFields + N.Codec->FieldsSize);
          std::memcpy(Section->data() + HeaderSize + sizeof(EFI_GUID), &DataOffset, sizeof DataOffset);
        }
      }
      Out.Sections.push_back({Describe(T, Here), N.Codec->Name, Content.size(), OldData.size(), Encoded->size(), Level,
                              std::vector<std::string>(N.Codec->Settings, N.Codec->Settings + N.Codec->Efforts)});
    } else {
      Section = SectionLike(N, N.ContentOffset, Content);
    }
    if (!Section) return Fail(Describe(T, Here) + ": rewritten it is too large for its header");
    if (N.Type == EFI_SECTION_COMPRESSION) {
      const auto Length = static_cast<uint32_t>(Content.size());
      const uint32_t HeaderSize = Get24(Section->data()) == MaxSize24 ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                                                     : sizeof(EFI_COMMON_SECTION_HEADER);
      std::memcpy(Section->data() + HeaderSize, &Length, sizeof Length);
    }
    return Section;
  }

 private:
  std::optional<Bytes> Fail(std::string Why) {
    Failure = {std::move(Why), 0};
    return std::nullopt;
  }

  const Tree& T;
  const NodePath& Path;
  ByteSpan NewVolume;
  unsigned Effort;
  Rebuilt& Out;
  RebuildFailure& Failure;
};

}  // namespace

bool Node::Live() const {
  if (Kind != NodeKind::File || (State & UndefinedStateBits)) return false;
  const uint8_t Highest = HighestBit(State);
  return Highest == EFI_FILE_DATA_VALID || Highest == EFI_FILE_MARKED_FOR_UPDATE;
}

const Node& Tree::At(const NodePath& Path) const {
  const Node* N = &Root;
  for (const size_t I : Path) N = &N->Children[I];
  return *N;
}

std::vector<NodePath> Tree::Volumes() const {
  std::vector<NodePath> Found;
  NodePath Path;
  const auto Visit = [&](const auto& Self, const Node& N) -> void {
    if (N.Kind == NodeKind::Volume) Found.push_back(Path);
    for (size_t I = 0; I < N.Children.size(); ++I) {
      Path.push_back(I);
      Self(Self, N.Children[I]);
      Path.pop_back();
    }
  };
  Visit(Visit, Root);
  return Found;
}

std::string Tree::OffsetPath(const NodePath& Path) const {
  std::string Text;
  const Node* N = &Root;
  for (const size_t I : Path) {
    N = &N->Children[I];
    if (!Text.empty()) Text += '/';
    Text += Hex(N->Offset);
  }
  return Text;
}

std::optional<NodePath> Tree::FromOffsetPath(const std::string& Text) const {
  NodePath Path;
  const Node* N = &Root;
  size_t At = 0;
  while (At <= Text.size()) {
    const size_t Slash = std::min(Text.find('/', At), Text.size());
    const std::string Part = Text.substr(At, Slash - At);
    if (Part.size() < 3 || Part.compare(0, 2, "0x") != 0 || Part.size() > 18 ||
        Part.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
      return std::nullopt;
    const uint64_t Offset = std::stoull(Part.substr(2), nullptr, 16);
    const auto Child = std::find_if(N->Children.begin(), N->Children.end(), [&](const Node& C) { return C.Offset == Offset; });
    if (Child == N->Children.end()) return std::nullopt;
    Path.push_back(static_cast<size_t>(Child - N->Children.begin()));
    N = &*Child;
    At = Slash + 1;
  }
  return Path;
}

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
  if (Image.size() >= FlashDescriptorSignatureOffset + 4 &&
      Load<uint32_t>(Image, FlashDescriptorSignatureOffset) == FlashDescriptorSignature) {
    const auto Regions = ReadFlashDescriptor(Image, Error);
    if (!Regions) return std::nullopt;
    for (const FlashRegion& R : *Regions) {
      Node Region;
      Region.Kind = NodeKind::Region;
      Region.Type = static_cast<uint8_t>(R.Index);
      Region.Offset = R.Base;
      Region.Size = R.Size();
      Region.Bytes = Image.subspan(R.Base, R.Size());
      T.Root.Children.push_back(std::move(Region));
    }
    const auto Bios = std::find_if(T.Root.Children.begin(), T.Root.Children.end(),
                                   [](const Node& R) { return R.Type == FlashRegionBios; });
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
    return std::nullopt;
  }
  return T;
}

std::string Describe(const Tree& T, const NodePath& Path) {
  std::string Text;
  const Node* N = &T.Root;
  for (const size_t I : Path) {
    const Node* Parent = N;
    N = &N->Children[I];
    if (!Text.empty()) Text += " > ";
    switch (N->Kind) {
      case NodeKind::Region:
        Text += FlashRegionName(N->Type) + " region at " + Hex(N->Offset);
        break;
      case NodeKind::Volume:
        Text += Parent->Kind == NodeKind::Image || Parent->Kind == NodeKind::Region ? "volume at " + Hex(N->Offset)
                                                                                    : "volume";
        if (N->FvName) Text += " (" + GuidText(*N->FvName) + ")";
        break;
      case NodeKind::File:
        Text += "file " + GuidText(N->Name);
        break;
      case NodeKind::Section:
        Text += N->Codec ? std::string(N->Codec->Name) + " section at " + Hex(N->Offset)
                : N->IsVolumeImage() ? "volume image at " + Hex(N->Offset)
                                     : "section at " + Hex(N->Offset);
        break;
      case NodeKind::Image:
        break;
    }
  }
  return Text.empty() ? "the image" : Text;
}

std::string ProblemOnPath(const Tree& T, const NodePath& Path) {
  const Node* N = &T.Root;
  for (size_t Depth = 0; Depth < Path.size(); ++Depth) {
    N = &N->Children[Path[Depth]];
    const NodePath Here(Path.begin(), Path.begin() + static_cast<long>(Depth) + 1);
    if (!N->Problem.empty()) return Describe(T, Here) + ": " + N->Problem;
    if (N->Kind != NodeKind::Volume) continue;
    if (N->Ffs1)
      return Describe(T, Here) + ": a Framework (FFS1) volume, not written: a PI DXE core does not dispatch from "
                                 "Framework volumes, so a driver there would never run";
    // A volume on the path is written again: none of its files may be one firmware rejects.
    for (const Node& F : N->Children)
      if (!F.Problem.empty())
        return Describe(T, Here) + " > file " + GuidText(F.Name) + " at " + Hex(F.Offset) + ": " + F.Problem;
    const ByteSpan Free = N->Bytes.subspan(N->FreeOffset);
    if (!AllOf(Free, ErasedValue(N->ErasePolarity())))
      return Describe(T, Here) + ": the space after its last file, from " + Hex(N->FreeOffset) + ", is not all erased";
  }
  return "";
}

bool PlaceInRoom(Bytes& Volume, const Node& V, size_t Index, ByteSpan File, uint64_t& Room, uint64_t& Shortfall,
                 std::string& Why) {
  const Node& Old = V.Children[Index];
  size_t Next = Index + 1;
  const auto HoldsExtHeader = [&](const Node& F) {
    return V.ExtHeaderOffset >= F.Offset && V.ExtHeaderOffset < F.Offset + F.Size;
  };
  while (Next < V.Children.size() && V.Children[Next].Type == EFI_FV_FILETYPE_FFS_PAD &&
         V.Children[Next].Problem.empty() && !HoldsExtHeader(V.Children[Next]))
    ++Next;
  const bool ToTheEnd = Next == V.Children.size();
  const uint64_t RoomEnd = ToTheEnd ? V.Size : V.Children[Next].Offset;
  Room = RoomEnd - Old.Offset;
  Shortfall = 0;
  if (File.size() > Room) {
    Shortfall = File.size() - Room;
    Why = "rewritten it is " + Hex(File.size()) + " bytes, more than the " + Hex(Room) + " bytes it has room for (it was " +
          Hex(Old.Size) + "), " + std::to_string(Shortfall) + " bytes short";
    return false;
  }
  const uint64_t End = Old.Offset + File.size();
  const uint8_t Erased = ErasedValue(V.ErasePolarity());
  if (AlignUp(File.size(), FileAlignment) == AlignUp(Old.Size, FileAlignment)) {
    // The same extent: whatever follows stays as it is.
    std::copy(File.begin(), File.end(), Volume.begin() + static_cast<long>(Old.Offset));
    std::fill(Volume.begin() + static_cast<long>(End),
              Volume.begin() + static_cast<long>(std::min(AlignUp(End, FileAlignment), V.Size)), Erased);
    return true;
  }
  const uint64_t GapStart = std::min(AlignUp(End, FileAlignment), RoomEnd);
  const uint64_t Gap = RoomEnd - GapStart;
  if (!ToTheEnd && Gap != 0 && Gap < sizeof(EFI_FFS_FILE_HEADER)) {
    Shortfall = sizeof(EFI_FFS_FILE_HEADER) - Gap;
    Why = "rewritten it leaves " + Hex(Gap) + " bytes before the next file, too few for a pad file, " +
          std::to_string(Shortfall) + " bytes short";
    return false;
  }
  if (!ToTheEnd && Gap > MaxSize24 && !V.Ffs3) {
    Why = "rewritten it leaves a gap of " + Hex(Gap) + " bytes, too large for a pad file of an FFS2 volume";
    return false;
  }
  uint8_t* At = Volume.data();
  std::copy(File.begin(), File.end(), At + Old.Offset);
  std::fill(At + End, At + (ToTheEnd ? RoomEnd : GapStart), Erased);
  if (!ToTheEnd && Gap != 0) {
    const Bytes Pad = PadFile(Gap, V.ErasePolarity());
    std::copy(Pad.begin(), Pad.end(), At + GapStart);
  }
  return true;
}

std::optional<Rebuilt> Rebuild(const Tree& T, const NodePath& Path, ByteSpan NewVolume, RebuildFailure& Failure) {
  unsigned Efforts = 1;
  const Node* N = &T.Root;
  for (const size_t I : Path) {
    N = &N->Children[I];
    if (N->Codec) Efforts = std::max(Efforts, N->Codec->Efforts);
  }
  std::chrono::nanoseconds EncodeTime{0};
  for (unsigned Effort = 0; Effort < Efforts; ++Effort) {
    Rebuilt Out;
    Failure = {};
    auto Image = Builder(T, Path, NewVolume, Effort, Out, Failure).Build(T.Root, 0);
    EncodeTime += Out.EncodeTime;
    if (Image) {
      Out.Image = std::move(*Image);
      Out.EncodeTime = EncodeTime;
      return Out;
    }
    if (Failure.Shortfall == 0) break;
  }
  if (Failure.Shortfall != 0 && Efforts > 1) Failure.Reason += " at the strongest setting tried";
  return std::nullopt;
}

}  // namespace pi_image
