#include "pi_rebuild.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace pi_image {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes of Stream from Start with the child at Index replaced by New: the children after it
// move with it, each still on a 4-byte boundary; the bytes between them stay as they were.
Bytes Splice(const Node& Parent, ByteSpan Stream, uint64_t Start, size_t Index, ByteSpan New) {
  const Node& Old = Parent.Children[Index];
  Bytes Out(Stream.begin() + static_cast<long>(Start), Stream.begin() + static_cast<long>(Old.Offset));
  Out.insert(Out.end(), New.begin(), New.end());
  if (Index + 1 < Parent.Children.size()) {
    Out.resize(AlignUp(Out.size(), SectionAlignment), 0);
    Out.insert(Out.end(), Stream.begin() + static_cast<long>(Parent.Children[Index + 1].Offset), Stream.end());
  } else if (Parent.IsVolumeImage() && Old.Offset + Old.Size < Stream.size()) {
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
  Out[3] = Old.Section().Type;
  if (Extended) std::memcpy(Out.data() + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), &Size32, 4);
  std::copy(Fields.begin(), Fields.end(), Out.begin() + HeaderSize);
  std::copy(Content.begin(), Content.end(), Out.begin() + static_cast<long>(ContentOffset));
  if (Old.Section().Type == EFI_SECTION_GUID_DEFINED) {
    if (ContentOffset > UINT16_MAX) return std::nullopt;
    const auto DataOffset = static_cast<uint16_t>(ContentOffset);
    std::memcpy(Out.data() + HeaderSize + sizeof(EFI_GUID), &DataOffset, 2);
  }
  return Out;
}

class Builder {
 public:
  // Filler: by the depth of an encoded section on the path, the bytes of filler to put after its
  // stream.
  Builder(const Tree& T, const NodePath& Path, ByteSpan NewVolume, unsigned Effort,
          const std::map<size_t, uint64_t>& Filler, Rebuilt& Out, RebuildFailure& Failure)
      : T(T), Path(Path), NewVolume(NewVolume), Effort(Effort), Filler(Filler), Out(Out), Failure(Failure) {}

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
          // Shorter than before by less than a pad file: filler after an encoded stream in it
          // gives it its old size again.
          if (New->size() < C.Size && C.Size - New->size() < sizeof(EFI_FFS_FILE_HEADER) + FileAlignment)
            if (const auto At = SlackSection(Depth + 2)) {
              Failure.SlackDepth = *At;
              Failure.SlackBytes = C.Size - New->size();
            }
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
      case NodeKind::RomImage:  // holds no volume
        return Fail(Describe(T, Here) + ": an option ROM image holds no volume");
      case NodeKind::Section:
        break;
    }
    const SectionFields& Fields = N.Section();
    const codecs::Codec* Codec = Fields.Codec;
    const uint64_t Start = Codec ? 0 : Fields.ContentOffset;
    const Bytes Content = Splice(N, N.ChildBytes(), Start, Index, *New);
    std::optional<Bytes> Section;
    if (Codec) {
      std::string Why;
      const uint64_t DataStart = Fields.Type == EFI_SECTION_GUID_DEFINED ? Fields.DataOffset : N.HeaderSize + CompressionFields;
      const ByteSpan OldData = N.Bytes.subspan(DataStart);
      const unsigned Level = std::min(Effort, Codec->Efforts - 1);
      const auto Began = Clock::now();
      auto Encoded = Codec->Encode(Content, OldData, Level, Why);
      Out.EncodeTime += Clock::now() - Began;
      if (!Encoded) return Fail(Describe(T, Here) + ": " + Why);
      const auto Extra = Filler.find(Depth);
      const uint64_t FillerBytes = Extra == Filler.end() ? 0 : Extra->second;
      if (FillerBytes != 0 && !Codec->Lengthen(*Encoded, FillerBytes))
        return Fail(Describe(T, Here) + ": no room in its stream's header for " + std::to_string(FillerBytes) +
                    " bytes of filler");
      if (Codec->FieldsSize == 0) {
        Section = SectionLike(N, DataStart, *Encoded);
      } else {
        // The codec writes the fields after the GUID-defined header itself; the data follows them.
        Section = SectionLike(N, N.HeaderSize + GuidDefinedFields, *Encoded);
        if (Section) {
          const uint32_t HeaderSize = Get24(Section->data()) == MaxSize24 ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                                                         : sizeof(EFI_COMMON_SECTION_HEADER);
          const auto DataOffset = static_cast<uint16_t>(HeaderSize + GuidDefinedFields + Codec->FieldsSize);
          std::memcpy(Section->data() + HeaderSize + sizeof(EFI_GUID), &DataOffset, sizeof DataOffset);
        }
      }
      Out.Sections.push_back({Describe(T, Here), Codec->Name, Content.size(), OldData.size(), Encoded->size(), Level,
                              std::vector<std::string>(Codec->Settings, Codec->Settings + Codec->Efforts),
                              FillerBytes});
    } else {
      Section = SectionLike(N, Fields.ContentOffset, Content);
    }
    if (!Section) return Fail(Describe(T, Here) + ": rewritten it is too large for its header");
    if (Fields.Type == EFI_SECTION_COMPRESSION) {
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

  // The depth of the first encoded section on the path from depth From down to the next volume
  // whose codec can lengthen its stream with filler.
  std::optional<size_t> SlackSection(size_t From) const {
    const Node* N = &T.Root;
    for (size_t Depth = 0; Depth < Path.size(); ++Depth) {
      N = &N->Children[Path[Depth]];
      if (Depth + 1 < From) continue;
      if (N->Kind == NodeKind::Volume) break;
      if (N->IsEncoded() && N->Section().Codec->Lengthen) return Depth + 1;
    }
    return std::nullopt;
  }

  const Tree& T;
  const NodePath& Path;
  ByteSpan NewVolume;
  unsigned Effort;
  const std::map<size_t, uint64_t>& Filler;
  Rebuilt& Out;
  RebuildFailure& Failure;
};

}  // namespace

