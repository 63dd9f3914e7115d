// The firmware-image tool's library against flash images built in memory (volumes with and
// without room, both erase polarities, a DXE volume compressed inside a volume image, bad files
// and bad images), and the real tool against the OVMF image the build makes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "../../firmware/protocol_guids.h"
#include "compressed_sections.h"
#include "efi_compression.h"
#include "flash_descriptor.h"
#include "image_listing.h"
#include "pi_edit.h"
#include "pi_search.h"
#include "test_files.h"
#include "outside_reader.h"
#include "tool_run.h"

using namespace pi_image;
using codecs::CompressLzma;
using codecs::LzmaSectionGuid;

namespace {

namespace fs = std::filesystem;

// Bytes put after the end of To. (Not vector::insert at the end: on a vector whose size it knows,
// g++ 12 at -O3 takes its reallocation for a move past the end, -Warray-bounds, that cannot
// happen.)
void Append(Bytes& To, ByteSpan From) {
  const size_t At = To.size();
  To.resize(At + From.size());
  std::copy(From.begin(), From.end(), To.begin() + static_cast<ptrdiff_t>(At));
}

// The insertion as the tool makes it, into the volume named VolumeName or the DXE volume.
struct InsertFailure {
  std::optional<size_t> File;
  std::string Reason;
};
std::optional<EditResult> InsertFiles(ByteSpan Image, const std::vector<Bytes>& Files,
                                      const std::optional<EFI_GUID>& VolumeName, InsertFailure& Failure,
                                      const Limits& Limit = {}, const std::string& Selector = "") {
  EditRequest Request;
  Request.Files = Files;
  Request.Volume = VolumeName ? GuidText(*VolumeName) : Selector;
  EditFailure Why;
  auto Result = EditImage(Image, Request, Why, Limit);
  Failure = {Why.Input, Why.Reason};
  return Result;
}
using Insertion = EditResult;

// The tree of an image, and the volume that takes DXE drivers in it.
struct Mapped {
  Tree T;
  NodePath Dxe;
  const Node& Volume() const { return T.At(Dxe); }
};
std::optional<Mapped> Map(ByteSpan Image, const std::string& Selector = "") {
  std::string Error;
  auto T = ReadImage(Image, {}, Error);
  EXPECT_TRUE(T) << Error;
  if (!T) return std::nullopt;
  const auto Dxe = FindTargetVolume(*T, Selector, Error);
  EXPECT_TRUE(Dxe) << Error;
  if (!Dxe) return std::nullopt;
  return Mapped{std::move(*T), *Dxe};
}
// How many encoded sections hold the node at Path.
unsigned Encoded(const Tree& T, const NodePath& Path) {
  unsigned Count = 0;
  const Node* N = &T.Root;
  for (const size_t I : Path) Count += (N = &N->Children[I])->IsEncoded();
  return Count;
}
// Every LZMA stream of the tree carries the real decoded size in its header.
void ExpectRealSizes(const Node& N) {
  if (N.IsEncoded() && std::string(N.Section().Codec->Name).rfind("LZMA", 0) == 0) {
    const ByteSpan Data = N.Bytes.subspan(N.Section().DataOffset);
    std::string Error;
    const auto Header = codecs::ReadLzmaHeader(Data, Error);
    ASSERT_TRUE(Header) << Error;
    EXPECT_EQ(Header->UncompressedSize, N.Section().Decoded.size());
  }
  for (const Node& C : N.Children) ExpectRealSizes(C);
}

EFI_GUID Name(uint32_t N) { return {N, 0x5A5A, 0x4000, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}; }
const EFI_GUID DxeCoreName = Name(0xC0DE);
const EFI_GUID DxeVolumeName = Name(0xD0E0);
const EFI_GUID OtherVolumeName = Name(0xD0E1);

// Bytes that LZMA cannot shrink: a xorshift sequence.
Bytes Noise(size_t Size, uint32_t Seed) {
  Bytes Out(Size);
  uint32_t X = Seed | 1;
  for (uint8_t& B : Out) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B = static_cast<uint8_t>(X);
  }
  return Out;
}

Bytes Driver(uint32_t N, size_t ImageSize, uint8_t Attributes = 0) {
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_DRIVER,
                      {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}),
                       Section(EFI_SECTION_PE32, Bytes(ImageSize, static_cast<uint8_t>(N)))},
                      Attributes);
}
Bytes DxeCore() { return FirmwareFile(DxeCoreName, EFI_FV_FILETYPE_DXE_CORE, {Section(EFI_SECTION_PE32, Bytes(0x300, 0xC3))}); }
Bytes Peim(uint32_t N) { return FirmwareFile(Name(N), EFI_FV_FILETYPE_PEIM, {Section(EFI_SECTION_PE32, Bytes(0x200, 0x9E))}); }

constexpr uint8_t Align4K = 5 << 3;  // FFS_ATTRIB_DATA_ALIGNMENT index of 4 KiB

struct VolumeShape {
  bool ErasePolarity = true;
  uint64_t MinimumLength = 0x10000;  // 0: as small as its files and blocks allow
  uint32_t BlockSize = 0x1000;
  std::optional<EFI_GUID> FvName = DxeVolumeName;
};
Bytes Volume(const std::vector<Bytes>& Files, const VolumeShape& Shape) {
  VolumeLayout Layout;
  Layout.Attributes = (VolumeAttributes & ~(EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT)) |
                      (Shape.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0) | 12u << 16;  // 4 KiB aligned
  Layout.BlockSize = Shape.BlockSize;
  Layout.MinimumLength = Shape.MinimumLength;
  Layout.FvName = Shape.FvName;
  return FirmwareVolume(Files, Layout);
}
Bytes DxeVolume(const VolumeShape& Shape = {}) { return Volume({DxeCore(), Driver(1, 0x400), Driver(2, 0x123)}, Shape); }

// A flash image as a platform lays one out: erased bytes, a volume of PEIMs, the given volumes,
// each on a 4 KiB boundary.
Bytes PeiVolume() { return Volume({Peim(0x50), Peim(0x51)}, {true, 0, 0x1000, Name(0xBEE)}); }
Bytes Flash(const std::vector<Bytes>& Volumes, const Bytes& Pei = PeiVolume()) {
  Bytes Image(0x2000, 0xFF);
  Append(Image, Pei);
  for (const Bytes& V : Volumes) {
    Image.resize((Image.size() + 0xFFF) / 0x1000 * 0x1000, 0xFF);
    Image.insert(Image.end(), V.begin(), V.end());
  }
  Image.resize(Image.size() + 0x1000, 0xFF);
  return Image;
}

// A GUID-defined section: the GUID, DataOffset and attributes, then Data.
Bytes GuidDefinedSection(const EFI_GUID& Guid, const Bytes& Data) {
  Bytes Payload(sizeof(EFI_GUID) + 4);
  std::memcpy(Payload.data(), &Guid, sizeof Guid);
  const uint16_t DataOffset = sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(EFI_GUID) + 4;
  const uint16_t Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  std::memcpy(Payload.data() + sizeof Guid, &DataOffset, 2);
  std::memcpy(Payload.data() + sizeof Guid + 2, &Attributes, 2);
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  return Section(EFI_SECTION_GUID_DEFINED, Payload);
}

Bytes Compressed(const Bytes& Data) {
  std::string Error;
  const auto Stream = CompressLzma(Data, {0x5D, 1 << 20, 0}, Error);
  EXPECT_TRUE(Stream) << Error;
  return Stream.value_or(Bytes{});
}

// The DXE volume as a platform compresses it: an LZMA section holding its volume-image section,
// in a firmware-volume-image file, the only file of a volume of its own (whose free space after
// it is room to grow), or followed by Next.
struct Compression {
  EFI_GUID Guid = LzmaSectionGuid;
  bool CorruptStream = false;
  std::optional<Bytes> Next{};
  std::optional<Bytes> Pad{};        // a pad file of that size before Next
  std::optional<Bytes> After{};      // a section after the volume image in the stream
  size_t Trailing = 0;               // bytes after the end of the stream
};
Bytes CompressedVolume(const Bytes& Inner, const Compression& How = {}) {
  Bytes Content = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner);
  if (How.After) {
    Content.resize((Content.size() + 3) / 4 * 4, 0);
    Content.insert(Content.end(), How.After->begin(), How.After->end());
  }
  Bytes Stream = Compressed(Content);
  if (How.CorruptStream) Stream[Stream.size() / 2] ^= 0x55;
  Stream.resize(Stream.size() + How.Trailing, 0x5A);
  std::vector<Bytes> Files{FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                        {GuidDefinedSection(How.Guid, Stream)})};
  VolumeShape Shape{true, 0x20000, 0x1000, Name(0xF0F0)};
  if (How.Pad) Files.push_back(*How.Pad);
  if (How.Next) {
    Files.push_back(*How.Next);
    Shape.MinimumLength = 0;
    Shape.BlockSize = 8;  // no room after the last file
  }
  return Volume(Files, Shape);
}

Bytes Corrupted(Bytes Data, size_t At) {
  Data[At] ^= 0x01;
  return Data;
}
Bytes StoredInverted(Bytes File) {
  File[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(true);
  return File;
}

// What part of the image the insertion may change: the free space of a volume in the image
// itself, or the file that holds a compressed one and the room after it in its volume.
struct Changed {
  uint64_t From = 0, To = 0;
};
Changed ChangeableRange(const Mapped& M) {
  const Node& Outer = M.T.Root.Children[M.Dxe[0]];
  const uint64_t Start = Outer.Offset;
  if (M.Dxe.size() == 1) return {Start + Outer.Volume().FreeOffset, Start + Outer.Size};
  return {Start + Outer.Children[M.Dxe[1]].Offset, Start + Outer.Size};
}

// Reads Result back as firmware would and holds it against Before: every file where the tool
// says, with the state stored for the volume's polarity, its data aligned and both checksums
// good; the volume's old files and every byte outside what the insertion may change as before;
// each recompressed stream's header carrying the real size.
void ExpectInserted(const Bytes& Before, const Insertion& Result, const std::vector<Bytes>& Files, bool ErasePolarity) {
  const auto OldMap = Map(Before, Result.VolumePath);
  const auto NewMap = Map(Result.Image, Result.VolumePath);
  ASSERT_TRUE(OldMap && NewMap);
  const Node& Was = OldMap->Volume();
  const Node& Is = NewMap->Volume();
  ASSERT_EQ(OldMap->Dxe, NewMap->Dxe);
  EXPECT_EQ(Result.ErasePolarity, ErasePolarity);
  EXPECT_EQ(Is.Volume().Attributes & EFI_FVB2_ERASE_POLARITY, ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0u);
  const ByteSpan Old = Was.Bytes, New = Is.Bytes;
  ASSERT_EQ(Old.size(), New.size());
  EXPECT_TRUE(std::equal(Old.begin(), Old.begin() + static_cast<long>(Was.Volume().FreeOffset), New.begin()))
      << "the files the volume held have changed";

  ASSERT_EQ(Result.Files.size(), Files.size());
  uint64_t End = Was.Volume().FreeOffset;
  for (size_t I = 0; I < Files.size(); ++I) {
    const PlacedFile& P = Result.Files[I];
    SCOPED_TRACE("file " + std::to_string(I) + " at " + Hex(P.Offset));
    EXPECT_EQ(P.Offset % 8, 0u);
    EXPECT_GE(P.Offset, End);
    ASSERT_LE(P.Offset + Files[I].size(), New.size());
    const ByteSpan Written = New.subspan(P.Offset, Files[I].size());
    EXPECT_EQ(Written[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)], ErasePolarity ? 0xF8 : 0x07);
    std::string Why;
    const auto Read = ReadFirmwareFile(Written, ErasePolarity, Why);
    ASSERT_TRUE(Read) << "checksums or layout: " << Why;
    EXPECT_EQ((P.Offset + Read->HeaderSize) % DataAlignment(Read->Attributes), 0u) << "data not aligned";
    for (size_t B = 0; B < Files[I].size(); ++B)
      if (B != __builtin_offsetof(EFI_FFS_FILE_HEADER, State)) {
        ASSERT_EQ(Written[B], Files[I][B]) << "byte " << B;
      }
    const auto Listed = std::find_if(Is.Children.begin(), Is.Children.end(), [&](const Node& F) { return F.Offset == P.Offset; });
    ASSERT_NE(Listed, Is.Children.end()) << "the volume does not list the file";
    EXPECT_TRUE(EfiGuidEqual(Listed->File().Name, Read->Name));
    End = P.Offset + Files[I].size();
  }
  const uint8_t Erased = ErasePolarity ? 0xFF : 0x00;
  EXPECT_TRUE(std::all_of(New.begin() + static_cast<long>((End + 7) / 8 * 8), New.end(), [&](uint8_t B) { return B == Erased; }))
      << "the space after the new files is not erased";

  ASSERT_EQ(Result.Image.size(), Before.size());
  const Changed Range = ChangeableRange(*OldMap);
  for (size_t I = 0; I < Before.size(); ++I)
    if (I < Range.From || I >= Range.To) {
      ASSERT_EQ(Result.Image[I], Before[I]) << "image byte " << I << " changed";
    }
  ExpectRealSizes(NewMap->T.Root);
  EXPECT_EQ(Result.Sections.size(), Encoded(OldMap->T, OldMap->Dxe));
  const auto OldVolumes = OldMap->T.Volumes(), NewVolumes = NewMap->T.Volumes();
  ASSERT_EQ(OldVolumes.size(), NewVolumes.size());
  for (size_t I = 0; I < OldVolumes.size(); ++I) {
    const Node& V = OldMap->T.At(OldVolumes[I]);
    const Node& Now = NewMap->T.At(NewVolumes[I]);
    EXPECT_EQ(OldMap->T.OffsetPath(OldVolumes[I]), NewMap->T.OffsetPath(NewVolumes[I]));
    EXPECT_TRUE(std::equal(V.Bytes.begin(), V.Bytes.begin() + V.HeaderSize, Now.Bytes.begin()))
        << "the header of " << Describe(OldMap->T, OldVolumes[I]) << " changed";
  }
}

