/*
 * Finds the firmware volumes in a flash image, nested ones behind LZMA sections included, and
 * appends firmware files to one of them while the image keeps its size. MapImage scans the image
 * and has Walker recurse through files and sections, recording volumes and decompressed streams
 * under a Location, the path of offsets that leads to them. InsertFiles picks a target from that
 * map, vets the files and hands a copy of the image to Editor. Editor follows the target's
 * Location inwards, appends the files, then recompresses and refits the containers on its way out,
 * using the streams cached in the map. CheckResult maps the outcome afresh and compares it before
 * it is returned.
 */
#include "firmware_image_format.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace firmware_image {

using firmware_file::AlignUp;
using firmware_file::FileAlignment;
using firmware_file::Get24;
using firmware_file::GuidText;
using firmware_file::Hex;
using firmware_file::ParsedFile;
using firmware_file::ParsedSection;
using firmware_file::Load;
using firmware_file::MaxSize24;
using firmware_file::ParsedVolume;
using firmware_file::Put24;
using Clock = std::chrono::steady_clock;

namespace {

// 64-bit FNV-1a: the byte is XORed in before the multiplication, which wraps modulo 2^64.
// CheckResult compares these hashes to tell whether a volume changed, so the map need not keep a
// copy of each volume.
uint64_t Fnv1a(ByteSpan Bytes) {
  uint64_t Hash = 0xCBF29CE484222325;
  for (const uint8_t B : Bytes) Hash = (Hash ^ B) * 0x100000001B3;
  return Hash;
}

// An empty span counts as erased, so a volume filled to its last byte passes.
bool AllErased(ByteSpan Bytes, uint8_t Erased) {
  return std::all_of(Bytes.begin(), Bytes.end(), [&](uint8_t B) { return B == Erased; });
}

// State is tested for set bits, so it has to be in its non-inverted form here, whatever the erase
// polarity of the volume.
bool Live(const ParsedFile& File) {
  return File.Type != EFI_FV_FILETYPE_FFS_PAD && !(File.State & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
}

// A section's header, bounds-checked against the stream it is in.
struct SectionBounds {
  uint8_t Type = 0;
  uint32_t HeaderSize = 0;
  uint64_t Size = 0;
};
// At is compared with the size before the subtraction, which would otherwise wrap for an offset
// past the end. The Size returned counts the header, so the body is Size - HeaderSize bytes from
// At + HeaderSize.
std::optional<SectionBounds> SectionAt(ByteSpan Stream, uint64_t At) {
  if (At > Stream.size() || Stream.size() - At < sizeof(EFI_COMMON_SECTION_HEADER)) return std::nullopt;
  // The common header is three bytes of little-endian size followed by the type byte at offset 3.
  SectionBounds S{Stream[At + 3], sizeof(EFI_COMMON_SECTION_HEADER), Get24(Stream.data() + At)};
  // MaxSize24 in the short field is no size but the mark of the longer header, whose real size is
  // a 32-bit field.
  if (S.Size == MaxSize24) {
    if (Stream.size() - At < sizeof(EFI_COMMON_SECTION_HEADER2)) return std::nullopt;
    S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    S.Size = Load<uint32_t>(Stream, At + __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
  }
  // A size below the header's would make the body length wrap in callers that subtract, and one
  // beyond the stream would let their subspans run out of it.
  if (S.Size < S.HeaderSize || S.Size > Stream.size() - At) return std::nullopt;
  return S;
}

// The fixed part of a GUID-defined section after its common header.
struct GuidDefined {
  EFI_GUID Guid{};
  uint16_t DataOffset = 0;
  uint16_t Attributes = 0;
};
// 16 + 2 * 2 = 20 bytes. The smallest valid DataOffset is therefore 24 after the 4-byte common
// header and 28 after the 8-byte one.
constexpr uint32_t GuidDefinedFields = sizeof(EFI_GUID) + 2 * sizeof(uint16_t);

// Section has to span exactly one section, common header included, because DataOffset is counted
// from its first byte and checked against its size. Error is written only on failure.
std::optional<GuidDefined> ReadGuidDefined(ByteSpan Section, uint32_t HeaderSize, std::string& Error) {
  if (Section.size() < HeaderSize + GuidDefinedFields) {
    Error = "GUID-defined section shorter than its header";
    return std::nullopt;
  }
  GuidDefined G;
  std::memcpy(&G.Guid, Section.data() + HeaderSize, sizeof G.Guid);
  G.DataOffset = Load<uint16_t>(Section, HeaderSize + sizeof(EFI_GUID));
  G.Attributes = Load<uint16_t>(Section, HeaderSize + sizeof(EFI_GUID) + 2);
  // Bytes between the fixed fields and DataOffset are a GUID-specific header and are allowed.
  // DataOffset may equal the section size, which leaves empty data for the decoder to refuse.
  if (G.DataOffset < HeaderSize + GuidDefinedFields || G.DataOffset > Section.size()) {
    Error = "GUID-defined section's DataOffset " + Hex(G.DataOffset) + " is out of range";
    return std::nullopt;
  }
  return G;
}

// Both parts are needed: the GUID names the encoding, the attribute says that the data has to be
// decoded before it can be read. A section with the GUID alone ends up in Map.Unopened.
bool IsLzma(const GuidDefined& G) {
  return EfiGuidEqual(G.Guid, LzmaSectionGuid) && (G.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
}

// Reads the size from the file's header without checking its checksums, for walking a path that
// the map already holds. The size counts the header and is bounded by what is left of the volume
// from At.
std::optional<uint64_t> FileSizeAt(ByteSpan Volume, uint64_t At) {
  if (At > Volume.size() || Volume.size() - At < sizeof(EFI_FFS_FILE_HEADER)) return std::nullopt;
  const uint8_t Attributes = Volume[At + __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)];
  uint64_t Size = 0;
  if (Attributes & FFS_ATTRIB_LARGE_FILE) {
    if (Volume.size() - At < sizeof(EFI_FFS_FILE_HEADER2)) return std::nullopt;
    Size = Load<uint64_t>(Volume, At + __builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize));
  } else {
    Size = Get24(Volume.data() + At + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size));
  }
  if (Size > Volume.size() - At) return std::nullopt;
  return Size;
}

std::string LzmaError(lzma_ret Code) {
  switch (Code) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not an LZMA stream";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA properties";
    case LZMA_DATA_ERROR: return "corrupt LZMA data";
    // liblzma returns this when it can make no progress. The loops here renew the output room
    // before each call, so what ran out is the input.
    case LZMA_BUF_ERROR: return "LZMA stream cut short";
    default: return "liblzma error " + std::to_string(static_cast<int>(Code));
  }
}

// The pointer leads into Map.Streams and holds until that vector changes. A path the walk did not
// record gives null.
const LzmaStream* FindStream(const ImageMap& Map, const Location& Where) {
  for (const LzmaStream& S : Map.Streams)
    if (S.Where == Where) return &S;
  return nullptr;
}

const VolumeInfo* FindVolume(const ImageMap& Map, const Location& Where) {
  for (const VolumeInfo& V : Map.Volumes)
    if (V.Where == Where) return &V;
  return nullptr;
}