bool PlaceInRoom(Bytes& Volume, const Node& VolumeNode, size_t Index, ByteSpan File, uint64_t& Room,
                 uint64_t& Shortfall, std::string& Why) {
  const VolumeFields& V = VolumeNode.Volume();
  const std::vector<Node>& Files = VolumeNode.Children;
  const Node& Old = Files[Index];
  size_t Next = Index + 1;
  const auto HoldsExtHeader = [&](const Node& F) {
    return V.ExtHeaderOffset >= F.Offset && V.ExtHeaderOffset < F.Offset + F.Size;
  };
  while (Next < Files.size() && Files[Next].File().Type == EFI_FV_FILETYPE_FFS_PAD && Files[Next].Problem.empty() &&
         !HoldsExtHeader(Files[Next]))
    ++Next;
  const bool ToTheEnd = Next == Files.size();
  const uint64_t RoomEnd = ToTheEnd ? VolumeNode.Size : Files[Next].Offset;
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
              Volume.begin() + static_cast<long>(std::min(AlignUp(End, FileAlignment), VolumeNode.Size)), Erased);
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
    if (N->IsEncoded()) Efforts = std::max(Efforts, N->Section().Codec->Efforts);
  }
  std::chrono::nanoseconds EncodeTime{0};
  // A container that came out a little short gets filler where it says, and is built again
  // (a file whose later sections move with 4-byte alignment may need it more than once).
  constexpr unsigned FillerTries = 4;
  for (unsigned Effort = 0; Effort < Efforts; ++Effort) {
    std::map<size_t, uint64_t> Filler;
    for (unsigned Try = 0;; ++Try) {
      Rebuilt Out;
      Failure = {};
      auto Image = Builder(T, Path, NewVolume, Effort, Filler, Out, Failure).Build(T.Root, 0);
      EncodeTime += Out.EncodeTime;
      if (Image) {
        Out.Image = std::move(*Image);
        Out.EncodeTime = EncodeTime;
        return Out;
      }
      if (Failure.SlackBytes == 0 || Try + 1 == FillerTries) break;
      Filler[Failure.SlackDepth] += Failure.SlackBytes;
    }
    if (Failure.Shortfall == 0) break;
  }
  if (Failure.Shortfall != 0 && Efforts > 1) Failure.Reason += " at the strongest setting tried";
  return std::nullopt;
}

}  // namespace pi_image