struct InsertCase {
  const char* What;
  Bytes Image;
  std::vector<Bytes> Files;
  std::optional<EFI_GUID> VolumeName{};
  bool ErasePolarity = true;            // of the target, when the insertion must succeed
  std::string Refusal{};                // part of the reason, when it must be refused
  std::optional<size_t> RefusedFile{};  // the input file the reason is about
  std::string Selector{};               // --volume as an offset path
  std::optional<EFI_GUID> Into{};       // the FvName of the target, when not the one named
};

void RunCases(const std::vector<InsertCase>& Cases, const Limits& Limit = {}) {
  for (const InsertCase& C : Cases) {
    SCOPED_TRACE(C.What);
    InsertFailure Failure;
    const auto Result = InsertFiles(C.Image, C.Files, C.VolumeName, Failure, Limit, C.Selector);
    if (C.Refusal.empty()) {
      ASSERT_TRUE(Result) << Failure.Reason;
      if (C.Selector.empty() || C.Into) {
        ASSERT_TRUE(Result->VolumeName);
        EXPECT_TRUE(EfiGuidEqual(*Result->VolumeName, C.Into.value_or(C.VolumeName.value_or(DxeVolumeName))))
            << "into " << Result->Volume;
      }
      if (!C.Selector.empty()) {
        EXPECT_EQ(Result->VolumePath, C.Selector);
      }
      ExpectInserted(C.Image, *Result, C.Files, C.ErasePolarity);
    } else {
      ASSERT_FALSE(Result) << "inserted, want refused with: " << C.Refusal;
      EXPECT_NE(Failure.Reason.find(C.Refusal), std::string::npos) << Failure.Reason;
      EXPECT_EQ(Failure.Reason.find('\n'), std::string::npos) << "one line: " << Failure.Reason;
      EXPECT_EQ(Failure.File, C.RefusedFile) << Failure.Reason;
    }
  }
}

TEST(FirmwareImage, InsertsIntoTheDxeVolumeOfEitherPolarityWhereverItLies) {
  const Bytes Polarity1 = Flash({DxeVolume()});
  const Bytes Polarity0 = Flash({DxeVolume({false})});
  // The volume with the DXE core and drivers before one with drivers alone; two of a kind only
  // when named.
  const Bytes Drivers = Volume({Driver(9, 0x100)}, {true, 0x4000, 0x1000, OtherVolumeName});
  const Bytes CoreAndDrivers = Flash({Drivers, DxeVolume()});
  const Bytes TwoDriverVolumes = Flash({Volume({Driver(8, 0x100)}, {}), Drivers});
  RunCases({
      {"polarity 1", Polarity1, {Driver(0x10, 0x234), Driver(0x11, 0x801, Align4K)}},
      {"polarity 0, one file as taken out of a polarity-1 volume", Polarity0,
       {StoredInverted(Driver(0x10, 0x234)), Driver(0x11, 0x801, Align4K)}, std::nullopt, false},
      {"the volume with the DXE core, after one with drivers alone", CoreAndDrivers, {Driver(0x10, 0x40)}},
      {"the volume named, among two with drivers", TwoDriverVolumes, {Driver(0x10, 0x40)}, OtherVolumeName},
      {"two volumes with drivers, none named", TwoDriverVolumes, {Driver(0x10, 0x40)}, std::nullopt, true,
       "name one by its GUID"},
      {"a volume name no volume has", Polarity1, {Driver(0x10, 0x40)}, Name(0xDEAD), true, "no volume is named"},
  });
}

TEST(FirmwareImage, RecompressesAnLzmaCompressedDxeVolumeInPlace) {
  const Bytes Inner = DxeVolume({true, 0x40000});
  RunCases({
      {"DXE volume in an LZMA section of a volume image", Flash({CompressedVolume(Inner)}),
       {Driver(0x10, 0x3000), Driver(0x11, 0x801, Align4K)}},
      {"polarity 0 inside", Flash({CompressedVolume(DxeVolume({false, 0x40000}))}), {Driver(0x10, 0x3000)}, std::nullopt,
       false},
  });
}

// The DXE volume inside an encapsulation of each kind the codec table has (and one not
// compressed): opened, written into, and written back in the same kind, a CRC32 made afresh.
TEST(FirmwareImage, InsertsThroughEachEncodedSectionKind) {
  const Bytes Inner = DxeVolume({true, 0x40000});
  std::vector<const codecs::Codec*> Kinds{nullptr};
  for (const codecs::Codec& C : codecs::Table()) Kinds.push_back(&C);
  for (const codecs::Codec* Codec : Kinds) {
    SCOPED_TRACE(Codec ? Codec->Name : "not compressed");
    std::string Error;
    const auto Encapsulation =
        EncapsulatedSections({Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner)}, Codec, Error);
    ASSERT_TRUE(Encapsulation) << Error;
    const Bytes Outer = Volume({FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {*Encapsulation})},
                               {true, 0x60000, 0x1000, Name(0xF0F0)});
    const Bytes Image = Flash({Outer});
    RunCases({{"insert", Image, {Driver(0x10, 0x3000)}}});
    InsertFailure Failure;
    const auto Result = InsertFiles(Image, {Driver(0x10, 0x3000)}, std::nullopt, Failure);
    ASSERT_TRUE(Result) << Failure.Reason;
    const auto After = Map(Result->Image);
    ASSERT_TRUE(After);
    const Node& Section = After->T.At(NodePath(After->Dxe.begin(), After->Dxe.begin() + 3));
    EXPECT_EQ(Section.Section().Codec, Codec) << Describe(After->T, After->Dxe);
    EXPECT_EQ(Section.Problem, "");
    if (Codec && EfiGuidEqual(Codec->Guid, codecs::Crc32SectionGuid)) {
      EXPECT_EQ(Section.Section().DataOffset, sizeof(EFI_GUID_DEFINED_SECTION) + 4);
      EXPECT_EQ(Load<uint32_t>(Section.Bytes, sizeof(EFI_GUID_DEFINED_SECTION)),
                codecs::Crc32(Section.Bytes.subspan(Section.Section().DataOffset)));
    }
  }
}

TEST(FirmwareImage, RefusesBadFilesAndFullVolumesNamingTheFile) {
  const Bytes Image = Flash({DxeVolume()});
  // Room for the first file but not the second.
  const Bytes Full = Flash({DxeVolume({true, DxeVolume({true, 0, 8}).size() + 0x200, 8})});
  const Bytes Good = Driver(0x10, 0x100);
  RunCases({
      {"a volume without room", Full, {Good, Driver(0x11, 0x800)}, std::nullopt, true, "does not fit", 1},
      {"a file already in the volume", Image, {Good, Driver(2, 0x10)}, std::nullopt, true,
       "a file of that name is already in", 1},
      {"the same file twice", Image, {Good, Good}, std::nullopt, true, "given twice", 1},
      {"a bad data checksum", Image, {Corrupted(Good, Good.size() - 1)}, std::nullopt, true, "bad file checksum", 0},
      {"a bad header checksum", Image, {Corrupted(Good, 3)}, std::nullopt, true, "bad header checksum", 0},
      {"a file cut short", Image, {Bytes(Good.begin(), Good.end() - 0x40)}, std::nullopt, true, "does not fit in", 0},
      {"a file not marked valid", Image, {Corrupted(Good, __builtin_offsetof(EFI_FFS_FILE_HEADER, State))}, std::nullopt,
       true, "is not that of a valid file", 0},
      {"alignment above the volume's", Image, {Driver(0x10, 0x100, 7 << 3)}, std::nullopt, true, "data alignment", 0},
  });
}

TEST(FirmwareImage, RefusesBadImagesSayingWhy) {
  const Bytes Image = Flash({DxeVolume()});
  const auto M = Map(Image);
  ASSERT_TRUE(M);
  const uint64_t DxeOffset = M->Volume().Offset;
  const uint64_t DriverData = DxeOffset + M->Volume().Children.back().Offset + 0x30;
  const Bytes Drivers = DxeVolume();
  const Bytes Incompressible = FirmwareFile(Name(0x10), EFI_FV_FILETYPE_DRIVER, {Section(EFI_SECTION_PE32, Noise(0x8000, 7))});
  const Bytes Good = Driver(0x10, 0x100);
  RunCases({
      {"not a flash image", Noise(0x10000, 3), {Good}, std::nullopt, true, "not a flash image"},
      {"a truncated image", Bytes(Image.begin(), Image.begin() + static_cast<long>(DxeOffset + 0x800)),
       {Good}, std::nullopt, true, "truncated"},
      {"a bad checksum in a file of the image", Corrupted(Image, DriverData), {Good}, std::nullopt, true,
       "bad file checksum"},
      {"an unknown compression", Flash({CompressedVolume(Drivers, {Name(0xC0C0)})}), {Good}, std::nullopt, true,
       "an unknown compression"},
      {"a corrupt LZMA stream", Flash({CompressedVolume(Drivers, {LzmaSectionGuid, true})}), {Good}, std::nullopt, true,
       "corrupt LZMA data"},
      {"recompressed, the file outgrows its room", Flash({CompressedVolume(DxeVolume({true, 0x40000}), {LzmaSectionGuid, false, Peim(0x60)})}),
       {Incompressible}, std::nullopt, true, "bytes it has room for"},
  });
  // The cap on what one walk decompresses.
  Limits Small;
  Small.MaxStreamSize = 0x1000;
  RunCases({{"a stream larger than allowed", Flash({CompressedVolume(DxeVolume({true, 0x40000}))}), {Good}, std::nullopt, true,
        "allowed"}},
      Small);
}

#ifdef RESIDENT_OVMF_CODE
// The real tool and the image the build makes with it: Debian's OVMF with the driver and the
// QEMU provider in its DXE volume.

TEST(FirmwareImage, BuiltOvmfImageHoldsBothDriversAndKeepsTheRest) {
  const Bytes Stock = ReadFileBytes(STOCK_OVMF_CODE);
  const Bytes Built = ReadFileBytes(RESIDENT_OVMF_CODE);
  ASSERT_FALSE(Stock.empty());
  ASSERT_EQ(Built.size(), Stock.size());
  const auto Before = Map(Stock);
  const auto After = Map(Built);
  ASSERT_TRUE(Before && After);
  const Node& Dxe = After->Volume();
  EXPECT_EQ(Encoded(After->T, After->Dxe), 1u) << "OVMF keeps its DXE volume in an LZMA section";
  const bool ErasePolarity = Dxe.Volume().ErasePolarity();
  for (const std::string Path : {BRIDGE_FIRMWARE_FILE, PROVIDER_FIRMWARE_FILE}) {
    const Bytes File = ReadFileBytes(Path);
    std::string Why;
    const auto Loose = ReadFirmwareFile(File, false, Why);
    ASSERT_TRUE(Loose) << Path << ": " << Why;
    const auto In = std::find_if(Dxe.Children.begin(), Dxe.Children.end(),
                                 [&](const Node& F) { return EfiGuidEqual(F.File().Name, Loose->Name); });
    ASSERT_NE(In, Dxe.Children.end()) << Path << " is not in the DXE volume";
    EXPECT_EQ(Dxe.Bytes[In->Offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)], ErasePolarity ? 0xF8 : 0x07);
    EXPECT_EQ(In->Size, File.size());
  }
  ExpectRealSizes(After->T.Root);
  const auto OldVolumes = Before->T.Volumes(), NewVolumes = After->T.Volumes();
  ASSERT_EQ(NewVolumes.size(), OldVolumes.size());
  for (size_t I = 0; I < OldVolumes.size(); ++I) {
    const Node& V = Before->T.At(OldVolumes[I]);
    const Node& Now = After->T.At(NewVolumes[I]);
    const std::string What = Describe(Before->T, OldVolumes[I]);
    ASSERT_EQ(Before->T.OffsetPath(OldVolumes[I]), After->T.OffsetPath(NewVolumes[I])) << What;
    EXPECT_TRUE(std::equal(V.Bytes.begin(), V.Bytes.begin() + V.HeaderSize, Now.Bytes.begin())) << What;
    // Only the volumes that enclose the DXE volume change (their content, not their headers).
    const bool Encloses = OldVolumes[I].size() <= After->Dxe.size() &&
                          std::equal(OldVolumes[I].begin(), OldVolumes[I].end(), After->Dxe.begin());
    if (!Encloses) {
      EXPECT_TRUE(std::equal(V.Bytes.begin(), V.Bytes.end(), Now.Bytes.begin(), Now.Bytes.end())) << What << " changed";
    }
  }
}