// Whether the volume at Outer encloses the one at Inner (or is it).
bool Encloses(const Location& Outer, const Location& Inner) {
  // Outer's path has to be a prefix of Inner's. A volume lying directly in the image has no steps,
  // so it encloses each volume with the same ImageOffset; two different nested files at the same
  // depth enclose nothing of each other.
  return Outer.ImageOffset == Inner.ImageOffset && Outer.Steps.size() <= Inner.Steps.size() &&
         std::equal(Outer.Steps.begin(), Outer.Steps.end(), Inner.Steps.begin());
}

// Recursive descent: Volume hands the sections of its volume-image files to Sections, which goes
// back to Volume for a volume image and to Lzma for a compressed one, and Lzma returns to Sections
// with the decompressed bytes. It holds references to the caller's limits, map and error text.
// After a failure the map is only partly filled, so MapImage drops it.
class Walker {
 public:
  Walker(const Limits& Limit, ImageMap& Map, std::string& Error) : Limit(Limit), Map(Map), Error(Error) {}

  // Bytes starts at the volume header and may run past the volume's end; the parsed Length sets
  // the real extent. Depth counts volume images and LZMA layers alike, Compressed only the LZMA
  // layers.
  bool Volume(ByteSpan Bytes, const Location& Where, const std::string& Description, unsigned Depth,
              unsigned Compressed) {
    std::string Why;
    auto Parsed = firmware_file::ReadFirmwareVolume(Bytes, Why);
    if (!Parsed) {
      Error = Description + ": " + Why;
      return false;
    }
    // The index is kept rather than a reference, because the recursion below appends to
    // Map.Volumes and may move its elements.
    const size_t Index = Map.Volumes.size();
    Map.Volumes.emplace_back();  // filled in below, so that it comes before the volumes inside it
    VolumeInfo Info;
    Info.Where = Where;
    Info.Description = Description + (Parsed->FvName ? " (" + GuidText(*Parsed->FvName) + ")" : "");
    Info.Header.assign(Bytes.begin(), Bytes.begin() + Parsed->HeaderLength);
    Info.Hash = Fnv1a(Bytes.first(Parsed->Length));
    Info.Compressed = Compressed;
    // Counts only files lying directly in this volume. Drivers of a nested volume go to that
    // volume's own entry, which is how FindDxeVolume tells a volume from its container.
    for (const ParsedFile& F : Parsed->Files) {
      if (!Live(F)) continue;
      Info.DriverFiles += F.Type == EFI_FV_FILETYPE_DRIVER;
      Info.HoldsDxeCore |= F.Type == EFI_FV_FILETYPE_DXE_CORE;
    }
    for (const ParsedFile& F : Parsed->Files) {
      if (F.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE || !Live(F)) continue;
      // A new step starts with the file's offset and no sections; Sections appends one offset for
      // each layer it enters within the file.
      Location Child = Where;
      Child.Steps.push_back({F.Offset, {}});
      if (!Sections(Bytes.subspan(F.Offset, F.Size), F.Sections, Child,
                    Info.Description + " > file " + GuidText(F.Name), Depth, Compressed))
        return false;
    }
    // Moved only now, since the loops above iterate over Parsed->Files and pass their section
    // lists down by reference.
    Info.Parsed = std::move(*Parsed);
    Map.Volumes[Index] = std::move(Info);
    return true;
  }

 private:
  // Offsets in List are relative to Stream. Each section extends its own copy of Where, so
  // siblings do not see each other's offsets. A file at 0x48 whose LZMA section at 0x18 holds a
  // volume image at 0x4 gives that volume the step {0x48, {0x18, 0x4}}. Types without a branch
  // below are passed over.
  bool Sections(ByteSpan Stream, const std::vector<ParsedSection>& List, const Location& Where,
                const std::string& Description, unsigned Depth, unsigned Compressed) {
    for (const ParsedSection& S : List) {
      const ByteSpan Bytes = Stream.subspan(S.Offset, S.Size);
      Location Here = Where;
      Here.Steps.back().Sections.push_back(S.Offset);
      if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
        const std::string Inner = Description + " > volume image at " + Hex(S.Offset);
        // The top volume is at depth 0. With MaxDepth 2, an LZMA section in it is at 1 and a
        // volume inside that at 2; a further layer would be 3 and fails the whole map.
        if (Depth + 1 > Limit.MaxDepth) return Fail(Inner + ": nested deeper than " + std::to_string(Limit.MaxDepth));
        if (!Volume(Bytes.subspan(S.HeaderSize), Here, Inner, Depth + 1, Compressed)) return false;
      } else if (S.Type == EFI_SECTION_GUID_DEFINED) {
        std::string Why;
        const auto G = ReadGuidDefined(Bytes, S.HeaderSize, Why);
        if (!G) return Fail(Description + " > section at " + Hex(S.Offset) + ": " + Why);
        // An encoding that cannot be opened is noted and does not stop the walk, so the rest of
        // the image stays usable. FindDxeVolume quotes these notes when it finds no target.
        if (!IsLzma(*G)) {
          Map.Unopened.push_back(Description + " > section at " + Hex(S.Offset) + ": GUID-defined section " +
                                 GuidText(G->Guid) + ", an unknown compression or encoding");
          continue;
        }
        const std::string Inner = Description + " > LZMA section at " + Hex(S.Offset);
        if (Depth + 1 > Limit.MaxDepth) return Fail(Inner + ": nested deeper than " + std::to_string(Limit.MaxDepth));
        if (!Lzma(Bytes.subspan(G->DataOffset), Here, Inner, Depth + 1, Compressed + 1)) return false;
      } else if (S.Type == EFI_SECTION_COMPRESSION) {
        Map.Unopened.push_back(Description + " > section at " + Hex(S.Offset) +
                               ": a compression section, which this tool does not read");
      }
    }
    return true;
  }

  // Data runs from the section's DataOffset to its end and must be one LZMA stream with nothing
  // after it. Depth and Compressed already count this layer.
  bool Lzma(ByteSpan Data, const Location& Where, const std::string& Description, unsigned Depth,
            unsigned Compressed) {
    // Tested first so that MaxTotalSize - Total below cannot wrap or leave a budget of zero.
    if (Total >= Limit.MaxTotalSize)
      return Fail(Description + ": more than " + Hex(Limit.MaxTotalSize) + " bytes decompressed in all");
    std::string Why;
    const auto Header = ReadLzmaHeader(Data, Why);
    if (!Header) return Fail(Description + ": " + Why);
    const auto Start = Clock::now();
    // The tighter limit applies: with 64 MiB for a stream and 100 MiB in all, of which 70 are
    // used, this stream may yield 30 MiB.
    auto Content = DecompressLzma(Data, std::min(Limit.MaxStreamSize, Limit.MaxTotalSize - Total), Why);
    Map.DecompressionTime += Clock::now() - Start;
    if (!Content) return Fail(Description + ": " + Why);
    Total += Content->size();
    const auto Inner = firmware_file::ReadSections(*Content, Why);
    if (!Inner) return Fail(Description + ": in the decompressed content: " + Why);
    if (!Sections(*Content, *Inner, Where, Description, Depth, Compressed)) return false;
    // The recursion reads spans of *Content, so it is moved into the map only afterwards. Inner
    // streams therefore precede the one around them in Map.Streams; lookups go by Location and do
    // not depend on that order.
    Map.Streams.push_back({Where, Description, *Header, Data.size(), std::move(*Content)});
    return true;
  }

  bool Fail(std::string Why) {
    Error = std::move(Why);
    return false;
  }

  const Limits& Limit;
  ImageMap& Map;
  std::string& Error;
  // Bytes decompressed so far over the whole image, since one Walker serves all the volumes of a
  // map.
  uint64_t Total = 0;
};

