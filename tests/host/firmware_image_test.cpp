// The firmware-image tool's library against flash images built in memory (volumes with and
// without room, both erase polarities, a DXE volume compressed inside a volume image, bad files
// and bad images), and the real tool against the OVMF image the build makes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pi_edit.h"
#include "test_files.h"
#include "tool_run.h"

using namespace pi_image;
using codecs::CompressLzma;
using codecs::LzmaSectionGuid;

namespace {

namespace fs = std::filesystem;

// The insertion as the tool makes it, into the volume named VolumeName or the DXE volume.
struct InsertFailure {
  std::optional<size_t> File;
  std::string Reason;
};
std::optional<EditResult> InsertFiles(ByteSpan Image, const std::vector<Bytes>& Files,
                                      const std::optional<EFI_GUID>& VolumeName, InsertFailure& Failure,
                                      const Limits& Limit = {}) {
  EditRequest Request;
  Request.Files = Files;
  if (VolumeName) Request.Volume = GuidText(*VolumeName);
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
std::optional<Mapped> Map(ByteSpan Image, const std::optional<EFI_GUID>& Name = std::nullopt) {
  std::string Error;
  auto T = ReadImage(Image, {}, Error);
  EXPECT_TRUE(T) << Error;
  if (!T) return std::nullopt;
  const auto Dxe = FindTargetVolume(*T, Name ? GuidText(*Name) : "", Error);
  EXPECT_TRUE(Dxe) << Error;
  if (!Dxe) return std::nullopt;
  return Mapped{std::move(*T), *Dxe};
}
// How many encoded sections hold the node at Path.
unsigned Encoded(const Tree& T, const NodePath& Path) {
  unsigned Count = 0;
  const Node* N = &T.Root;
  for (const size_t I : Path) Count += (N = &N->Children[I])->Codec != nullptr;
  return Count;
}
// Every LZMA stream of the tree carries the real decoded size in its header.
void ExpectRealSizes(const Node& N) {
  if (N.Codec) {
    const ByteSpan Data = N.Bytes.subspan(N.DataOffset);
    std::string Error;
    const auto Header = codecs::ReadLzmaHeader(Data, Error);
    ASSERT_TRUE(Header) << Error;
    EXPECT_EQ(Header->UncompressedSize, N.Decoded.size());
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
Bytes Flash(const std::vector<Bytes>& Volumes) {
  Bytes Image(0x2000, 0xFF);
  const Bytes Pei = Volume({Peim(0x50), Peim(0x51)}, {true, 0, 0x1000, Name(0xBEE)});
  Image.insert(Image.end(), Pei.begin(), Pei.end());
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
};
Bytes CompressedVolume(const Bytes& Inner, const Compression& How = {}) {
  Bytes Stream = Compressed(Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner));
  if (How.CorruptStream) Stream[Stream.size() / 2] ^= 0x55;
  std::vector<Bytes> Files{FirmwareFile(Name(0xF00), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                        {GuidDefinedSection(How.Guid, Stream)})};
  VolumeShape Shape{true, 0x20000, 0x1000, Name(0xF0F0)};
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
  if (M.Dxe.size() == 1) return {Start + Outer.FreeOffset, Start + Outer.Size};
  return {Start + Outer.Children[M.Dxe[1]].Offset, Start + Outer.Size};
}

// Reads Result back as firmware would and holds it against Before: every file where the tool
// says, with the state stored for the volume's polarity, its data aligned and both checksums
// good; the volume's old files and every byte outside what the insertion may change as before;
// each recompressed stream's header carrying the real size.
void ExpectInserted(const Bytes& Before, const Insertion& Result, const std::vector<Bytes>& Files, bool ErasePolarity) {
  const auto OldMap = Map(Before, Result.VolumeName);
  const auto NewMap = Map(Result.Image, Result.VolumeName);
  ASSERT_TRUE(OldMap && NewMap);
  const Node& Was = OldMap->Volume();
  const Node& Is = NewMap->Volume();
  ASSERT_EQ(OldMap->Dxe, NewMap->Dxe);
  EXPECT_EQ(Result.ErasePolarity, ErasePolarity);
  EXPECT_EQ(Is.Attributes & EFI_FVB2_ERASE_POLARITY, ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0u);
  const ByteSpan Old = Was.Bytes, New = Is.Bytes;
  ASSERT_EQ(Old.size(), New.size());
  EXPECT_TRUE(std::equal(Old.begin(), Old.begin() + static_cast<long>(Was.FreeOffset), New.begin()))
      << "the files the volume held have changed";

  ASSERT_EQ(Result.Files.size(), Files.size());
  uint64_t End = Was.FreeOffset;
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
    EXPECT_TRUE(EfiGuidEqual(Listed->Name, Read->Name));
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
};

void RunCases(const std::vector<InsertCase>& Cases, const Limits& Limit = {}) {
  for (const InsertCase& C : Cases) {
    SCOPED_TRACE(C.What);
    InsertFailure Failure;
    const auto Result = InsertFiles(C.Image, C.Files, C.VolumeName, Failure, Limit);
    if (C.Refusal.empty()) {
      ASSERT_TRUE(Result) << Failure.Reason;
      ASSERT_TRUE(Result->VolumeName);
      EXPECT_TRUE(EfiGuidEqual(*Result->VolumeName, C.VolumeName.value_or(DxeVolumeName))) << "into " << Result->Volume;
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
  const bool ErasePolarity = Dxe.ErasePolarity();
  for (const std::string Path : {BRIDGE_FIRMWARE_FILE, PROVIDER_FIRMWARE_FILE}) {
    const Bytes File = ReadFileBytes(Path);
    std::string Why;
    const auto Loose = ReadFirmwareFile(File, false, Why);
    ASSERT_TRUE(Loose) << Path << ": " << Why;
    const auto In = std::find_if(Dxe.Children.begin(), Dxe.Children.end(),
                                 [&](const Node& F) { return EfiGuidEqual(F.Name, Loose->Name); });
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

}  // namespace