// Inserting the driver again into the image that holds it is refused before anything is
// written: one line naming the file, a failing exit status, no output and no temporary file.
TEST(FirmwareImage, ToolRefusesTheDriverTwiceAndLeavesNothing) {
  char Template[] = "/tmp/firmware-image-test-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  const fs::path Out = Dir / "again.fd";
  const ToolRun R = RunTool(FIRMWARE_IMAGE, {"insert", "--image", RESIDENT_OVMF_CODE, "--out", Out.string(), BRIDGE_FIRMWARE_FILE}, {},
                            Dir.parent_path() / (Dir.filename().string() + ".stderr"));
  EXPECT_EQ(R.Status, 1) << R.Stderr;
  EXPECT_EQ(R.Stderr.find('\n'), R.Stderr.size() - 1) << "want one line: " << R.Stderr;
  EXPECT_EQ(R.Stderr.rfind(std::string("firmware_image: ") + BRIDGE_FIRMWARE_FILE + ": ", 0), 0u) << R.Stderr;
  EXPECT_NE(R.Stderr.find("already in"), std::string::npos) << R.Stderr;
  EXPECT_TRUE(fs::is_empty(Dir)) << "the refused run left something in " << Dir;
  fs::remove_all(Dir);
  fs::remove(Dir.parent_path() / (Dir.filename().string() + ".stderr"));
}
#endif  // RESIDENT_OVMF_CODE

// Volumes altered the way platforms and damage alter them.
constexpr size_t ZeroVectorAt = 0, BlockMapAt = 56, ExtHeaderOffsetAt = 52, HeaderLengthAt = 48, ChecksumAt = 50;
void Rechecksum(Bytes& Image, size_t Volume) {
  uint16_t HeaderLength = 0;
  std::memcpy(&HeaderLength, Image.data() + Volume + HeaderLengthAt, 2);
  Image[Volume + ChecksumAt] = Image[Volume + ChecksumAt + 1] = 0;
  const uint16_t Checksum = static_cast<uint16_t>(-Sum16(Image.data() + Volume, HeaderLength));
  std::memcpy(Image.data() + Volume + ChecksumAt, &Checksum, 2);
}
template <typename T>
Bytes Patched(Bytes Data, size_t At, T Value, std::optional<size_t> VolumeToRechecksum = std::nullopt) {
  std::memcpy(Data.data() + At, &Value, sizeof Value);
  if (VolumeToRechecksum) Rechecksum(Data, *VolumeToRechecksum);
  return Data;
}
// V (one block-map entry, its first file right after the header) with the given block map: the
// files move up by the header's growth, which the erased end of the volume makes room for.
Bytes WithBlockMap(const Bytes& V, const std::vector<EFI_FV_BLOCK_MAP_ENTRY>& Map) {
  constexpr size_t OldLength = BlockMapAt + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const size_t NewLength = BlockMapAt + (Map.size() + 1) * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const size_t Shift = NewLength - OldLength;
  Bytes Out(V.begin(), V.begin() + BlockMapAt);
  for (const EFI_FV_BLOCK_MAP_ENTRY& E : Map) {
    Append(Out, ByteSpan(reinterpret_cast<const uint8_t*>(&E), sizeof E));
  }
  Out.resize(NewLength, 0);
  Out.insert(Out.end(), V.begin() + OldLength, V.end() - static_cast<long>(Shift));
  uint16_t Ext = 0;
  std::memcpy(&Ext, Out.data() + ExtHeaderOffsetAt, 2);
  Out = Patched<uint16_t>(Out, HeaderLengthAt, static_cast<uint16_t>(NewLength));
  Out = Patched<uint16_t>(Out, ExtHeaderOffsetAt, static_cast<uint16_t>(Ext + Shift), 0);
  return Out;
}
// Where the N-th file of the volume at Path of Image starts, in the image.
size_t FileInImage(const Bytes& Image, size_t VolumeIndex, size_t File) {
  std::string Error;
  const auto T = ReadImage(Image, {}, Error);
  EXPECT_TRUE(T) << Error;
  const Node& V = T->Root.Children.at(VolumeIndex);
  return V.Offset + V.Children.at(File).Offset;
}
constexpr size_t StateAt = __builtin_offsetof(EFI_FFS_FILE_HEADER, State);

[[maybe_unused]] Bytes DxeCoreOf(const std::string& ImagePath) {
  return FirmwareFile(DxeCoreName, EFI_FV_FILETYPE_DXE_CORE, {Section(EFI_SECTION_PE32, ReadFileBytes(ImagePath))});
}
[[maybe_unused]] Bytes DriverOf(uint32_t N, const std::string& ImagePath) {
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_DRIVER,
                      {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}),
                       Section(EFI_SECTION_PE32, ReadFileBytes(ImagePath))});
}

#if defined(BRIDGE_IMAGE)
// A driver for one machine goes only into a volume whose DXE core runs on it.
TEST(FirmwareImage, RefusesADriverForAnotherMachineNamingBoth) {
  const Bytes X64 = Flash({Volume({DxeCoreOf(BRIDGE_IMAGE), Driver(1, 0x400)}, {})});
  const Bytes Ia32 = Flash({Volume({DxeCoreOf(BRIDGE_IMAGE_IA32), Driver(1, 0x400)}, {})});
  RunCases({
      {"an x86-64 driver, x86-64 core", X64, {DriverOf(0x20, BRIDGE_IMAGE)}},
      {"an IA32 driver, IA32 core", Ia32, {DriverOf(0x20, BRIDGE_IMAGE_IA32)}},
      {"an IA32 driver, x86-64 core", X64, {Driver(0x10, 0x40), DriverOf(0x20, BRIDGE_IMAGE_IA32)}, std::nullopt, true,
       "its image is for IA32, the DXE core of volume at 0x3000 (" + GuidText(DxeVolumeName) + ") for x86-64", 1},
      {"an x86-64 driver, IA32 core", Ia32, {DriverOf(0x20, BRIDGE_IMAGE)}, std::nullopt, true,
       "its image is for x86-64, the DXE core of volume at 0x3000 (" + GuidText(DxeVolumeName) + ") for IA32", 0},
  });
}
#endif

// What firmware tolerates in a volume, and what lies away from the volume being rewritten, does
// not stop an edit.
TEST(FirmwareImage, ReadsLenientlyWhereFirmwareDoes) {
  const Bytes Pei = PeiVolume();
  std::string Error;
  const Node PeiNode = ReadVolume(Pei, {});
  ASSERT_TRUE(PeiNode.Problem.empty()) << PeiNode.Problem;
  const size_t FirstPeim = PeiNode.Children.at(1).Offset;
  Bytes OddPadding = FirmwareFile(Name(0x52), EFI_FV_FILETYPE_PEIM,
                                  {Section(EFI_SECTION_USER_INTERFACE, Bytes(5, 0x41)), Section(EFI_SECTION_PE32, Bytes(0x40, 0x9E))});
  OddPadding[sizeof(EFI_FFS_FILE_HEADER) + 9] = 0xAA;  // padding after the 9-byte section
  FinishFile(OddPadding);
  const Bytes Dxe = DxeVolume();
  const uint32_t Blocks = static_cast<uint32_t>(Dxe.size() / 0x1000);
  const Bytes Good = Driver(0x10, 0x100);
  RunCases({
      {"a zero vector with a reset branch in another volume", Flash({DxeVolume()}, Patched<uint16_t>(Pei, ZeroVectorAt, 0xFEEB, 0)),
       {Good}},
      {"a zero vector with a reset branch in the DXE volume", Flash({Patched<uint16_t>(Dxe, ZeroVectorAt, 0xFEEB, 0)}), {Good}},
      {"a block map of several entries", Flash({WithBlockMap(Dxe, {{Blocks - 1, 0x1000}, {2, 0x800}})}), {Good}},
      {"a block map that does not sum to FvLength in another volume",
       Flash({Dxe}, Patched<uint32_t>(Pei, BlockMapAt, 99, 0)), {Good}},
      {"non-zero section padding in another volume", Flash({Dxe}, Volume({Peim(0x50), OddPadding}, {true, 0, 0x1000, Name(0xBEE)})),
       {Good}},
      {"a file without DATA_VALID in another volume", Flash({Dxe}, Patched<uint8_t>(Pei, FirstPeim + StateAt, 0xFC)), {Good}},
      {"undefined state bits in another volume", Flash({Dxe}, Patched<uint8_t>(Pei, FirstPeim + StateAt, 0x00)), {Good}},
      {"bytes after the end of the LZMA stream", Flash({CompressedVolume(DxeVolume({true, 0x40000}), {.Trailing = 16})}),
       {Good}},
      {"an unknown compression in another volume", Flash({CompressedVolume(Dxe, {Name(0xC0C0)}), DxeVolume({true, 0x10000, 0x1000, OtherVolumeName})}),
       {Good}, OtherVolumeName},
  });
}