// A GUID-defined section like Old, holding Data: the same GUID, attributes and GUID-specific
// header bytes; the extended-size header where Old has one or the size needs it.
std::optional<Bytes> GuidDefinedLike(ByteSpan Old, uint32_t OldHeaderSize, const GuidDefined& G, ByteSpan Data) {
  // The GUID-specific header bytes. With a 4-byte header, a DataOffset of 24 leaves none and one
  // of 28 leaves four.
  const ByteSpan Extra = Old.subspan(OldHeaderSize + GuidDefinedFields,
                                     G.DataOffset - (OldHeaderSize + GuidDefinedFields));
  // The size with the short header decides the form. A size equal to MaxSize24 must already go to
  // the extended header, because that value in the short field is the marker. The longer header
  // moves the data by 4 bytes, so DataOffset is computed again, for example 24 becoming 28.
  const uint64_t ShortSize = sizeof(EFI_COMMON_SECTION_HEADER) + GuidDefinedFields + Extra.size() + Data.size();
  const bool Extended = OldHeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2) || ShortSize >= MaxSize24;
  const uint32_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  const uint64_t DataOffset = HeaderSize + GuidDefinedFields + Extra.size();
  const uint64_t Size = DataOffset + Data.size();
  // The extended size field has 32 bits and DataOffset 16; anything larger would be cut off by the
  // casts below.
  if (Size > UINT32_MAX || DataOffset > UINT16_MAX) return std::nullopt;
  Bytes Out(Size);
  const auto Size32 = static_cast<uint32_t>(Size);
  Put24(Out.data(), Extended ? MaxSize24 : Size32);
  Out[3] = EFI_SECTION_GUID_DEFINED;
  // Bytes 4 to 7 are the extended size. It and the 16-bit fields below are copied in host byte
  // order, which fits the format on a little-endian host.
  if (Extended) std::memcpy(Out.data() + 4, &Size32, sizeof Size32);
  std::memcpy(Out.data() + HeaderSize, &G.Guid, sizeof G.Guid);
  const auto Offset16 = static_cast<uint16_t>(DataOffset);
  std::memcpy(Out.data() + HeaderSize + sizeof(EFI_GUID), &Offset16, 2);
  std::memcpy(Out.data() + HeaderSize + sizeof(EFI_GUID) + 2, &G.Attributes, 2);
  std::copy(Extra.begin(), Extra.end(), Out.begin() + HeaderSize + GuidDefinedFields);
  std::copy(Data.begin(), Data.end(), Out.begin() + static_cast<long>(DataOffset));
  return Out;
}

// A file that InsertFiles has accepted. Bytes is a view of the caller's buffer, which has to
// outlive it. Alignment applies to the file's data, that is, the first byte after its header, and
// not to the header itself.
struct Input {
  ByteSpan Bytes;  // exactly the file
  ParsedFile Parsed;
  uint32_t Alignment = 1;
};

// Rewrites the image from the target volume outwards.
class Editor {
 public:
  // Map and Target describe the image before the edit and must outlive the editor. Inputs must
  // keep its order, since Result.Files is matched to it by index later.
  Editor(const ImageMap& Map, const VolumeInfo& Target, const std::vector<Input>& Inputs, Insertion& Result,
         InsertFailure& Failure)
      : Map(Map), Target(Target), Inputs(Inputs), Result(Result), Failure(Failure) {}

  // Changes Image in place. After a false return it may hold a half-done edit and has to be
  // dropped, as InsertFiles does with its whole result. Contents gathers over a run, so an editor
  // serves one run.
  bool Run(Bytes& Image) { return EditVolume(Image, Target.Where.ImageOffset, 0, "volume at " + Hex(Target.Where.ImageOffset)); }

  // What the read back compares against.
  std::vector<std::pair<Location, Bytes>> Contents;  // of each recompressed stream
  // A half-open range in image offsets, set once at the outermost level: by Append if the target
  // lies directly in the image, otherwise by EditVolume at step 0.
  uint64_t ChangedFrom = 0, ChangedTo = 0;           // the bytes of the image that may differ