// On the path being rewritten, whatever firmware would take for corruption is refused with its
// reason.
TEST(FirmwareImage, RefusesDefectsOnThePathItRewrites) {
  const Bytes Image = Flash({DxeVolume()});
  const size_t Dxe = 0x3000;
  const size_t LastDriver = FileInImage(Image, 1, 3);
  const Bytes Good = Driver(0x10, 0x100);
  // A raw file whose data looks like an extended header naming another volume.
  Bytes Lookalike(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
  const EFI_FIRMWARE_VOLUME_EXT_HEADER Fake{OtherVolumeName, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
  std::memcpy(Lookalike.data(), &Fake, sizeof Fake);
  const Bytes WithRaw = Flash({Volume({DxeCore(), Driver(1, 0x400), FirmwareFile(Name(0x66), EFI_FV_FILETYPE_RAW, {Lookalike})}, {})});
  const size_t Raw = FileInImage(WithRaw, 1, 3);
  RunCases({
      {"undefined state bits in a file of the DXE volume", Patched<uint8_t>(Image, LastDriver + StateAt, 0x00), {Good},
       std::nullopt, true, "state 0x0 has bits set that no file state defines"},
      {"an extended header pointing into a file's data",
       Patched<uint16_t>(WithRaw, Dxe + ExtHeaderOffsetAt, static_cast<uint16_t>(Raw - Dxe + sizeof(EFI_FFS_FILE_HEADER)), Dxe),
       {Good}, std::nullopt, true, "is not inside a pad file"},
      {"an extended header outside the volume", Patched<uint16_t>(Image, Dxe + ExtHeaderOffsetAt, 0xFFF8, Dxe), {Good},
       std::nullopt, true, "outside the volume's file area"},
      {"a file without DATA_VALID in the DXE volume is kept, not refused",
       Patched<uint8_t>(Image, LastDriver + StateAt, 0xFC), {Good}},
  });
}

// Pad files after the file that holds a compressed volume count as its room, a section after
// the volume image may move, and a refusal says by how many bytes the room falls short.
TEST(FirmwareImage, RoomCountsFollowingPadFilesAndSaysTheShortfall) {
  const Bytes Inner = DxeVolume({true, 0x40000});
  const Bytes Incompressible = FirmwareFile(Name(0x10), EFI_FV_FILETYPE_DRIVER, {Section(EFI_SECTION_PE32, Noise(0x8000, 7))});
  const Bytes Raw = Section(EFI_SECTION_RAW, Noise(0x123, 9));
  const Bytes WithRawAfter = Flash({CompressedVolume(Inner, {.After = Raw})});
  RunCases({
      {"a pad file after it", Flash({CompressedVolume(Inner, {.Next = Peim(0x60), .Pad = PadFile(0x10000, true)})}),
       {Incompressible}},
      {"a section after the volume image in the stream", WithRawAfter, {Driver(0x10, 0x3000)}},
      {"no room after it", Flash({CompressedVolume(Inner, {.Next = Peim(0x60)})}), {Incompressible}, std::nullopt, true,
       "bytes short at the strongest setting tried"},
  });
  InsertFailure Failure;
  const auto Result = InsertFiles(WithRawAfter, {Driver(0x10, 0x3000)}, std::nullopt, Failure);
  ASSERT_TRUE(Result) << Failure.Reason;
  const auto M = Map(Result->Image);
  ASSERT_TRUE(M);
  NodePath Lzma(M->Dxe.begin(), M->Dxe.end() - 2);
  const Node& Stream = M->T.At(Lzma);
  ASSERT_EQ(Stream.Children.size(), 2u);
  EXPECT_TRUE(std::equal(Raw.begin(), Raw.end(), Stream.Children[1].Bytes.begin(), Stream.Children[1].Bytes.end()));
}

// --volume by FvName or by the offset path list prints; a file name anywhere in the image is
// refused for insert.
TEST(FirmwareImage, ChoosesTheVolumeByNameOrOffsetPath) {
  const Bytes Twins = Flash({Volume({Driver(8, 0x100)}, {true, 0x4000, 0x1000, OtherVolumeName}),
                             Volume({Driver(9, 0x100)}, {true, 0x4000, 0x1000, OtherVolumeName}),
                             Volume({Driver(7, 0x100)}, {true, 0x4000, 0x1000, std::nullopt})});
  std::string Error;
  const auto T = ReadImage(Twins, {}, Error);
  ASSERT_TRUE(T) << Error;
  const std::string Second = Hex(T->Root.Children.at(2).Offset), Unnamed = Hex(T->Root.Children.at(3).Offset);
  const Bytes Good = Driver(0x10, 0x40);
  RunCases({
      {"two volumes of one name, by the name", Twins, {Good}, OtherVolumeName, true, "choose one by its offset path"},
      {"two volumes of one name, the second by its offset path", Twins, {Good}, std::nullopt, true, "", std::nullopt,
       Second, OtherVolumeName},
      {"a volume without an extended header, by its offset path", Twins, {Good}, std::nullopt, true, "", std::nullopt, Unnamed},
      {"an offset path of a file", Twins, {Good}, std::nullopt, true, "no volume has the offset path", std::nullopt,
       Unnamed + "/0x48"},
      {"a file name already in another volume", Flash({DxeVolume(), Volume({Driver(0x10, 0x100)}, {true, 0x4000, 0x1000, std::nullopt})}),
       {Good}, std::nullopt, true, "a file of that name is already in volume at 0x13000", 0},
  });
}

std::optional<EditResult> Edit(const Bytes& Image, EditKind Kind, const std::vector<Bytes>& Files,
                               const std::vector<EFI_GUID>& Names = {}) {
  EditRequest Request;
  Request.Kind = Kind;
  Request.Files = Files;
  Request.Names = Names;
  EditFailure Failure;
  auto Result = EditImage(Image, Request, Failure);
  EXPECT_TRUE(Result) << Failure.Reason;
  return Result;
}
std::string Refusal(const Bytes& Image, EditKind Kind, const std::vector<Bytes>& Files, const std::vector<EFI_GUID>& Names = {}) {
  EditRequest Request{Kind, Files, Names, ""};
  EditFailure Failure;
  EXPECT_FALSE(EditImage(Image, Request, Failure));
  return Failure.Reason;
}
Bytes DxeBytes(const Bytes& Image) {
  const auto M = Map(Image);
  return M ? Bytes(M->Volume().Bytes.begin(), M->Volume().Bytes.end()) : Bytes{};
}

// A flash image as a platform with an Intel flash descriptor has it: the descriptor's 4 KiB,
// a GbE region, an ME region that holds a copy of a volume (which must not be taken for one of
// the image's), and Bios as the BIOS region, from 0x20000 to the end.
constexpr uint64_t BiosBase = 0x20000;
Bytes WithDescriptor(const Bytes& Bios) {
  Bytes Image = Noise(BiosBase, 7);
  std::fill(Image.begin(), Image.begin() + 0x1000, 0xFF);
  const auto Put32 = [&](size_t At, uint32_t Value) { std::memcpy(Image.data() + At, &Value, 4); };
  Put32(0x10, FlashDescriptorSignature);
  Put32(0x14, 0x03 | 0x04 << 16 | 2 << 24);  // components at 0x30, regions at 0x40
  Put32(0x18, 0x06 | 0x10 << 16);            // masters at 0x60: room for 8 region registers
  Put32(0x1C, 0x20);
  const uint64_t BiosLimit = (BiosBase + Bios.size()) / 0x1000 - 1;
  const uint32_t Regions[8] = {0x00000000, static_cast<uint32_t>(BiosBase / 0x1000 | BiosLimit << 16), 0x001F0003,
                               0x00020001, 0x00007FFF, 0x00007FFF, 0x00001FFF, 0x00007FFF};
  for (size_t I = 0; I < 8; ++I) Put32(0x40 + 4 * I, Regions[I]);
  const Bytes Copy = DxeVolume();
  std::copy(Copy.begin(), Copy.end(), Image.begin() + 0x4000);
  Image.insert(Image.end(), Bios.begin(), Bios.end());
  return Image;
}

void ExpectOnlyBiosChanged(const Bytes& Before, const Bytes& After) {
  ASSERT_EQ(After.size(), Before.size());
  EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + BiosBase, After.begin())) << "a region before BIOS changed";
  EXPECT_NE(After, Before);
}

// The regions listed with their ranges, volumes found in the BIOS region alone, edits there and
// nowhere else, and an insert undone by a remove.
TEST(FirmwareImage, ReadsAndEditsTheBiosRegionOfADescriptorImage) {
  const Bytes Image = WithDescriptor(Flash({DxeVolume()}));
  const auto M = Map(Image);
  ASSERT_TRUE(M);
  ASSERT_EQ(M->T.Root.Children.size(), 4u);
  const std::string Listed = image_listing::Text(M->T);
  for (const char* Region : {"region name=descriptor index=0x0 base=0x0 limit=0xFFF size=0x1000",
                             "region name=BIOS index=0x1 base=0x20000", "region name=ME index=0x2 base=0x3000 limit=0x1FFFF",
                             "region name=GbE index=0x3 base=0x1000 limit=0x2FFF"})
    EXPECT_NE(Listed.find(Region), std::string::npos) << Region << " not in\n" << Listed;
  EXPECT_NE(image_listing::Json(M->T).find(R"({"kind":"region","name":"BIOS","index":1,"base":131072)"), std::string::npos);
  EXPECT_EQ(M->T.OffsetPath(M->Dxe).rfind(Hex(BiosBase) + "/", 0), 0u) << M->T.OffsetPath(M->Dxe);

  const Bytes A = Driver(0x10, 0x234);
  RunCases({{"into the BIOS region", Image, {A}}});
  const auto In = Edit(Image, EditKind::Insert, {A});
  ASSERT_TRUE(In);
  ExpectOnlyBiosChanged(Image, In->Image);
  const auto Out = Edit(In->Image, EditKind::Remove, {}, {Name(0x10)});
  ASSERT_TRUE(Out);
  EXPECT_EQ(Out->Image, Image) << "insert then remove";

  // An LZMA-compressed DXE volume in the BIOS region, rewritten there.
  const Bytes Packed = WithDescriptor(Flash({CompressedVolume(DxeVolume({true, 0x40000}))}));
  const auto Into = Edit(Packed, EditKind::Insert, {A});
  ASSERT_TRUE(Into);
  ExpectOnlyBiosChanged(Packed, Into->Image);

  struct Case {
    const char* What;
    size_t At;
    uint32_t Value;
    const char* Refusal;
  };
  const Case Refused[] = {
      {"a region table in the descriptor's header", 0x14, 0x03 | 0x01 << 16, "region table at 0x10 does not fit"},
      {"a BIOS region past the image", 0x44, 0x7FFF0020, "BIOS region 0x20000-0x7FFFFFF runs past"},
      {"no BIOS region", 0x44, 0x00007FFF, "has no BIOS region"},
  };
  for (const Case& C : Refused) {
    Bytes Bad = Image;
    std::memcpy(Bad.data() + C.At, &C.Value, 4);
    std::string Error;
    EXPECT_FALSE(ReadImage(Bad, {}, Error)) << C.What;
    EXPECT_NE(Error.find(C.Refusal), std::string::npos) << C.What << ": " << Error;
  }
}

#if defined(STOCK_OVMF_CODE)
TEST(FirmwareImage, EditsAStockImageInsideADescriptorImage) {
  const Bytes Stock = ReadFileBytes(STOCK_OVMF_CODE);
  const Bytes Image = WithDescriptor(Stock);
  const auto Plain = Map(Stock);
  const auto M = Map(Image);
  ASSERT_TRUE(Plain && M);
  EXPECT_EQ(M->T.OffsetPath(M->Dxe), Hex(BiosBase) + "/" + Plain->T.OffsetPath(Plain->Dxe));
  const auto In = Edit(Image, EditKind::Insert, {Driver(0x10, 0x234)});
  ASSERT_TRUE(In);
  ExpectOnlyBiosChanged(Image, In->Image);
  const auto Bare = Edit(Stock, EditKind::Insert, {Driver(0x10, 0x234)});
  ASSERT_TRUE(Bare);
  EXPECT_TRUE(std::equal(Bare->Image.begin(), Bare->Image.end(), In->Image.begin() + BiosBase))
      << "the BIOS region is not written as the bare image is";
}
#endif  // STOCK_OVMF_CODE

// Insert then remove gives the volume back byte for byte; replace with the same file changes
// nothing; a larger replacement that does not fit its place goes to the end, a smaller one stays.
TEST(FirmwareImage, ReplacesAndRemovesWithRoundTrips) {
  const Bytes Plain = Flash({DxeVolume()});
  const Bytes Packed = Flash({CompressedVolume(DxeVolume({true, 0x40000}))});
  const Bytes A = Driver(0x10, 0x234), B = Driver(0x11, 0x801, Align4K);
  for (const Bytes* Image : {&Plain, &Packed}) {
    SCOPED_TRACE(Image == &Plain ? "uncompressed" : "compressed");
    const auto In = Edit(*Image, EditKind::Insert, {A, B});
    ASSERT_TRUE(In);
    const auto Out = Edit(In->Image, EditKind::Remove, {}, {Name(0x10), Name(0x11)});
    ASSERT_TRUE(Out);
    EXPECT_EQ(DxeBytes(Out->Image), DxeBytes(*Image)) << "insert then remove";
    if (Image == &Plain) {
      EXPECT_EQ(Out->Image, *Image);
    }

    const auto Same = Edit(In->Image, EditKind::Replace, {A});
    ASSERT_TRUE(Same);
    EXPECT_EQ(DxeBytes(Same->Image), DxeBytes(In->Image)) << "replaced by itself";
    ASSERT_EQ(Same->Files.size(), 1u);
    EXPECT_TRUE(Same->Files[0].InPlace);
  }
  // In the middle of the volume: Driver 1 is followed by Driver 2.
  const Bytes Larger = Driver(1, 0x800), Smaller = Driver(1, 0x100);
  const auto Grown = Edit(Plain, EditKind::Replace, {Larger});
  ASSERT_TRUE(Grown);
  EXPECT_FALSE(Grown->Files[0].InPlace);
  const auto Shrunk = Edit(Plain, EditKind::Replace, {Smaller});
  ASSERT_TRUE(Shrunk);
  EXPECT_TRUE(Shrunk->Files[0].InPlace);
  const auto Removed = Edit(Plain, EditKind::Remove, {}, {Name(1)});
  ASSERT_TRUE(Removed);
  const auto PlainMap = Map(Plain);
  ASSERT_TRUE(PlainMap);
  const Node& Old = PlainMap->Volume();
  for (const auto* R : {&*Grown, &*Shrunk, &*Removed}) {
    const Bytes NewVolume = DxeBytes(R->Image);
    const Node V = ReadVolume(NewVolume, {});
    ASSERT_TRUE(V.Problem.empty()) << V.Problem;
    size_t Live = 0;
    for (const Node& F : V.Children) Live += F.IsLiveFile() && F.File().Type != EFI_FV_FILETYPE_FFS_PAD && EfiGuidEqual(F.File().Name, Name(1));
    EXPECT_EQ(Live, R == &*Removed ? 0u : 1u);
    // Driver 2 stays where it was.
    const auto Two = std::find_if(V.Children.begin(), V.Children.end(), [](const Node& F) { return EfiGuidEqual(F.File().Name, Name(2)); });
    ASSERT_NE(Two, V.Children.end());
    EXPECT_EQ(Two->Offset, Old.Children.at(3).Offset);
    EXPECT_TRUE(std::equal(Two->Bytes.begin(), Two->Bytes.end(), Old.Children.at(3).Bytes.begin()));
  }
  EXPECT_NE(Refusal(Plain, EditKind::Remove, {}, {Name(0x77)}).find("no file " + GuidText(Name(0x77)) + " in"), std::string::npos);
  EXPECT_NE(Refusal(Plain, EditKind::Replace, {Driver(0x77, 0x10)}).find("no file of that name in"), std::string::npos);
}

// Dependency expressions in words, known protocols by name.
// A Framework (FFS1) volume, written byte by byte from that volume layout: a revision-1 header
// with reserved bytes where PI has the extended header offset, and files whose attribute bit 0
// says a tail (the IntegrityCheck inverted) ends them and whose fixed file checksum is 0x5A.
struct Ffs1File {
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
  Bytes Sections;
  bool BadTail = false;
  uint8_t FixedChecksum = FFS1_FIXED_CHECKSUM;
};
Bytes Ffs1Volume(const std::vector<Ffs1File>& Files) {
  constexpr size_t HeaderLength = 0x48, Length = 0x4000;
  Bytes V(Length, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER H{};
  H.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM_GUID;
  H.FvLength = Length;
  H.Signature = EFI_FVH_SIGNATURE;
  H.Attributes = 0x0004FEFF;  // the Framework attributes a platform's volumes have, erase polarity 1
  H.HeaderLength = HeaderLength;
  H.Revision = EFI_FVH_REVISION_FRAMEWORK;
  H.BlockMap[0] = {Length / 0x1000, 0x1000};
  std::memset(V.data(), 0, HeaderLength);
  std::memcpy(V.data(), &H, sizeof H);
  H.Checksum = static_cast<uint16_t>(-Sum16(V.data(), HeaderLength));
  std::memcpy(V.data(), &H, sizeof H);
  size_t At = HeaderLength;
  for (const Ffs1File& F : Files) {
    const bool Tail = F.Attributes & FFS_ATTRIB_TAIL_PRESENT;
    const size_t Size = sizeof(EFI_FFS_FILE_HEADER) + F.Sections.size() + (Tail ? 2 : 0);
    Bytes File(Size, 0);
    EFI_FFS_FILE_HEADER Header{};
    Header.Name = F.Name;
    Header.Type = F.Type;
    Header.Attributes = F.Attributes;
    Put24(Header.Size, Size);
    std::memcpy(File.data(), &Header, sizeof Header);
    std::copy(F.Sections.begin(), F.Sections.end(), File.begin() + sizeof Header);
    File[16] = static_cast<uint8_t>(-Sum8(File.data(), sizeof Header));
    File[17] = F.Attributes & FFS_ATTRIB_CHECKSUM
                   ? static_cast<uint8_t>(-Sum8(File.data() + sizeof Header, F.Sections.size()))
                   : F.FixedChecksum;
    File[23] = StoredState(true);
    if (Tail) {
      const uint16_t Integrity = static_cast<uint16_t>(File[16] | File[17] << 8);
      const auto Inverted = static_cast<uint16_t>(~Integrity ^ (F.BadTail ? 1 : 0));
      std::memcpy(File.data() + Size - 2, &Inverted, 2);
    }
    std::copy(File.begin(), File.end(), V.begin() + static_cast<long>(At));
    At = (At + Size + 7) / 8 * 8;
  }
  return V;
}

TEST(FirmwareImage, ListsFrameworkVolumesAndRefusesToWriteThem) {
  Bytes Stream = Section(EFI_SECTION_PE32, Bytes(0x101, 0x4D));
  Stream.resize((Stream.size() + 3) / 4 * 4, 0);
  const Bytes Ui = Section(EFI_SECTION_USER_INTERFACE, Ucs2("Old"));
  Stream.insert(Stream.end(), Ui.begin(), Ui.end());
  const Bytes Raw = Section(EFI_SECTION_RAW, Bytes(0x20, 0x11));
  constexpr uint8_t TailAndSum = FFS_ATTRIB_TAIL_PRESENT | FFS_ATTRIB_CHECKSUM;
  const Bytes Image = Flash({Ffs1Volume({
      {Name(0x71), EFI_FV_FILETYPE_DRIVER, TailAndSum, Stream},
      {Name(0x72), EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_RECOVERY, Raw},
      {Name(0x73), EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_TAIL_PRESENT, Raw},
      {Name(0x74), EFI_FV_FILETYPE_FREEFORM, TailAndSum, Raw, true},
      {Name(0x75), EFI_FV_FILETYPE_FREEFORM, 0, Raw, false, FFS_FIXED_CHECKSUM},
  })});
  std::string Error;
  const auto T = ReadImage(Image, {}, Error);
  ASSERT_TRUE(T) << Error;
  ASSERT_EQ(T->Root.Children.size(), 2u);
  const Node& V = T->Root.Children[1];
  EXPECT_TRUE(V.Volume().Ffs1);
  EXPECT_EQ(V.Problem, "");
  ASSERT_EQ(V.Children.size(), 5u);
  const struct {
    size_t Sections;
    const char* Problem;
  } Expected[] = {{2, ""}, {1, ""}, {1, ""}, {0, "is not the inverted IntegrityCheck"}, {0, "want 0x5A"}};
  for (size_t I = 0; I < 5; ++I) {
    SCOPED_TRACE("file " + std::to_string(I));
    const Node& F = V.Children[I];
    EXPECT_EQ(F.Children.size(), Expected[I].Sections);
    if (*Expected[I].Problem) {
      EXPECT_NE(F.Problem.find(Expected[I].Problem), std::string::npos) << F.Problem;
    } else {
      EXPECT_EQ(F.Problem, "");
      EXPECT_TRUE(F.Children.back().Problem.empty() && F.Problem.empty());
    }
  }
  const std::string Listed = image_listing::Text(*T);
  EXPECT_NE(Listed.find("file_system=FFS1"), std::string::npos) << Listed;
  EXPECT_NE(Listed.find("text=Old"), std::string::npos) << Listed;
  EXPECT_NE(Listed.find("type=freeform offset=0x178 size=0x3C state=valid alignment=0x1 recovery=yes"), std::string::npos)
      << Listed;
  const char* Why = "a PI DXE core does not dispatch from Framework volumes";
  RunCases({{"into the Framework volume", Image, {Driver(0x10, 0x100)}, std::nullopt, true, Why}});
  EXPECT_NE(Refusal(Image, EditKind::Remove, {}, {Name(0x72)}).find(Why), std::string::npos);
}

TEST(FirmwareImage, ListsDependencyExpressionsInWords) {
  const Bytes Push = DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID);
  Bytes AndNot(Push.begin(), Push.end() - 1);
  const Bytes Other = DependencyOnProtocol(Name(0x99));
  AndNot.insert(AndNot.end(), Other.begin(), Other.end() - 1);
  AndNot.push_back(EFI_DEP_NOT);
  AndNot.push_back(EFI_DEP_AND);
  AndNot.push_back(EFI_DEP_END);
  const std::vector<std::pair<Bytes, std::string>> Cases = {
      {Push, "EFI_LEGACY_REGION_PROTOCOL"},
      {Bytes{EFI_DEP_TRUE, EFI_DEP_END}, "TRUE"},
      {AndNot, "EFI_LEGACY_REGION_PROTOCOL AND NOT " + GuidText(Name(0x99))},
      {Bytes{EFI_DEP_AND}, "unreadable: "},
  };
  for (const auto& [Depex, Words] : Cases) EXPECT_EQ(image_listing::DepexWords(Depex).rfind(Words, 0), 0u) << Words;
}

#if defined(STOCK_OVMF_CODE)
// A small reader of the JSON the tool writes: objects, arrays, strings, numbers, true and false.
struct Json {
  std::string String;
  uint64_t Number = 0;
  std::vector<std::string> Keys;  // of an object, one per item
  std::vector<Json> Items;        // of an array, or the values of an object
  const Json* operator[](const std::string& Key) const {
    for (size_t I = 0; I < Keys.size(); ++I)
      if (Keys[I] == Key) return &Items[I];
    return nullptr;
  }
};
bool ParseJson(const std::string& Text, size_t& At, Json& Out) {
  if (At >= Text.size()) return false;
  const char C = Text[At];
  if (C == '{' || C == '[') {
    ++At;
    const char Close = C == '{' ? '}' : ']';
    while (At < Text.size() && Text[At] != Close) {
      if (Text[At] == ',') ++At;
      std::string Key;
      if (C == '{') {
        Json K;
        if (!ParseJson(Text, At, K) || At >= Text.size() || Text[At++] != ':') return false;
        Key = K.String;
      }
      Json V;
      if (!ParseJson(Text, At, V)) return false;
      if (C == '{') Out.Keys.push_back(Key);
      Out.Items.push_back(std::move(V));
    }
    return At++ < Text.size();
  }
  if (C == '"') {
    for (++At; At < Text.size() && Text[At] != '"'; ++At) {
      if (Text[At] == '\\') ++At;
      Out.String += Text[At];
    }
    return At++ < Text.size();
  }
  const size_t Start = At;
  while (At < Text.size() && std::string(",}]").find(Text[At]) == std::string::npos) ++At;
  const std::string Word = Text.substr(Start, At - Start);
  Out.String = Word;
  if (!Word.empty() && std::isdigit(static_cast<unsigned char>(Word[0]))) Out.Number = std::stoull(Word);
  return !Word.empty();
}

// list --json of every stock image of the ovmf and ovmf-ia32 packages: its volumes, what is not
// opened, the DXE volume by its offset path and name, its DXE core's machine and drivers.
TEST(FirmwareImage, ListsTheStockImages) {
  struct Expected {
    const char* File;
    size_t Volumes, NotOpened;
    const char* DxeCoreMachine;  // nullptr: no DXE core
    size_t Drivers;
  };
  const Expected Table[] = {
      {"OVMF32_CODE_4M.secboot.fd", 4, 0, "IA32", 107}, {"OVMF32_VARS_4M.fd", 1, 1, nullptr, 0},
      {"OVMF_CODE.fd", 4, 0, "x86-64", 109},           {"OVMF_CODE.ms.fd", 4, 0, "x86-64", 110},
      {"OVMF_CODE.secboot.fd", 4, 0, "x86-64", 110},   {"OVMF_CODE_4M.fd", 4, 0, "x86-64", 107},
      {"OVMF_CODE_4M.ms.fd", 4, 0, "x86-64", 108},     {"OVMF_CODE_4M.secboot.fd", 4, 0, "x86-64", 108},
      {"OVMF_CODE_4M.snakeoil.fd", 4, 0, "x86-64", 108}, {"OVMF_VARS.fd", 1, 1, nullptr, 0},
      {"OVMF_VARS.ms.fd", 1, 1, nullptr, 0},           {"OVMF_VARS_4M.fd", 1, 1, nullptr, 0},
      {"OVMF_VARS_4M.ms.fd", 1, 1, nullptr, 0},        {"OVMF_VARS_4M.snakeoil.fd", 1, 1, nullptr, 0},
  };
  std::set<std::string> Listed;
  for (const auto& Entry : fs::directory_iterator("/usr/share/OVMF"))
    if (Entry.path().extension() == ".fd") Listed.insert(Entry.path().filename().string());
  std::set<std::string> InTable;
  for (const Expected& E : Table) InTable.insert(E.File);
  EXPECT_EQ(Listed, InTable) << "the table does not cover the installed images";
  const fs::path Out = fs::temp_directory_path() / ("list-" + std::to_string(getpid()) + ".json");
  for (const Expected& E : Table) {
    SCOPED_TRACE(E.File);
    const std::string Path = std::string("/usr/share/OVMF/") + E.File;
    if (!fs::exists(Path)) continue;
    const ToolRun R = RunTool(FIRMWARE_IMAGE, {"list", Path, "--json"}, {}, Out.string() + ".stderr", Out);
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    Json Root;
    size_t At = 0;
    ASSERT_TRUE(ParseJson(R.Stdout, At, Root)) << "not JSON at " << At;
    size_t Volumes = 0, NotOpened = 0, Drivers = 0;
    std::string Machine, DxePath;
    const auto Walk = [&](const auto& Self, const Json& N, const Json* Volume) -> void {
      const std::string Kind = N["kind"] ? N["kind"]->String : "";
      if (Kind == "volume") ++Volumes, Volume = &N;
      NotOpened += N["not_opened"] != nullptr;
      if (Kind == "file" && N["type"]->String == "DXE core" && Volume) {
        for (const Json& S : N["children"]->Items)
          if (S["machine"]) Machine = S["machine"]->String;
        DxePath = (*Volume)["path"]->String;
        for (const Json& F : (*Volume)["children"]->Items) Drivers += F["type"] && F["type"]->String == "driver";
      }
      if (N["children"])
        for (const Json& C : N["children"]->Items) Self(Self, C, Volume);
    };
    Walk(Walk, Root, nullptr);
    EXPECT_EQ(Volumes, E.Volumes);
    EXPECT_EQ(NotOpened, E.NotOpened);
    EXPECT_EQ(Machine, E.DxeCoreMachine ? E.DxeCoreMachine : "");
    EXPECT_EQ(Drivers, E.Drivers);
    if (E.DxeCoreMachine) {
      EXPECT_EQ(DxePath, "0x0/0x78/0x18/0xE008C/0x4");
    }
  }
  fs::remove(Out);
  fs::remove(Out.string() + ".stderr");
}
#endif

#if defined(REPLACED_OVMF_CODE)
// The build's update and undo: an older build of the driver replaced by the current one gives
// the DXE volume of the image the current one was inserted into, byte for byte; the driver
// removed leaves a pad file in its place and every other byte of that volume as it was.
TEST(FirmwareImage, BuiltReplacedAndRemovedImages) {
  const Bytes ResidentImage = ReadFileBytes(RESIDENT_OVMF_CODE), ReplacedImage = ReadFileBytes(REPLACED_OVMF_CODE),
              RemovedImage = ReadFileBytes(REMOVED_OVMF_CODE);
  const auto Resident = Map(ResidentImage);
  const auto Replaced = Map(ReplacedImage);
  const auto Removed = Map(RemovedImage);
  ASSERT_TRUE(Resident && Replaced && Removed);
  const Node& Was = Resident->Volume();
  EXPECT_TRUE(std::equal(Was.Bytes.begin(), Was.Bytes.end(), Replaced->Volume().Bytes.begin(), Replaced->Volume().Bytes.end()));
  const auto Bridge = GuidFromText(BRIDGE_FILE_GUID), Provider = GuidFromText(PROVIDER_FILE_GUID);
  ASSERT_TRUE(Bridge && Provider);
  const auto Named = [](const Node& V, const EFI_GUID& Name) {
    return std::find_if(V.Children.begin(), V.Children.end(), [&](const Node& F) { return F.IsLiveFile() && EfiGuidEqual(F.File().Name, Name); });
  };
  const auto Old = Named(Was, *Bridge);
  ASSERT_NE(Old, Was.Children.end());
  const Node& Is = Removed->Volume();
  EXPECT_EQ(Named(Is, *Bridge), Is.Children.end()) << "the driver is still there";
  EXPECT_NE(Named(Is, *Provider), Is.Children.end()) << "the provider went too";
  const auto Pad = std::find_if(Is.Children.begin(), Is.Children.end(), [&](const Node& F) { return F.Offset == Old->Offset; });
  ASSERT_NE(Pad, Is.Children.end());
  EXPECT_EQ(Pad->File().Type, EFI_FV_FILETYPE_FFS_PAD);
  const uint64_t End = (Old->Offset + Old->Size + 7) / 8 * 8;
  ASSERT_EQ(Is.Size, Was.Size);
  for (uint64_t I = 0; I < Was.Size; ++I)
    if (I < Old->Offset || I >= End) {
      ASSERT_EQ(Is.Bytes[I], Was.Bytes[I]) << "DXE volume byte " << Hex(I);
    }
}
#endif