 private:
  // Buffer is the image or a stream that holds the volume at VolumeOffset. The volume keeps its
  // length: either the files are appended to it, when the path ends here, or the file named by the
  // next step is rewritten within its room. EditSection calls back here for the next volume
  // inwards.
  bool EditVolume(Bytes& Buffer, uint64_t VolumeOffset, size_t StepIndex, const std::string& Description) {
    std::string Why;
    auto Parsed = firmware_file::ReadFirmwareVolume(ByteSpan(Buffer).subspan(VolumeOffset), Why);
    if (!Parsed) return Fail(Description + ": " + Why);
    const uint8_t Erased = firmware_file::ErasedValue(Parsed->Attributes & EFI_FVB2_ERASE_POLARITY);
    const ByteSpan Volume = ByteSpan(Buffer).subspan(VolumeOffset, Parsed->Length);
    // Both appending and letting the last file grow write over this space, so anything stored
    // there would be lost.
    if (!AllErased(Volume.subspan(Parsed->FreeOffset), Erased))
      return Fail(Description + ": the space after its last file, from " + Hex(Parsed->FreeOffset) +
                  ", is not all erased");
    // StepIndex 0 here means that the target lies directly in the image, so Append has to set the
    // changed range itself.
    if (StepIndex == Target.Where.Steps.size()) return Append(Buffer, VolumeOffset, *Parsed, StepIndex == 0);

    const Step& S = Target.Where.Steps[StepIndex];
    const auto It = std::find_if(Parsed->Files.begin(), Parsed->Files.end(),
                                 [&](const ParsedFile& F) { return F.Offset == S.FileOffset; });
    if (It == Parsed->Files.end()) return Fail(Description + ": no file at " + Hex(S.FileOffset));
    const ParsedFile& F = *It;
    const std::string FileDescription = Description + " > file " + GuidText(F.Name);
    // The file is edited as a separate copy because it may change size, while the volume around it
    // may not.
    Bytes File(Volume.begin() + static_cast<long>(F.Offset), Volume.begin() + static_cast<long>(F.Offset + F.Size));
    if (!EditSection(File, StepIndex, 0, FileDescription)) return false;

    // The file stays where it is; it may use the room up to the next file, or the free space
    // when it is the last one.
    const auto Next = It + 1;
    // Whatever file comes next is the limit, a pad file too. A file at 0x1000 with the next at
    // 0x3000 has 0x2000 bytes of room, whatever its own size.
    const uint64_t RoomEnd = Next == Parsed->Files.end() ? Parsed->Length : Next->Offset;
    const uint64_t Room = RoomEnd - F.Offset;
    // The header is kept in its form, so a file with the short one stays bound to its 24-bit size
    // field.
    if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER) && File.size() > MaxSize24)
      return Fail(FileDescription + ": rewritten it is " + Hex(File.size()) +
                  " bytes, too large for its header without the large-file form");
    if (File.size() > Room)
      return Fail(FileDescription + ": rewritten it is " + Hex(File.size()) + " bytes, more than the " + Hex(Room) +
                  " bytes it has room for (it was " + Hex(F.Size) + ")");
    // Has to come once File has its final length and before it is copied, so that what it writes
    // into File reaches the volume.
    firmware_file::FinishFile(File);
    const uint64_t End = F.Offset + File.size();
    uint8_t* At = Buffer.data() + VolumeOffset;
    std::copy(File.begin(), File.end(), At + F.Offset);
    if (Next == Parsed->Files.end()) {
      // A file that shrank leaves its old tail, which must read as erased again: old end 0x500 and
      // new end 0x480 clear 0x480 to 0x500. If it grew, the range is empty.
      std::fill(At + End, At + std::max(End, F.Offset + F.Size), Erased);
    } else {
      // Readers step from file to file, so the space before the next one has to be a pad file.
      // With an alignment of 8, an End of 0x1234 and the next file at 0x2000, the pad starts at
      // 0x1238 and takes 0xDC8 bytes.
      const uint64_t GapStart = AlignUp(End, FileAlignment);
      const uint64_t Gap = RoomEnd - GapStart;
      // A pad file needs at least a 24-byte header, so gaps of 8 and 16 bytes cannot be filled. A
      // gap of 0 needs no pad.
      if (Gap != 0 && Gap < sizeof(EFI_FFS_FILE_HEADER))
        return Fail(FileDescription + ": rewritten it leaves " + Hex(Gap) +
                    " bytes before the next file, too few for a pad file");
      std::fill(At + End, At + GapStart, Erased);
      if (Gap != 0) {
        const Bytes Pad = firmware_file::PadFile(Gap, Parsed->Attributes & EFI_FVB2_ERASE_POLARITY);
        std::copy(Pad.begin(), Pad.end(), At + GapStart);
      }
    }
    // Recorded after the recursion has returned, so the innermost container comes first.
    Result.Containers.push_back({FileDescription, F.Size, File.size(), Room});
    // The range reaches to the end of the room and not just of the file, since the erased tail or
    // the pad file after it was rewritten too.
    if (StepIndex == 0) {
      ChangedFrom = VolumeOffset + F.Offset;
      ChangedTo = VolumeOffset + RoomEnd;
    }
    return true;
  }

  // Works through one step's section offsets, SectionIndex being the layer. The last offset is the
  // volume image, those before it are LZMA sections. For {0x18, 0x4}, index 0 opens the LZMA
  // section at 0x18 of the file, and index 1 finds the volume image at 0x4 of its content. Stream
  // may change size at an LZMA layer.
  bool EditSection(Bytes& Stream, size_t StepIndex, size_t SectionIndex, const std::string& Description) {
    const Step& S = Target.Where.Steps[StepIndex];
    const uint64_t Offset = S.Sections[SectionIndex];
    const auto Bounds = SectionAt(Stream, Offset);
    if (!Bounds) return Fail(Description + ": no section at " + Hex(Offset));
    // The nested volume is edited in place and keeps its length, so this section's header stays
    // valid as it is.
    if (SectionIndex + 1 == S.Sections.size())
      return EditVolume(Stream, Offset + Bounds->HeaderSize, StepIndex + 1,
                        Description + " > volume image at " + Hex(Offset));

    const std::string Inner = Description + " > LZMA section at " + Hex(Offset);
    // Rebuilds the path under which Walker stored this stream: the steps before this one, then
    // this file with its sections up to and including this one. It has to match what
    // Walker::Sections builds, or the lookup misses.
    Location Key;
    Key.ImageOffset = Target.Where.ImageOffset;
    Key.Steps.assign(Target.Where.Steps.begin(), Target.Where.Steps.begin() + static_cast<long>(StepIndex));
    Key.Steps.push_back({S.FileOffset, {}});
    Key.Steps.back().Sections.assign(S.Sections.begin(), S.Sections.begin() + static_cast<long>(SectionIndex) + 1);
    const LzmaStream* Cached = FindStream(Map, Key);
    if (!Cached) return Fail(Inner + ": not decompressed before");
    // A copy, because the map must keep the original content: CheckResult reads the old target
    // volume from it.
    Bytes Content = Cached->Content;
    if (!EditSection(Content, StepIndex, SectionIndex + 1, Inner)) return false;

    // Old is a view into Stream, so its header and GUID-specific bytes have to be copied into the
    // new section before Stream is cut below.
    const ByteSpan Old = ByteSpan(Stream).subspan(Offset, Bounds->Size);
    std::string Why;
    const auto G = ReadGuidDefined(Old, Bounds->HeaderSize, Why);
    if (!G) return Fail(Inner + ": " + Why);
    const auto Start = Clock::now();
    const auto Compressed = CompressLzma(Content, Cached->Header, Why);
    Result.Compression += Clock::now() - Start;
    if (!Compressed) return Fail(Inner + ": " + Why);
    const auto Section = GuidDefinedLike(Old, Bounds->HeaderSize, *G, *Compressed);
    if (!Section) return Fail(Inner + ": the recompressed section is too large for its header");
    // Only the last section of a stream may change its size: any after it would move.
    const uint64_t After = Offset + Bounds->Size;
    // Up to three zero bytes after the section count as alignment padding: in a stream of 0x1003
    // bytes, a section ending at 0x1001 is the last one if the two bytes left are zero.
    const bool Last = std::all_of(Stream.begin() + static_cast<long>(After), Stream.end(), [](uint8_t B) { return B == 0; }) &&
                      Stream.size() - After < 4;
    // A section with others after it may still be replaced if its size happens to be unchanged.
    if (Section->size() != Bounds->Size && !Last)
      return Fail(Inner + ": recompressed it changes size, and the sections after it would move");
    // For the last section the padding goes too, so the stream then ends exactly with the new
    // section.
    if (Last) Stream.resize(Offset);
    else Stream.erase(Stream.begin() + static_cast<long>(Offset), Stream.begin() + static_cast<long>(After));
    Stream.insert(Stream.begin() + static_cast<long>(Offset), Section->begin(), Section->end());
    // Has to come before the next statement, which moves Content away.
    Result.Sections.push_back({Inner, Content.size(), Cached->CompressedSize, Compressed->size()});
    Contents.emplace_back(Key, std::move(Content));
    return true;
  }

  // Lays the files out in the order given, starting at the first free byte, and writes them
  // straight into Buffer without resizing it. CheckResult walks the same order again, so a change
  // in the layout has to be made in both.
  bool Append(Bytes& Buffer, uint64_t VolumeOffset, const ParsedVolume& Parsed, bool InImage) {
    const bool ErasePolarity = Parsed.Attributes & EFI_FVB2_ERASE_POLARITY;
    uint8_t* Volume = Buffer.data() + VolumeOffset;
    Result.FreeBefore = Parsed.Length - Parsed.FreeOffset;
    uint64_t Free = Parsed.FreeOffset;
    for (size_t I = 0; I < Inputs.size(); ++I) {
      const Input& In = Inputs[I];
      // The data has to land on the alignment, not the header: with a 0x18-byte header and an
      // alignment of 0x1000, a file at 0x2FE8 has its data at 0x3000. PadSize is the space from
      // Free to the file.
      const auto Place = firmware_file::PlaceFile(Free, In.Parsed.HeaderSize, In.Alignment);
      const uint64_t End = Place.FileOffset + In.Bytes.size();
      // Checked before anything of this file is written. A file that ends exactly at the volume's
      // end still fits.
      if (End > Parsed.Length)
        return Fail(I, "does not fit: " + Target.Description + " has " + Hex(Parsed.Length - std::min(Free, Parsed.Length)) +
                           " bytes free, the file needs " + Hex(End - Free) + " with its alignment");
      // A pad that large needs the extended file header, which belongs to the FFS3 format.
      if (Place.PadSize > MaxSize24 && !Parsed.Ffs3)
        return Fail(I, "its alignment needs a pad file of " + Hex(Place.PadSize) + " bytes, too large for an FFS2 volume");
      if (Place.PadSize != 0) {
        const Bytes Pad = firmware_file::PadFile(Place.PadSize, ErasePolarity);
        std::copy(Pad.begin(), Pad.end(), Volume + Free);
      }
      std::copy(In.Bytes.begin(), In.Bytes.end(), Volume + Place.FileOffset);
      // The state byte is stored inverted or not according to the target's erase polarity,
      // whichever form the input had. It is the one byte of the file that may differ from the
      // input, and CheckResult makes the same exception.
      Volume[Place.FileOffset + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)] =
          firmware_file::StoredState(ErasePolarity);
      Result.Files.push_back({In.Parsed.Name, Place.FileOffset, In.Bytes.size(), Place.PadSize, In.Alignment});
      // The next file starts aligned. Aligning can step past the end of a volume that is filled to
      // within a few bytes, so Free is clamped; otherwise FreeAfter below would wrap.
      Free = std::min<uint64_t>(AlignUp(End, FileAlignment), Parsed.Length);
    }
    Result.FreeAfter = Parsed.Length - Free;
    // In a nested volume these offsets would be relative to a decompressed stream or a file, not
    // the image, so the range is left to EditVolume.
    if (InImage) {
      ChangedFrom = VolumeOffset + Parsed.FreeOffset;
      ChangedTo = VolumeOffset + Free;
    }
    return true;
  }

  // For failures that concern the image or a container, so no file index is given.
  bool Fail(std::string Why) {
    Failure = {std::nullopt, std::move(Why)};
    return false;
  }
  // For failures that one input causes; File is its zero-based index in Inputs.
  bool Fail(size_t File, std::string Why) {
    Failure = {File, std::move(Why)};
    return false;
  }

  const ImageMap& Map;
  const VolumeInfo& Target;
  const std::vector<Input>& Inputs;
  Insertion& Result;
  InsertFailure& Failure;
};