#if defined(RESIDENT_OVMF_CODE)
// extract gives the firmware file as the volume stores it, or the image in its PE32 section.
TEST(FirmwareImage, ToolExtractsAFileAndItsImage) {
  char Template[] = "/tmp/firmware-image-extract-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  for (const bool Pe : {false, true}) {
    SCOPED_TRACE(Pe ? "--pe" : "the file");
    const fs::path Out = Dir / (Pe ? "bridge.efi" : "bridge.ffs");
    std::vector<std::string> Args{"extract", "--image", RESIDENT_OVMF_CODE, "--out", Out.string(), BRIDGE_FILE_GUID};
    if (Pe) Args.push_back("--pe");
    const ToolRun R = RunTool(FIRMWARE_IMAGE, Args, {}, Dir / "stderr");
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    Bytes Want = ReadFileBytes(Pe ? BRIDGE_IMAGE : BRIDGE_FIRMWARE_FILE);
    if (!Pe) Want[StateAt] = StoredState(true);  // as the volume (polarity 1) stores it
    EXPECT_EQ(ReadFileBytes(Out), Want);
  }
  fs::remove_all(Dir);
}
#endif

// When the default LZMA setting does not fit the room, stronger ones are tried: a driver whose
// image repeats long blocks with small changes, which the extreme preset packs tighter, into a
// volume whose room fits that preset's result exactly.
TEST(FirmwareImage, TriesStrongerCompressionBeforeRefusing) {
  Bytes Repeats;
  const Bytes Block = Noise(1000, 11);
  for (size_t I = 0; I < 200; ++I) {
    Bytes B = Block;
    B[(I * 37) % B.size()] ^= 0xFF;
    B[(I * 91) % B.size()] ^= 0x55;
    Repeats.insert(Repeats.end(), B.begin(), B.end());
  }
  const Bytes File = FirmwareFile(Name(0x10), EFI_FV_FILETYPE_DRIVER, {Section(EFI_SECTION_PE32, Repeats)});
  const Bytes Inner = DxeVolume({true, 0x40000});
  const auto WithPad = [&](uint64_t Size) {
    return Flash({CompressedVolume(Inner, {.Next = Peim(0x60), .Pad = PadFile(Size, true)})});
  };
  // With room to spare: what the default setting gives, and what the strongest would.
  InsertFailure Failure;
  const auto Roomy = InsertFiles(WithPad(0x40000), {File}, std::nullopt, Failure);
  ASSERT_TRUE(Roomy) << Failure.Reason;
  ASSERT_EQ(Roomy->Sections.size(), 1u);
  EXPECT_EQ(Roomy->Sections[0].Effort, 0u);
  const auto M = Map(Roomy->Image);
  ASSERT_TRUE(M);
  const Node& Stream = M->T.At(NodePath(M->Dxe.begin(), M->Dxe.end() - 2));
  std::string Error;
  const auto Strongest = CompressLzma(Stream.Section().Decoded, {0x5D, 1 << 20, 0}, Error, codecs::LzmaEfforts - 1);
  ASSERT_TRUE(Strongest) << Error;
  const RewrittenFile& Container = Roomy->Containers.at(0);
  const uint64_t Default = Roomy->Sections[0].NewEncoded;
  ASSERT_LT(Strongest->size() + 8, Default) << "the data does not show the difference";
  const uint64_t Needed = (Container.NewSize - Default + Strongest->size() + 7) / 8 * 8;
  const uint64_t OldExtent = (Container.OldSize + 7) / 8 * 8;
  ASSERT_GE(Needed, OldExtent + sizeof(EFI_FFS_FILE_HEADER));
  const auto Tight = InsertFiles(WithPad(Needed - OldExtent), {File}, std::nullopt, Failure);
  ASSERT_TRUE(Tight) << Failure.Reason;
  ASSERT_EQ(Tight->Sections.size(), 1u);
  EXPECT_EQ(Tight->Sections[0].Effort, codecs::LzmaEfforts - 1);
  EXPECT_EQ(Tight->Containers.at(0).Room, Needed);
  ExpectInserted(WithPad(Needed - OldExtent), *Tight, {File}, true);
}

#if defined(RESIDENT_OVMF_CODE)
// The tool on Debian's images: the IA32 driver into the x86-64 OVMF and the x86-64 one into the
// IA32 OVMF are refused before any recompression, naming both machines.
TEST(FirmwareImage, ToolRefusesTheOtherArchitecturesDriverInStockImages) {
  const fs::path Ia32File = fs::path(BRIDGE_IMAGE_IA32).replace_extension(".ffs");
  const fs::path X64File = fs::path(BRIDGE_IMAGE).replace_extension(".ffs");
  const struct {
    std::string Image;
    fs::path File;
    std::string Why;
  } Cases[] = {
      {STOCK_OVMF_CODE, Ia32File, "its image is for IA32, the DXE core of"},
      {"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", X64File, "its image is for x86-64, the DXE core of"},
  };
  char Template[] = "/tmp/firmware-image-arch-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Image);
    if (!fs::exists(C.Image)) continue;
    const ToolRun R = RunTool(FIRMWARE_IMAGE, {"insert", "--image", C.Image, "--out", (Dir / "out.fd").string(), C.File.string()},
                              {}, Dir.string() + ".stderr");
    EXPECT_EQ(R.Status, 1) << R.Stderr;
    EXPECT_EQ(R.Stderr.rfind("firmware_image: " + C.File.string() + ": ", 0), 0u) << R.Stderr;
    EXPECT_NE(R.Stderr.find(C.Why), std::string::npos) << R.Stderr;
    EXPECT_NE(R.Stderr.find(C.Why.find("IA32,") != std::string::npos ? "for x86-64" : "for IA32"), std::string::npos) << R.Stderr;
  }
  EXPECT_TRUE(fs::is_empty(Dir));
  fs::remove_all(Dir);
  fs::remove(Dir.string() + ".stderr");
}
#endif

// The shapes of real boards' images that defeated the tool, each edit run through the tool as
// built and its result judged also by an outside reader (UEFIExtract, where it is installed):
// the edit adds no message to its report of the input.

void WriteBytes(const fs::path& Path, ByteSpan Data) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// UEFIExtract's messages about Image, or nothing where it is not installed.
std::multiset<std::string> OutsideReaderMessages(const fs::path& Dir, ByteSpan Image) {
  const fs::path In = Dir / "judged.bin";
  WriteBytes(In, Image);
  auto Messages = ::OutsideReaderMessages(In, Dir);
  fs::remove(In);
  return Messages;
}

struct ToolEdit {
  int Status = -1;
  std::string Stderr, Stdout;
  Bytes Out;
};
// firmware_image COMMAND --image IN --out OUT ARGS... FILES..., in a folder of its own; a
// result it writes is judged by the outside reader against the input.
ToolEdit RunEdit(const Bytes& Image, const std::string& Command, const std::vector<std::string>& Args,
                 const std::vector<Bytes>& Files = {}) {
  char Template[] = "/tmp/firmware-image-board-XXXXXX";
  EXPECT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  WriteBytes(Dir / "in.fd", Image);
  std::vector<std::string> Words{Command, "--image", (Dir / "in.fd").string(), "--out", (Dir / "out.fd").string()};
  Words.insert(Words.end(), Args.begin(), Args.end());
  for (size_t I = 0; I < Files.size(); ++I) {
    const fs::path File = Dir / ("file" + std::to_string(I) + ".ffs");
    WriteBytes(File, Files[I]);
    Words.push_back(File.string());
  }
  const ToolRun R = RunTool(FIRMWARE_IMAGE, Words, {}, Dir / "stderr", Dir / "stdout");
  ToolEdit Result{R.Status, R.Stderr, R.Stdout, ReadFileBytes(Dir / "out.fd")};
  if (R.Status == 0) {
    const auto Before = OutsideReaderMessages(Dir, Image), After = OutsideReaderMessages(Dir, Result.Out);
    for (const std::string& Message : After)
      EXPECT_GE(Before.count(Message), After.count(Message)) << "the edit adds, for the outside reader: " << Message;
  }
  fs::remove_all(Dir);
  return Result;
}
std::string Listing(const Bytes& Image) {
  std::string Error;
  const auto T = ReadImage(Image, {}, Error);
  EXPECT_TRUE(T) << Error;
  return T ? image_listing::Text(*T) : "";
}

// Files whose content an outside reader takes as it is (no PE32 section, which would have to be
// a real image): a freeform file of raw data, and one that holds a volume of such a file.
Bytes Freeform(uint32_t N, size_t Size) {
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_FREEFORM, {Section(EFI_SECTION_RAW, Noise(Size, N))});
}
Bytes VolumeFile(uint32_t N, uint32_t Inside) {
  VolumeLayout Layout;
  Layout.Attributes &= ~EFI_FVB2_ALIGNMENT;  // byte-aligned: it starts right after a section header
  Layout.BlockSize = 0x200;
  const Bytes Inner = FirmwareVolume({Freeform(Inside, 0x180)}, Layout);
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner)});
}

// Insert, remove and replace of files that hold volumes, beside one that stays.
TEST(FirmwareImage, EditsFilesThatHoldVolumes) {
  const Bytes Image = Flash({Volume({DxeCore(), Driver(1, 0x400), VolumeFile(0x30, 0x31), Driver(2, 0x123)}, {})});
  const Bytes Shrunk = VolumeFile(0x30, 0x33);  // the same name, another driver inside
  const struct {
    const char* What;
    std::string Command;
    std::vector<std::string> Args;
    std::vector<Bytes> Files;
    size_t Volumes;  // in the result
  } Cases[] = {
      {"insert a file holding a volume", "insert", {}, {VolumeFile(0x40, 0x41)}, 4},
      {"remove a file holding a volume", "remove", {GuidText(Name(0x30))}, {}, 2},
      {"replace a file holding a volume", "replace", {}, {Shrunk}, 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const ToolEdit R = RunEdit(Image, C.Command, C.Args, C.Files);
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    std::string Error;
    const auto T = ReadImage(R.Out, {}, Error);
    ASSERT_TRUE(T) << Error;
    EXPECT_EQ(T->Volumes().size(), C.Volumes);
  }
}

// A GUID-defined section of a GUID no codec knows, processing not required, whose
// AUTH_STATUS_VALID says something authenticates it: opened and listed, never edited through.
TEST(FirmwareImage, RefusesEditsThroughUncheckedAuthentication) {
  const auto Wrapped = [](const EFI_GUID& Guid, uint16_t Attributes, const Bytes& Data) {
    Bytes Payload(sizeof(EFI_GUID) + 4);
    std::memcpy(Payload.data(), &Guid, sizeof Guid);
    const uint16_t DataOffset = sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(EFI_GUID) + 4;
    std::memcpy(Payload.data() + sizeof Guid, &DataOffset, 2);
    std::memcpy(Payload.data() + sizeof Guid + 2, &Attributes, 2);
    Append(Payload, Data);
    return Section(EFI_SECTION_GUID_DEFINED, Payload);
  };
  const auto Outer = [&](const Bytes& Section) {
    return Flash({Volume({FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {Section})},
                         {true, 0x60000, 0x1000, Name(0xF0F0)})});
  };
  const Bytes Inner = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, DxeVolume({true, 0x20000}));
  const Bytes Signed = Outer(Wrapped(Name(0x5160), EFI_GUIDED_SECTION_AUTH_STATUS_VALID, Inner));
  const ToolEdit Refused = RunEdit(Signed, "insert", {}, {Freeform(0x10, 0x100)});
  EXPECT_EQ(Refused.Status, 1) << Refused.Stdout;
  EXPECT_NE(Refused.Stderr.find("marked EFI_GUIDED_SECTION_AUTH_STATUS_VALID with GUID " + GuidText(Name(0x5160))),
            std::string::npos)
      << Refused.Stderr;
  EXPECT_NE(Listing(Signed).find("authentication=\"unchecked: no edit inside\""), std::string::npos);
  // Without the bit it is a plain stream, and so is a CRC32 section with it: its check is
  // written again.
  Bytes Stream = Inner;
  const uint32_t Crc = codecs::Crc32(Stream);
  Bytes WithCrc(4);
  std::memcpy(WithCrc.data(), &Crc, 4);
  Append(WithCrc, Stream);
  Bytes Crc32 = Wrapped(codecs::Crc32SectionGuid, EFI_GUIDED_SECTION_AUTH_STATUS_VALID, WithCrc);
  const uint16_t CrcDataOffset = sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(EFI_GUID) + 8;
  std::memcpy(Crc32.data() + sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(EFI_GUID), &CrcDataOffset, 2);
  for (const Bytes& Image : {Outer(Wrapped(Name(0x5160), 0, Inner)), Outer(Crc32)}) {
    const ToolEdit R = RunEdit(Image, "insert", {}, {Freeform(0x10, 0x100)});
    EXPECT_EQ(R.Status, 0) << R.Stderr;
  }
  EXPECT_NE(Listing(Outer(Crc32)).find("authentication=\"checked by its codec\""), std::string::npos);
}

// An EFI-compressed DXE volume followed by a freeform file, with no room between: a 3000-byte
// driver replaced by one of 2900 to 3000 bytes. Where the compressed container comes out 8 or
// 16 bytes short, too few for a pad file, filler after its stream keeps its size.
TEST(FirmwareImage, KeepsAShortContainersSizeWithFiller) {
  const Bytes Code = Noise(3000, 21);
  const auto DriverOfSize = [&](size_t FileSize) {
    const size_t Image = FileSize - sizeof(EFI_FFS_FILE_HEADER) - 8 - sizeof(EFI_COMMON_SECTION_HEADER);
    return FirmwareFile(Name(0x10), EFI_FV_FILETYPE_DRIVER,
                        {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}),
                         Section(EFI_SECTION_PE32, ByteSpan(Code).first(Image))});
  };
  ASSERT_EQ(DriverOfSize(3000).size(), 3000u);
  // The driver is the volume's last file, so that it is replaced in its place whatever its size.
  const Bytes Inner = Volume({DxeCore(), Driver(2, 0x200), DriverOfSize(3000)}, {true, 0x4000, 0x1000, DxeVolumeName});
  std::string Error;
  const auto Compression = EncapsulatedSections({Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner)},
                                                codecs::ForCompressionType(EFI_STANDARD_COMPRESSION), Error);
  ASSERT_TRUE(Compression) << Error;
  const Bytes Freeform = FirmwareFile(Name(0x61), EFI_FV_FILETYPE_FREEFORM, {Section(EFI_SECTION_RAW, Bytes(0x40, 0x61))});
  const Bytes Image = Flash({Volume({FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {*Compression}),
                                     Freeform},
                                    {true, 0, 8, Name(0xF0F0)})});
  size_t Filled = 0;
  for (size_t Size = 2900; Size <= 3000; ++Size) {
    SCOPED_TRACE("replaced by " + std::to_string(Size) + " bytes");
    EditRequest Request{EditKind::Replace, {DriverOfSize(Size)}, {}, ""};
    EditFailure Failure;
    const auto Result = EditImage(Image, Request, Failure);
    if (!Result) {
      ADD_FAILURE() << Failure.Reason;
      continue;
    }
    ASSERT_EQ(Result->Sections.size(), 1u);
    Filled += Result->Sections[0].Filler != 0;
    // The container keeps its place and the freeform file after it stays where it was.
    ASSERT_EQ(Result->Image.size(), Image.size());
    const auto M = Map(Result->Image);
    ASSERT_TRUE(M);
    const Node& Outer = M->T.At({M->Dxe[0]});
    EXPECT_TRUE(EfiGuidEqual(Outer.Children.back().File().Name, Name(0x61)));
  }
  EXPECT_GT(Filled, 0u) << "no size needed filler: the fixture does not show the fault";
  // One of them through the tool, judged by the outside reader.
  for (size_t Size = 2900; Size <= 3000; ++Size) {
    EditRequest Request{EditKind::Replace, {DriverOfSize(Size)}, {}, ""};
    EditFailure Failure;
    const auto Result = EditImage(Image, Request, Failure);
    if (!Result || Result->Sections.at(0).Filler == 0) continue;
    const ToolEdit R = RunEdit(Image, "replace", {}, {DriverOfSize(Size)});
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    EXPECT_NE(R.Stdout.find("of them filler that keeps its file's size"), std::string::npos) << R.Stdout;
    EXPECT_EQ(R.Out, Result->Image);
    break;
  }
}

// Some vendors put the wide-window stream in a compression section of type 1: read as such,
// listed so, and written back in that width.
TEST(FirmwareImage, ReadsTheWideWindowInCompressionType1) {
  const Bytes Content = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, DxeVolume({true, 0x40000}));
  const Bytes Wide = efi_compression::Compress(Content, efi_compression::Width::WideWindow);
  Bytes Payload(sizeof(uint32_t) + 1);
  const auto Length = static_cast<uint32_t>(Content.size());
  std::memcpy(Payload.data(), &Length, 4);
  Payload[4] = EFI_STANDARD_COMPRESSION;
  Append(Payload, Wide);
  const Bytes Image = Flash({Volume({FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                                  {Section(EFI_SECTION_COMPRESSION, Payload)})},
                                    {true, 0x60000, 0x1000, Name(0xF0F0)})});
  const std::string Listed = Listing(Image);
  EXPECT_NE(Listed.find("compression_type=0x1 encoding=\"EFI wide-window, type 1\""), std::string::npos) << Listed;
  const ToolEdit R = RunEdit(Image, "insert", {}, {Freeform(0x10, 0x3000)});
  ASSERT_EQ(R.Status, 0) << R.Stderr;
  const auto M = Map(R.Out);
  ASSERT_TRUE(M);
  const Node& Section = M->T.At(NodePath(M->Dxe.begin(), M->Dxe.begin() + 3));
  ASSERT_TRUE(Section.IsEncoded());
  EXPECT_STREQ(Section.Section().Codec->Name, "EFI wide-window, type 1");
  EXPECT_EQ(Section.Section().CompressionType, EFI_STANDARD_COMPRESSION);
  std::string Error;
  EXPECT_FALSE(efi_compression::Decompress(Section.Bytes.subspan(Section.HeaderSize + 5),
                                           efi_compression::Width::Standard, Error))
      << "written back in the standard width";
}

// A descriptor whose regions overlap, whose descriptor region is not at 0: listed with a note,
// every edit refused naming the fault.
TEST(FirmwareImage, RefusesEditsOfFaultyDescriptorLayouts) {
  const Bytes Good = WithDescriptor(Flash({DxeVolume()}));
  const struct {
    const char* What;
    size_t Register;  // FLREG index
    uint32_t Value;
    const char* Fault;
  } Cases[] = {
      {"ME over BIOS", 2, 0x00210003, "ME region 0x3000-0x21FFF overlap"},
      {"GbE inside BIOS", 3, 0x00220021, "GbE region 0x21000-0x22FFF overlap"},
      {"the descriptor region away from 0", 0, 0x00000000 | 1 | 1 << 16, "descriptor region 0x1000-0x1FFF does not start at 0"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes Image = Good;
    std::memcpy(Image.data() + 0x40 + 4 * C.Register, &C.Value, 4);
    const std::string Listed = Listing(Image);
    EXPECT_NE(Listed.find("note=\"flash descriptor: its "), std::string::npos) << Listed;
    EXPECT_NE(Listed.find(C.Fault), std::string::npos) << Listed;
    const ToolEdit R = RunEdit(Image, "insert", {}, {Freeform(0x10, 0x100)});
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Stderr.find("flash descriptor: its "), std::string::npos) << R.Stderr;
    EXPECT_NE(R.Stderr.find(C.Fault), std::string::npos) << R.Stderr;
  }
  EXPECT_EQ(RunEdit(Good, "insert", {}, {Freeform(0x10, 0x100)}).Status, 0);
}

// A file whose header is under construction or was found invalid is stepped over by its header
// alone, as firmware steps over it, whatever its size field says: the file after it is there.
TEST(FirmwareImage, StepsOverHeaderOnlyFilesByTheirHeader) {
  for (const uint8_t State : {EFI_FILE_HEADER_CONSTRUCTION, uint8_t(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID |
                                                                     EFI_FILE_HEADER_INVALID)}) {
    SCOPED_TRACE("state " + Hex(State));
    // A header whose size field claims the file after it too.
    Bytes Header(sizeof(EFI_FFS_FILE_HEADER), 0);
    const EFI_GUID Torn = Name(0x70);
    std::memcpy(Header.data(), &Torn, sizeof Torn);
    Header[18] = EFI_FV_FILETYPE_DRIVER;
    Put24(Header.data() + 20, 0x800);
    Bytes Volume = ::Volume({DxeCore(), Header, Freeform(1, 0x400)}, {});
    const auto Built = ReadVolume(Volume, {});
    Volume[Built.Children.at(2).Offset + StateAt] = static_cast<uint8_t>(~State);  // stored for erase polarity 1
    const Bytes Image = Flash({Volume});
    const auto M = Map(Image);
    ASSERT_TRUE(M);
    const Node& V = M->Volume();
    ASSERT_EQ(V.Children.size(), 4u) << Listing(Image);  // the pad file of the extended header, the core, the header, the driver
    EXPECT_EQ(V.Children[2].Size, sizeof(EFI_FFS_FILE_HEADER));
    EXPECT_TRUE(EfiGuidEqual(V.Children[3].File().Name, Name(1)));
    const ToolEdit R = RunEdit(Image, "remove", {GuidText(Name(1))});
    EXPECT_EQ(R.Status, 0) << R.Stderr;
  }
}

// A file of 16 MiB or more is large: a volume written around one is of the FFS3 file system and
// reads back; an edit puts one only into an FFS3 volume.
TEST(FirmwareImage, WritesLargeFilesOnlyIntoFfs3Volumes) {
  const Bytes Large = FirmwareFile(Name(0x90), EFI_FV_FILETYPE_FREEFORM, {Section(EFI_SECTION_RAW, Bytes(0x1000010, 0x5A))});
  ASSERT_EQ(FileHeaderSize(Large[19]), sizeof(EFI_FFS_FILE_HEADER2));
  const Bytes Written = FirmwareVolume({Large}, 0x1000);
  std::string Error;
  const auto Read = ReadFirmwareVolume(Written, Error);
  ASSERT_TRUE(Read) << Error;
  EXPECT_TRUE(Read->Ffs3);
  EXPECT_TRUE(EfiGuidEqual(Load<EFI_FIRMWARE_VOLUME_HEADER>(Written, 0).FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID));
  EXPECT_FALSE(ReadFirmwareVolume(FirmwareVolume({Driver(1, 0x40)}, 0x1000), Error)->Ffs3);
  // An FFS3 DXE volume with room takes it; an FFS2 one refuses it.
  const Bytes Ffs3 = FirmwareVolume({DxeCore(), Driver(1, 0x40), FirmwareFile(Name(0x91), EFI_FV_FILETYPE_FREEFORM,
                                                                              {Section(EFI_SECTION_RAW, Bytes(0x1000010, 0))})},
                                    0x10000);
  const Bytes Room = Volume({DxeCore(), Driver(1, 0x40)}, {true, 0x1100000, 0x10000});
  EditRequest Request{EditKind::Insert, {Large}, {}, ""};
  EditFailure Failure;
  EXPECT_FALSE(EditImage(Flash({Room}), Request, Failure));
  EXPECT_NE(Failure.Reason.find("a large file, which the FFS2 volume"), std::string::npos) << Failure.Reason;
  Bytes Grown = Ffs3;
  Grown.resize(Ffs3.size() + 0x1010000, 0xFF);
  // (the header's length and block map grown with it)
  auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Grown, 0);
  Header.FvLength = Grown.size();
  Header.BlockMap[0].NumBlocks = static_cast<uint32_t>(Grown.size() / 0x10000);
  Header.Checksum = 0;
  std::memcpy(Grown.data(), &Header, sizeof Header);
  Rechecksum(Grown, 0);
  const auto Into = EditImage(Flash({Grown}), Request, Failure);
  ASSERT_TRUE(Into) << Failure.Reason;
}