// Reads the result back as firmware would and holds it against what was meant.
std::optional<std::string> CheckResult(ByteSpan Before, const ImageMap& Map, const VolumeInfo& Target,
                                       const std::vector<Input>& Inputs, const Editor& Edit, const Insertion& Result,
                                       const Limits& Limit) {
  // Gives nothing when all holds, otherwise the first mismatch as text. It goes from outside in:
  // the whole image, all volumes, the recompressed streams, then the layout of the target.
  std::string Error;
  const auto After = MapImage(Result.Image, Limit, Error);
  if (!After) return "the result does not read back: " + Error;
  // Has to precede the loop below, which indexes both buffers up to the size of the first.
  if (Result.Image.size() != Before.size()) return "the result is not the size of the image";
  for (size_t I = 0; I < Before.size(); ++I)
    if (Before[I] != Result.Image[I] && (I < Edit.ChangedFrom || I >= Edit.ChangedTo))
      return "the result differs from the image at " + Hex(I) + ", outside what was rewritten";
  // With the lookups below, this rules out volumes that appeared or vanished. An inserted file
  // that itself opens to a further volume raises the count and is refused here.
  if (After->Volumes.size() != Map.Volumes.size())
    return "the result holds " + std::to_string(After->Volumes.size()) + " volumes, the image " +
           std::to_string(Map.Volumes.size());
  for (const VolumeInfo& V : Map.Volumes) {
    const VolumeInfo* Now = FindVolume(*After, V.Where);
    if (!Now) return "the result has no " + V.Description;
    if (Now->Header != V.Header) return "the result changes the header of " + V.Description;
    // The target and the volumes around it have to change, so only their headers are compared. All
    // others, including volumes nested inside the target, must keep their hash.
    if (!Encloses(V.Where, Target.Where) && Now->Hash != V.Hash) return "the result changes " + V.Description;
  }
  for (const auto& [Where, Content] : Edit.Contents) {
    const LzmaStream* Now = FindStream(*After, Where);
    if (!Now) return "the result lacks a recompressed LZMA section";
    // Checked on its own because DecompressLzma also accepts a stream of unknown size, so
    // comparing the content would not show a missing size.
    if (Now->Header.UncompressedSize != Content.size())
      return Now->Description + ": the LZMA header does not carry the real uncompressed size";
    if (Now->Content != Content) return Now->Description + ": does not decompress to what was compressed";
  }

  // The old bytes are resolved through the original map and the new ones through the fresh one, so
  // the comparison uses what was really decompressed from the result.
  const VolumeInfo* Now = FindVolume(*After, Target.Where);
  const auto Old = VolumeBytes(Before, Map, Target.Where);
  const auto New = VolumeBytes(Result.Image, *After, Target.Where);
  if (!Now || !Old || !New || Old->size() != New->size()) return "the result has no " + Target.Description;
  const ParsedVolume& Was = Target.Parsed;
  const ParsedVolume& Is = Now->Parsed;
  // Covers the volume header and all files up to the old free space, pads and deleted files
  // included.
  if (!std::equal(Old->begin(), Old->begin() + static_cast<long>(Was.FreeOffset), New->begin()))
    return Target.Description + ": the files it held have changed";
  const bool ErasePolarity = Is.Attributes & EFI_FVB2_ERASE_POLARITY;
  // New files follow the old ones in the parsed list, and each takes one entry, or two with a pad.
  // With 12 old files and two inputs, the second padded, entries 12, 13 and 14 are expected and
  // Index ends at 15.
  size_t Index = Was.Files.size();
  for (size_t I = 0; I < Inputs.size(); ++I) {
    // Append pushes one entry for each input in the same order, so the index fits both lists.
    const PlacedFile& P = Result.Files[I];
    const Input& In = Inputs[I];
    if (P.PadSize != 0) {
      if (Index >= Is.Files.size() || Is.Files[Index].Type != EFI_FV_FILETYPE_FFS_PAD ||
          Is.Files[Index].Offset + P.PadSize != P.Offset)
        return Target.Description + ": no pad file ahead of " + GuidText(P.Name);
      ++Index;
    }
    if (Index >= Is.Files.size() || Is.Files[Index].Offset != P.Offset || !EfiGuidEqual(Is.Files[Index].Name, P.Name))
      return Target.Description + ": " + GuidText(P.Name) + " is not at " + Hex(P.Offset);
    const ByteSpan Written = New->subspan(P.Offset, In.Bytes.size());
    for (size_t B = 0; B < Written.size(); ++B) {
      const uint8_t Want = B == __builtin_offsetof(EFI_FFS_FILE_HEADER, State) ? firmware_file::StoredState(ErasePolarity)
                                                                              : In.Bytes[B];
      if (Written[B] != Want) return Target.Description + ": " + GuidText(P.Name) + " differs at " + Hex(B);
    }
    // Offsets are relative to the volume's start, which is why InsertFiles refuses an alignment
    // above the volume's own.
    if ((P.Offset + In.Parsed.HeaderSize) % P.Alignment != 0)
      return Target.Description + ": the data of " + GuidText(P.Name) + " is not aligned";
    ++Index;
  }
  if (Index != Is.Files.size()) return Target.Description + ": holds files that were not put there";
  if (Is.Length - Is.FreeOffset != Result.FreeAfter) return Target.Description + ": free space is not as planned";
  return std::nullopt;
}

}  // namespace