// A PCI option ROM read on its own, and one in a raw file of a flash image: its images listed
// (code type, machine, subsystem, compression), the EFI image extracted decoded.
TEST(FirmwareImage, ListsAndExtractsOptionRomImages) {
  // A ROM of a legacy image and an EFI image whose PE image is EFI-compressed.
  const Bytes Pe = Noise(0x3000, 5);
  Bytes PeImage = Pe;
  PeImage[0] = 'M';
  PeImage[1] = 'Z';
  const Bytes Packed = efi_compression::Compress(PeImage, efi_compression::Width::Standard);
  const auto RomImage = [](uint8_t CodeType, ByteSpan Body, bool Last, bool Compressed) {
    constexpr size_t BodyAt = 0x40;
    Bytes I((BodyAt + Body.size() + 511) / 512 * 512, 0);
    I[0] = 0x55;
    I[1] = 0xAA;
    const auto Units = static_cast<uint16_t>(I.size() / 512);
    std::memcpy(I.data() + 2, &Units, 2);
    if (CodeType == 3) {
      const uint32_t Signature = 0x0EF1;
      const uint16_t Fields[] = {0x0B, 0x8664, Compressed ? uint16_t{1} : uint16_t{0}};
      std::memcpy(I.data() + 4, &Signature, 4);
      std::memcpy(I.data() + 8, Fields, sizeof Fields);
      const uint16_t ImageAt = BodyAt;
      std::memcpy(I.data() + 0x16, &ImageAt, 2);
    }
    const uint16_t Pcir = 0x1C;
    std::memcpy(I.data() + 0x18, &Pcir, 2);
    std::memcpy(I.data() + Pcir, "PCIR", 4);
    const uint16_t Ids[] = {0x1AF4, 0x1041};
    std::memcpy(I.data() + Pcir + 4, Ids, 4);
    std::memcpy(I.data() + Pcir + 0x10, &Units, 2);
    I[Pcir + 0x14] = CodeType;
    I[Pcir + 0x15] = Last ? 0x80 : 0;
    std::copy(Body.begin(), Body.end(), I.begin() + BodyAt);
    if (CodeType == 0) I.back() = static_cast<uint8_t>(-Sum8(I.data(), I.size() - 1));
    return I;
  };
  Bytes Rom = RomImage(0, Bytes(0x100, 0xCB), false, false);
  const size_t EfiAt = Rom.size();
  Append(Rom, RomImage(3, Packed, true, true));
  const Bytes InFlash = Flash({Volume({DxeCore(), FirmwareFile(Name(0x80), EFI_FV_FILETYPE_RAW, {Rom}), Driver(1, 0x40)}, {})});
  char Template[] = "/tmp/firmware-image-rom-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  WriteBytes(Dir / "rom.bin", Rom);
  WriteBytes(Dir / "flash.fd", InFlash);
  const ToolRun Listed = RunTool(FIRMWARE_IMAGE, {"list", (Dir / "rom.bin").string()}, {}, Dir / "stderr", Dir / "stdout");
  ASSERT_EQ(Listed.Status, 0) << Listed.Stderr;
  EXPECT_NE(Listed.Stdout.find("rom_image path=0x0 offset=0x0 size=0x200 code_type=\"legacy x86\" vendor=0x1AF4 device=0x1041"),
            std::string::npos)
      << Listed.Stdout;
  const std::string Efi = "rom_image path=" + Hex(EfiAt) + " offset=" + Hex(EfiAt);
  EXPECT_NE(Listed.Stdout.find(Efi), std::string::npos) << Listed.Stdout;
  EXPECT_NE(Listed.Stdout.find("code_type=EFI vendor=0x1AF4 device=0x1041 machine=x86-64 subsystem=0xB compression=\"EFI "
                               "standard\" decoded_size=" + Hex(PeImage.size())),
            std::string::npos)
      << Listed.Stdout;
  const struct {
    fs::path Image;
    std::string Path;
  } Extracts[] = {{Dir / "rom.bin", Hex(EfiAt)}, {Dir / "flash.fd", ""}};
  std::string FlashPath;
  {
    std::string Error;
    const auto T = ReadImage(InFlash, {}, Error);
    ASSERT_TRUE(T) << Error;
    const Node& Raw = T->Root.Children.at(1).Children.at(2);
    ASSERT_EQ(Raw.Children.size(), 2u) << image_listing::Text(*T);
    FlashPath = T->OffsetPath({1, 2, 1});
  }
  for (const auto& E : Extracts) {
    const std::string Path = E.Path.empty() ? FlashPath : E.Path;
    SCOPED_TRACE(E.Image.string() + " " + Path);
    const ToolRun R = RunTool(FIRMWARE_IMAGE, {"extract", "--image", E.Image.string(), "--out", (Dir / "x.efi").string(), Path},
                              {}, Dir / "stderr", Dir / "stdout");
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    EXPECT_EQ(ReadFileBytes(Dir / "x.efi"), PeImage);
  }
#ifdef LR2_OPTION_ROM_FILES
  // Debian's iPXE ROM: a legacy image and an (uncompressed) EFI image for x86-64.
  if (fs::exists("/usr/lib/ipxe/qemu/efi-virtio.rom")) {
    const ToolRun R = RunTool(FIRMWARE_IMAGE, {"list", "/usr/lib/ipxe/qemu/efi-virtio.rom"}, {}, Dir / "stderr", Dir / "stdout");
    ASSERT_EQ(R.Status, 0) << R.Stderr;
    EXPECT_NE(R.Stdout.find("code_type=\"legacy x86\""), std::string::npos) << R.Stdout;
    EXPECT_NE(R.Stdout.find("code_type=EFI vendor=0x1AF4 device=0x1041 machine=x86-64 subsystem=0xB"), std::string::npos)
        << R.Stdout;
  }
#endif
  fs::remove_all(Dir);
}

// A driver waits for the protocols its dependency expression names: where no image of the flash
// holds such a protocol's GUID, the edit is done, with one warning naming it. And find tells
// where a GUID stands, through the encoded sections that hold the images.
Bytes Waiting(uint32_t N, const EFI_GUID& Protocol) {
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_DRIVER,
                      {Section(EFI_SECTION_DXE_DEPEX, DependencyOnProtocol(Protocol)),
                       Section(EFI_SECTION_PE32, Bytes(0x300, 0x5A))});
}
Bytes Providing(uint32_t N, const EFI_GUID& Protocol) {
  Bytes Image(0x300, 0x3C);
  std::memcpy(Image.data() + 0x123, &Protocol, sizeof Protocol);
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_DRIVER,
                      {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}), Section(EFI_SECTION_PE32, Image)});
}

TEST(FirmwareImage, WarnsWhereNothingInTheFlashHoldsWhatADriverWaitsFor) {
  const EFI_GUID Protocol = Name(0x9A9A);
  const Bytes Plain = Flash({CompressedVolume(DxeVolume())});
  const Bytes Provided = Flash({CompressedVolume(Volume({DxeCore(), Driver(1, 0x400), Providing(3, Protocol)}, {}))});
  struct Case {
    const char* What;
    Bytes Image;
    std::vector<Bytes> Files;
    EditKind Kind;
    std::string Warning;  // the part of the warning that names the protocol; empty for none
  };
  std::vector<Case> Cases = {
      {"the waiting driver alone", Plain, {Waiting(4, Protocol)}, EditKind::Insert,
       "waits for the protocol " + GuidText(Protocol) + ", and no image in the flash holds that GUID"},
      {"its provider in the same insert", Plain, {Waiting(4, Protocol), Providing(3, Protocol)}, EditKind::Insert, ""},
      {"its provider already in the compressed volume", Provided, {Waiting(4, Protocol)}, EditKind::Insert, ""},
      {"the provider replaced by a file of its name that provides nothing", Provided,
       {FirmwareFile(Name(3), EFI_FV_FILETYPE_DRIVER,
                     {Section(EFI_SECTION_DXE_DEPEX, DependencyOnProtocol(Protocol)), Section(EFI_SECTION_PE32, Bytes(0x200, 1))})},
       EditKind::Replace, "waits for the protocol " + GuidText(Protocol)},
  };
#if defined(STOCK_OVMF_CODE) && defined(RESIDENT_OVMF_CODE)
  // The bridge waits for EFI_LEGACY_REGION_PROTOCOL, which stock OVMF has no driver for.
  const Bytes Bridge = ReadFileBytes(BRIDGE_FIRMWARE_FILE), Provider = ReadFileBytes(PROVIDER_FIRMWARE_FILE);
  Cases.push_back({"the bridge alone into stock OVMF", ReadFileBytes(STOCK_OVMF_CODE), {Bridge}, EditKind::Insert,
                   "(LegacyRegion2Bridge) waits for EFI_LEGACY_REGION_PROTOCOL (0FC9013A-0568-4BA9-9B7E-C9C390A6609B)"});
  Cases.push_back({"the bridge and the QEMU provider into stock OVMF", ReadFileBytes(STOCK_OVMF_CODE), {Bridge, Provider},
                   EditKind::Insert, ""});
  Cases.push_back({"the bridge replaced in the resident image", ReadFileBytes(RESIDENT_OVMF_CODE), {Bridge},
                   EditKind::Replace, ""});
#endif
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EditRequest Request;
    Request.Kind = C.Kind;
    Request.Files = C.Files;
    EditFailure Failure;
    const auto Result = EditImage(C.Image, Request, Failure);
    ASSERT_TRUE(Result) << Failure.Reason;
    std::vector<std::string> Waits;
    for (const std::string& W : Result->Warnings)
      if (W.find(" waits for ") != std::string::npos) Waits.push_back(W);
    if (C.Warning.empty()) {
      EXPECT_TRUE(Waits.empty()) << Waits.front();
    } else {
      ASSERT_EQ(Waits.size(), 1u);
      EXPECT_NE(Waits.front().find(C.Warning), std::string::npos) << Waits.front();
    }
  }

  // The tool says it in one line, and does the insert.
  char Template[] = "/tmp/firmware-image-waits-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  WriteBytes(Dir / "in.fd", Plain);
  WriteBytes(Dir / "waiting.ffs", Waiting(4, Protocol));
  const ToolRun R = RunTool(FIRMWARE_IMAGE, {"insert", "--image", (Dir / "in.fd").string(), "--out", (Dir / "out.fd").string(),
                                             (Dir / "waiting.ffs").string()},
                            {}, Dir / "stderr");
  EXPECT_EQ(R.Status, 0) << R.Stderr;
  EXPECT_EQ(R.Stderr, "firmware_image: " + (Dir / "in.fd").string() + ": warning: firmware file " + GuidText(Name(4)) +
                          " waits for the protocol " + GuidText(Protocol) +
                          ", and no image in the flash holds that GUID: the DXE dispatcher will not start it unless "
                          "something installs the protocol (give its provider in the same run, or see firmware_image find)\n");
  EXPECT_TRUE(fs::exists(Dir / "out.fd"));
  fs::remove_all(Dir);
}

TEST(FirmwareImage, FindsAGuidInsideEncodedSections) {
  const EFI_GUID Protocol = Name(0x9A9A);
  const Bytes Image = Flash({CompressedVolume(Volume({DxeCore(), Providing(3, Protocol), Waiting(4, Protocol)}, {}))});
  const auto* Guid = reinterpret_cast<const uint8_t*>(&Protocol);
  ASSERT_EQ(std::search(Image.begin(), Image.end(), Guid, Guid + sizeof Protocol), Image.end())
      << "the GUID must stand in the compressed stream only";
  std::string Error;
  const auto T = ReadImage(Image, {}, Error);
  ASSERT_TRUE(T) << Error;
  const ByteSpan Needle(Guid, sizeof Protocol);
  // Everywhere: the provider's image and the waiting driver's dependency expression.
  const auto All = FindBytes(*T, Needle, SearchIn::AllData);
  ASSERT_EQ(All.size(), 2u);
  EXPECT_TRUE(EfiGuidEqual(T->At(All[0].File).File().Name, Name(3)));
  EXPECT_EQ(T->At(All[0].Section).Section().Type, EFI_SECTION_PE32);
  EXPECT_EQ(All[0].Offset, 0x123u);
  EXPECT_TRUE(EfiGuidEqual(T->At(All[1].File).File().Name, Name(4)));
  EXPECT_EQ(T->At(All[1].Section).Section().Type, EFI_SECTION_DXE_DEPEX);
  // In images alone: the provider.
  const auto Images = FindBytes(*T, Needle, SearchIn::Images);
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].File, All[0].File);

  // The tool's find, in text and JSON, and a byte string as well as a GUID.
  char Template[] = "/tmp/firmware-image-find-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  WriteBytes(Dir / "in.fd", Image);
  ToolRun R = RunTool(FIRMWARE_IMAGE, {"find", (Dir / "in.fd").string(), GuidText(Protocol)}, {}, Dir / "stderr", Dir / "stdout");
  ASSERT_EQ(R.Status, 0) << R.Stderr;
  EXPECT_EQ(R.Stdout.rfind("search needle=" + GuidText(Protocol) + " files=0x2 places=0x2\n  file guid=" + GuidText(Name(3)) +
                               " type=driver volume=",
                           0),
            0u)
      << R.Stdout;
  EXPECT_NE(R.Stdout.find("    place section=PE32 path="), std::string::npos) << R.Stdout;
  EXPECT_NE(R.Stdout.find(" offset=0x123\n"), std::string::npos) << R.Stdout;
  R = RunTool(FIRMWARE_IMAGE, {"find", "--json", (Dir / "in.fd").string(), "3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C9A9A0000"}, {},
              Dir / "stderr", Dir / "stdout");
  ASSERT_EQ(R.Status, 0) << R.Stderr;
  EXPECT_NE(R.Stdout.find("\"files\":1,\"places\":1,"), std::string::npos) << R.Stdout;
  EXPECT_NE(R.Stdout.find("\"section\":\"PE32\""), std::string::npos) << R.Stdout;
  fs::remove_all(Dir);
}

}  // namespace