// The layout is one properties byte, a 32-bit dictionary size at offset 1 and a 64-bit
// uncompressed size at offset 5, 13 bytes in all. The size is passed on as read, even when it
// marks itself unknown.
std::optional<LzmaHeader> ReadLzmaHeader(ByteSpan Stream, std::string& Error) {
  if (Stream.size() < LzmaHeaderSize) {
    Error = "LZMA stream of " + Hex(Stream.size()) + " bytes, shorter than its 13-byte header";
    return std::nullopt;
  }
  LzmaHeader Header{Stream[0], Load<uint32_t>(Stream, 1), Load<uint64_t>(Stream, 5)};
  // The byte packs three values below 9, 5 and 5, so the highest valid one is 224.
  if (Header.Properties >= 9 * 5 * 5) {
    Error = "LZMA properties byte " + Hex(Header.Properties) + " is out of range";
    return std::nullopt;
  }
  return Header;
}

// Succeeds only if the stream ends properly, yields the size its header declares, if any, stays
// within MaxSize and uses all its input. A declared size above MaxSize is refused before anything
// is allocated for it.
std::optional<Bytes> DecompressLzma(ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  const auto Header = ReadLzmaHeader(Stream, Error);
  if (!Header) return std::nullopt;
  const bool Known = Header->UncompressedSize != LzmaUnknownSize;
  if (Known && Header->UncompressedSize > MaxSize) {
    Error = "LZMA stream declares " + Hex(Header->UncompressedSize) + " bytes uncompressed, more than the " +
            Hex(MaxSize) + " allowed";
    return std::nullopt;
  }
  // A known size is the tighter bound. With an unknown one the stream has to close itself with an
  // end marker, and MaxSize alone limits it.
  const uint64_t Limit = Known ? Header->UncompressedSize : MaxSize;
  // The decoder allocates the dictionary the header names, but never needs one larger than the
  // output can be: a small stream must not make it allocate much.
  uint8_t Patched[LzmaHeaderSize];
  std::memcpy(Patched, Stream.data(), LzmaHeaderSize);
  // The smallest power of two from liblzma's minimum of 4096 that covers both bounds: for 10000
  // bytes of output and an 8 MiB dictionary it goes 4096, 8192, 16384. The 2^31 stop keeps the
  // shift from wrapping to zero and looping on.
  uint32_t Dictionary = LZMA_DICT_SIZE_MIN;
  while (Dictionary < std::min<uint64_t>(Limit, Header->DictionarySize) && Dictionary < (uint32_t{1} << 31))
    Dictionary <<= 1;
  std::memcpy(Patched + 1, &Dictionary, sizeof Dictionary);

  lzma_stream Decoder = LZMA_STREAM_INIT;
  // liblzma's own memory limit is switched off, since the dictionary size patched in above already
  // bounds the allocation.
  if (const lzma_ret Code = lzma_alone_decoder(&Decoder, UINT64_MAX); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  // One byte more than allowed tells a stream that goes on from one that ends there.
  const uint64_t Capacity = Limit + 1;
  // Starts from a guess, not from the declared size, and doubles as needed. A 1 MiB stream limited
  // to 16 MiB gets 4 MiB, then 8, 16 and at last 16 MiB plus one byte.
  Bytes Out(std::min<uint64_t>(Capacity, std::max<uint64_t>(uint64_t{1} << 16, Stream.size() * 4)));
  Decoder.next_out = Out.data();
  Decoder.avail_out = Out.size();
  // Input is fed in two parts, the patched header and then the rest of Stream, so the caller's
  // bytes are neither changed nor copied as a whole.
  Decoder.next_in = Patched;
  Decoder.avail_in = LzmaHeaderSize;
  bool HeaderFed = false;
  lzma_ret Code = LZMA_OK;
  for (;;) {
    if (Decoder.avail_in == 0 && !HeaderFed) {
      HeaderFed = true;
      Decoder.next_in = Stream.data() + LzmaHeaderSize;
      Decoder.avail_in = Stream.size() - LzmaHeaderSize;
    }
    if (Decoder.avail_out == 0) {
      // Full at Capacity means that one byte more than Limit came out, which is reported after the
      // loop.
      if (Out.size() >= Capacity) break;
      // Resizing may move the buffer, so next_out is set anew behind the bytes already written.
      const size_t Used = Out.size();
      Out.resize(std::min<uint64_t>(Capacity, Used * 2));
      Decoder.next_out = Out.data() + Used;
      Decoder.avail_out = Out.size() - Used;
    }
    // LZMA_FINISH is passed only once the last input has been supplied. It makes a truncated
    // stream return an error instead of waiting for more.
    Code = lzma_code(&Decoder, HeaderFed ? LZMA_FINISH : LZMA_RUN);
    if (Code != LZMA_OK) break;
  }
  // The counters are taken before the one lzma_end that serves success and failure alike.
  const uint64_t Produced = Decoder.total_out;
  const size_t Unused = Decoder.avail_in;
  lzma_end(&Decoder);
  // Tested before Code, which is still LZMA_OK when the loop stopped at Capacity and would give a
  // meaningless message.
  if (Produced > Limit) {
    Error = "LZMA stream decompresses to more than " + Hex(Limit) + " bytes";
    return std::nullopt;
  }
  if (Code != LZMA_STREAM_END) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  if (Known && Produced != Header->UncompressedSize) {
    Error = "LZMA stream decompresses to " + Hex(Produced) + " bytes, its header says " +
            Hex(Header->UncompressedSize);
    return std::nullopt;
  }
  // Editor rebuilds a section from the recompressed stream alone, so bytes after the end would be
  // lost without notice.
  if (Unused != 0) {
    Error = Hex(Unused) + " bytes follow the end of the LZMA stream";
    return std::nullopt;
  }
  Out.resize(Produced);
  return Out;
}

// Encodes with the parameters of Like where liblzma and the memory bound allow it, and with those
// of preset 6 otherwise, so the new header may differ from the old one. The result carries the
// true uncompressed size in its header.
std::optional<Bytes> CompressLzma(ByteSpan Data, const LzmaHeader& Like, std::string& Error) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, 6)) {
    Error = "liblzma has no preset 6";
    return std::nullopt;
  }
  // The byte is (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93, this gives lc 3, lp 0 and pb 2.
  const uint32_t Lc = Like.Properties % 9, Lp = Like.Properties / 9 % 5, Pb = Like.Properties / 45;
  // liblzma refuses an lc + lp above its maximum of 4, so such a combination falls back to the
  // preset's three values together.
  if (Like.Properties < 9 * 5 * 5 && Lc + Lp <= LZMA_LCLP_MAX && Pb <= LZMA_PB_MAX) {
    Options.lc = Lc;
    Options.lp = Lp;
    Options.pb = Pb;
  }
  // Accepts 4 KiB to 64 MiB. A header naming 128 MiB keeps the preset's 8 MiB, because the
  // encoder's memory use grows with the dictionary.
  if (Like.DictionarySize >= LZMA_DICT_SIZE_MIN && Like.DictionarySize <= uint32_t{64} << 20)
    Options.dict_size = Like.DictionarySize;

  lzma_stream Encoder = LZMA_STREAM_INIT;
  if (const lzma_ret Code = lzma_alone_encoder(&Encoder, &Options); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  // A guess at half the input. The added 64 KiB keep it from being empty for empty input, which
  // doubling could not grow.
  Bytes Out(Data.size() / 2 + (uint64_t{1} << 16));
  Encoder.next_in = Data.data();
  Encoder.avail_in = Data.size();
  Encoder.next_out = Out.data();
  Encoder.avail_out = Out.size();
  lzma_ret Code = LZMA_OK;
  while (Code == LZMA_OK) {
    if (Encoder.avail_out == 0) {
      const size_t Used = Out.size();
      Out.resize(Used * 2);
      Encoder.next_out = Out.data() + Used;
      Encoder.avail_out = Out.size() - Used;
    }
    // All input is present from the first call, so LZMA_FINISH is right throughout; the calls
    // repeat only to get more output room.
    Code = lzma_code(&Encoder, LZMA_FINISH);
  }
  const uint64_t Produced = Encoder.total_out;
  lzma_end(&Encoder);
  // The minimum length makes sure that the size field patched below lies within the output.
  if (Code != LZMA_STREAM_END || Produced < LzmaHeaderSize) {
    Error = "LZMA compression failed: " + LzmaError(Code);
    return std::nullopt;
  }
  Out.resize(Produced);
  // The encoder leaves the size unknown (all ones) for an end marker to close the stream; the
  // platform's decoder reads the size from the header and hangs without it.
  const uint64_t Size = Data.size();
  // Overwrites bytes 5 to 12 of the header only; the end marker the encoder wrote stays in the
  // data.
  std::memcpy(Out.data() + 5, &Size, sizeof Size);
  return Out;
}

// Scans for volume headers at aligned offsets and jumps over each volume found, so volumes within
// it are reached through Walker and not taken for top-level ones. A bad header is noted and passed
// over, while a valid volume that cannot be read fails the whole map.
std::optional<ImageMap> MapImage(ByteSpan Image, const Limits& Limit, std::string& Error) {
  ImageMap Map;
  Walker Walk(Limit, Map, Error);
  constexpr uint64_t HeaderSize = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
  for (uint64_t At = 0; At + HeaderSize <= Image.size(); At += FileAlignment) {
    if (Load<uint32_t>(Image, At + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
      continue;
    const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Image, At);
    // The signature can occur in ordinary data, so the header has to prove itself: room for at
    // least one block map entry, and 16-bit words, checksum included, that add up to zero. The
    // length is checked to be even and within the image before the sum reads that far.
    if (Header.HeaderLength < HeaderSize + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || Header.HeaderLength % 2 != 0 ||
        Header.HeaderLength > Image.size() - At || firmware_file::Sum16(Image.data() + At, Header.HeaderLength) != 0) {
      Map.Skipped.push_back("a _FVH signature at " + Hex(At) + " without a valid volume header");
      continue;
    }
    if (!EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
        !EfiGuidEqual(Header.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) {
      Map.Skipped.push_back("the volume at " + Hex(At) + " of file system " + GuidText(Header.FileSystemGuid) +
                            ", not a firmware file system");
      // The length is used for the jump only if it is plausible; otherwise the scan goes on at the
      // next aligned offset.
      if (Header.FvLength >= Header.HeaderLength && Header.FvLength <= Image.size() - At)
        At = AlignUp(At + Header.FvLength, FileAlignment) - FileAlignment;
      continue;
    }
    const size_t Outer = Map.Volumes.size();  // the walk adds the volume first, then those inside it
    if (!Walk.Volume(Image.subspan(At), {At, {}}, "volume at " + Hex(At), 0, 0)) return std::nullopt;
    // One alignment unit is taken off because the loop adds it again. With an alignment of 8, a
    // volume at 0x1000 of length 0x2000 sets At to 0x2FF8, and the next round looks at 0x3000.
    At = AlignUp(At + Map.Volumes[Outer].Parsed.Length, FileAlignment) - FileAlignment;
  }
  if (Map.Volumes.empty()) {
    Error = "not a flash image: no firmware volume in its " + Hex(Image.size()) + " bytes";
    // The first skipped candidate often tells why nothing was found, so it is added to the
    // message.
    if (!Map.Skipped.empty()) Error += " (" + Map.Skipped.front() + ")";
    return std::nullopt;
  }
  return Map;
}

// Follows a path to the bytes of its volume, taking decompressed content from Map, which must have
// been made from this same Image. The span returned points into Image or into a stream of Map, so
// both must outlive it.
std::optional<ByteSpan> VolumeBytes(ByteSpan Image, const ImageMap& Map, const Location& Where) {
  ByteSpan Buffer = Image;
  uint64_t VolumeOffset = Where.ImageOffset;
  Location Key{Where.ImageOffset, {}};
  // Reads the current Buffer and VolumeOffset by reference, so it yields the volume that the walk
  // has reached at the time of the call.
  const auto VolumeAt = [&]() -> std::optional<ByteSpan> {
    if (VolumeOffset > Buffer.size() || Buffer.size() - VolumeOffset < sizeof(EFI_FIRMWARE_VOLUME_HEADER))
      return std::nullopt;
    const auto Length = Load<uint64_t>(Buffer, VolumeOffset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    if (Length > Buffer.size() - VolumeOffset) return std::nullopt;
    return Buffer.subspan(VolumeOffset, Length);
  };
  // One round goes from a volume to a file in it and through that file's sections to the next
  // volume, leaving its place in Buffer and VolumeOffset.
  for (const Step& S : Where.Steps) {
    const auto Volume = VolumeAt();
    if (!Volume) return std::nullopt;
    const auto FileSize = FileSizeAt(*Volume, S.FileOffset);
    if (!FileSize) return std::nullopt;
    ByteSpan Stream = Volume->subspan(S.FileOffset, *FileSize);
    Key.Steps.push_back({S.FileOffset, {}});
    for (size_t K = 0; K < S.Sections.size(); ++K) {
      const auto Bounds = SectionAt(Stream, S.Sections[K]);
      if (!Bounds) return std::nullopt;
      Key.Steps.back().Sections.push_back(S.Sections[K]);
      // The last offset is the volume image, so the stream holding it becomes the buffer. Earlier
      // ones are LZMA sections, whose content replaces Stream; the next offset counts from its
      // start.
      if (K + 1 == S.Sections.size()) {
        Buffer = Stream;
        VolumeOffset = S.Sections[K] + Bounds->HeaderSize;
      } else {
        const LzmaStream* Decompressed = FindStream(Map, Key);
        if (!Decompressed) return std::nullopt;
        Stream = Decompressed->Content;
      }
    }
  }
  return VolumeAt();
}

// Returns an index into Map.Volumes. A given name has to match exactly one volume; without one,
// the choice goes by what the volumes hold. Ambiguity is an error that lists the candidates.
std::optional<size_t> FindDxeVolume(const ImageMap& Map, const std::optional<EFI_GUID>& Name, std::string& Error) {
  const auto Matching = [&](auto Keep) {
    std::vector<size_t> Found;
    for (size_t I = 0; I < Map.Volumes.size(); ++I)
      if (Keep(Map.Volumes[I])) Found.push_back(I);
    return Found;
  };
  const auto List = [&](const std::vector<size_t>& Found) {
    std::string Text;
    for (const size_t I : Found) Text += (Text.empty() ? "" : "; ") + Map.Volumes[I].Description;
    return Text;
  };
  if (Name) {
    const auto Found = Matching([&](const VolumeInfo& V) { return V.Parsed.FvName && EfiGuidEqual(*V.Parsed.FvName, *Name); });
    if (Found.size() == 1) return Found.front();
    Error = Found.empty() ? "no volume is named " + GuidText(*Name) + " (the volumes: " +
                                List(Matching([](const VolumeInfo&) { return true; })) + ")"
                          : std::to_string(Found.size()) + " volumes are named " + GuidText(*Name) + ": " + List(Found);
    return std::nullopt;
  }
  // Ordered from the strongest evidence to the weakest, and the first tier that is not empty
  // decides. If one volume holds only the DXE core and another 80 drivers, the first tier is empty
  // and the second picks the driver volume.
  const std::vector<size_t> Tiers[] = {
      Matching([](const VolumeInfo& V) { return V.HoldsDxeCore && V.DriverFiles > 0; }),
      Matching([](const VolumeInfo& V) { return V.DriverFiles > 0; }),
      Matching([](const VolumeInfo& V) { return V.HoldsDxeCore; })};
  for (const auto& Found : Tiers) {
    if (Found.size() == 1) return Found.front();
    if (Found.size() > 1) {
      Error = std::to_string(Found.size()) + " volumes hold DXE drivers (" + List(Found) + "): name one by its GUID";
      return std::nullopt;
    }
  }
  Error = "no volume holds DXE drivers or the DXE core";
  // The volume sought may lie inside a section that could not be opened, so those are named.
  for (const std::string& U : Map.Unopened) Error += "; not looked into: " + U;
  return std::nullopt;
}

// Maps the image, chooses the target, vets all files, edits a copy and checks it; Image itself
// stays untouched. Whenever nothing is returned, Failure says why, with the index of the file if a
// single one is to blame.
std::optional<Insertion> InsertFiles(ByteSpan Image, const std::vector<Bytes>& Files,
                                     const std::optional<EFI_GUID>& VolumeName, InsertFailure& Failure,
                                     const Limits& Limit) {
  std::string Error;
  const auto Map = MapImage(Image, Limit, Error);
  if (!Map) {
    Failure = {std::nullopt, Error};
    return std::nullopt;
  }
  const auto TargetIndex = FindDxeVolume(*Map, VolumeName, Error);
  if (!TargetIndex) {
    Failure = {std::nullopt, Error};
    return std::nullopt;
  }
  // Target and Volume refer into *Map, so the map has to stay unchanged until the result has been
  // checked.
  const VolumeInfo& Target = Map->Volumes[*TargetIndex];
  const ParsedVolume& Volume = Target.Parsed;
  const uint64_t VolumeAlignment = firmware_file::VolumeAlignment(Volume.Attributes);

  std::vector<Input> Inputs;
  for (size_t I = 0; I < Files.size(); ++I) {
    const ByteSpan Bytes = Files[I];
    const auto Refuse = [&](std::string Why) {
      Failure = {I, std::move(Why)};
      return std::nullopt;
    };
    if (Bytes.size() < sizeof(EFI_FFS_FILE_HEADER)) return Refuse("shorter than a firmware file header");
    // A loose file is stored as with erase polarity 0; one taken out of a volume may keep the
    // state as that volume stored it.
    const uint8_t State = Bytes[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
    if (State != firmware_file::StoredState(false) && State != firmware_file::StoredState(true))
      return Refuse("state " + Hex(State) + " is not that of a valid file (0x7, or 0xF8 stored inverted)");
    // The state byte also tells how the file was stored: 0xF8 is read as erase polarity 1, 0x7 as
    // 0. Append later writes the form that the target needs.
    auto Parsed = firmware_file::ReadFirmwareFile(Bytes, State == firmware_file::StoredState(true), Error);
    if (!Parsed) return Refuse(Error);
    const std::string Which = "firmware file " + GuidText(Parsed->Name);
    // Fewer bytes than one alignment unit are taken as padding and cut off below. With an
    // alignment of 8, up to 7 extra bytes pass.
    if (Bytes.size() - Parsed->Size >= FileAlignment)
      return Refuse(Which + ": " + Hex(Bytes.size() - Parsed->Size) + " bytes follow its end");
    if (Parsed->Type == EFI_FV_FILETYPE_FFS_PAD) return Refuse(Which + ": a pad file");
    if (Parsed->HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Volume.Ffs3)
      return Refuse(Which + ": a large file, which the FFS2 volume " + Target.Description + " cannot hold");
    const uint32_t Alignment = firmware_file::DataAlignment(Parsed->Attributes);
    // Positions are computed from the volume's start, so they give real alignment only as far as
    // the volume itself is aligned.
    if (Alignment > VolumeAlignment)
      return Refuse(Which + ": asks for " + std::to_string(Alignment) + "-byte data alignment, more than the " +
                    std::to_string(VolumeAlignment) + " bytes " + Target.Description + " is aligned to");
    // Files are looked up by their GUID, so a second live one would be ambiguous. A deleted file
    // of the same name does not stand in the way.
    for (const ParsedFile& F : Volume.Files)
      if (Live(F) && EfiGuidEqual(F.Name, Parsed->Name))
        return Refuse(Which + ": a file of that name is already in " + Target.Description);
    for (size_t J = 0; J < Inputs.size(); ++J)
      if (EfiGuidEqual(Inputs[J].Parsed.Name, Parsed->Name))
        return Refuse(Which + ": given twice (also as file " + std::to_string(J + 1) + ")");
    // Braced initialisers are evaluated from left to right, so Parsed->Size is read before Parsed
    // is moved.
    Inputs.push_back({Bytes.first(Parsed->Size), std::move(*Parsed), Alignment});
  }
  if (Inputs.empty()) {
    Failure = {std::nullopt, "no files to insert"};
    return std::nullopt;
  }

  Insertion Result;
  Result.Volume = Target.Description;
  Result.VolumeName = Volume.FvName;
  Result.VolumeLength = Volume.Length;
  Result.ErasePolarity = Volume.Attributes & EFI_FVB2_ERASE_POLARITY;
  Result.Decompression = Map->DecompressionTime;
  // The editor works on this copy, and its original size must be kept, as CheckResult demands.
  Result.Image.assign(Image.begin(), Image.end());
  Editor Edit(*Map, Target, Inputs, Result, Failure);
  if (!Edit.Run(Result.Image)) return std::nullopt;

  const auto Start = Clock::now();
  const auto Problem = CheckResult(Image, *Map, Target, Inputs, Edit, Result, Limit);
  // Includes mapping and decompressing the result again, so it can take about as long as reading
  // the image did.
  Result.Validation = Clock::now() - Start;
  if (Problem) {
    Failure = {std::nullopt, "refused after reading the result back: " + *Problem};
    return std::nullopt;
  }
  return Result;
}

}  // namespace firmware_image
