// The FIT and Boot Guard readers, and the firmware-image tool as built, on BIOS regions made the
// way Intel platforms lay them out: the laptop's shape (a FIT that lists four microcode updates,
// all in the one raw file of a microcode volume at 0x390000, beside a DXE volume), and a Boot
// Guard platform's (a startup ACM, a key manifest and a boot policy manifest whose IBB segments
// cover the PEI volume and the top of the flash), bare and inside a flash descriptor image. Every
// image the tool writes is also read by Debian's UEFIExtract, whose report must not grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <set>
#include <sstream>
#include <fstream>

#include "fit.h"
#include "flash_descriptor.h"
#include "flash_mapping.h"
#include "image_listing.h"
#include "pi_edit.h"
#include "test_files.h"
#include "outside_reader.h"
#include "tool_run.h"

using namespace pi_image;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t RegionSize = 0x400000;
constexpr uint64_t RegionBase = fit::FourGiB - RegionSize;  // where the region's first byte is mapped
constexpr uint64_t MicrocodeVolumeAt = 0x390000, PeiVolumeAt = 0x3C0000, BootBlockAt = 0x3E0000;
constexpr uint64_t VtfSize = 0x1000;

EFI_GUID Name(uint32_t N) { return {N, 0x7E57, 0x4F17, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}; }
const EFI_GUID MicrocodeFileName = {0x197DB236, 0xF856, 0x4924, {0x90, 0xF8, 0xCD, 0xF1, 0x2F, 0xB8, 0x75, 0xF3}};
const EFI_GUID VtfName = {0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};
const EFI_GUID FitFileName = Name(0xF17), AcmFileName = Name(0xAC3), KmFileName = Name(0x4E3),
               BpmFileName = Name(0xB93);
constexpr uint8_t Align16 = 1 << 3, Align4K = 5 << 3;  // FFS_ATTRIB_DATA_ALIGNMENT indices

template <typename T>
void Put(Bytes& To, size_t At, const T& Value) {
  std::memcpy(To.data() + At, &Value, sizeof Value);
}
template <typename T>
Bytes AsBytes(const T& Value) {
  Bytes Out(sizeof Value);
  Put(Out, 0, Value);
  return Out;
}
void Append(Bytes& To, ByteSpan From) {
  const size_t At = To.size();
  To.resize(At + From.size());
  std::copy(From.begin(), From.end(), To.begin() + static_cast<ptrdiff_t>(At));
}
Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes Out(Size);
  for (size_t I = 0; I < Size; ++I) Out[I] = static_cast<uint8_t>(Seed + I * 7 + (I >> 8));
  return Out;
}

// A microcode update of Size bytes whose dwords sum to 0, as the CPU checks.
Bytes MicrocodeUpdate(uint32_t Revision, uint32_t Size) {
  Bytes U = Pattern(Size, static_cast<uint8_t>(Revision));
  fit::MicrocodeHeader H{};
  H.HeaderVersion = 1;
  H.UpdateRevision = Revision;
  H.Date = 0x01152017;
  H.ProcessorSignature = 0x906E9;
  H.LoaderRevision = 1;
  H.ProcessorFlags = 0x2A;
  H.DataSize = Size - sizeof H;
  H.TotalSize = Size;
  Put(U, 0, H);
  uint32_t Sum = 0;
  for (size_t I = 0; I < Size; I += 4) {
    uint32_t Word;
    std::memcpy(&Word, U.data() + I, 4);
    Sum += Word;
  }
  H.Checksum = 0u - Sum;
  Put(U, 0, H);
  return U;
}

Bytes StartupAcm(uint32_t Size) {
  Bytes A = Pattern(Size, 0xAC);
  fit::AcmHeader H{};
  H.ModuleType = fit::AcmTypeChipset;
  H.HeaderLen = 0xA1;  // a version 0.0 header with a 2048-bit key
  H.ChipsetId = 0xB001;
  H.ModuleVendor = fit::AcmVendorIntel;
  H.Date = 0x20170115;
  H.Size = Size / 4;
  Put(A, 0, H);
  Put<uint32_t>(A, 120, 0x40);  // the key's size and the scratch space's, in 4-byte units
  Put<uint32_t>(A, 124, 0x8F);
  return A;
}

fit::KeySignature Signature() {
  fit::KeySignature S{};
  S.Version = S.KeyVersion = S.SignatureVersion = fit::ManifestVersion;
  S.KeyAlg = 0x0001;
  S.KeySizeBits = S.SignatureKeySizeBits = 2048;
  S.Exponent = 0x10001;
  S.SigScheme = 0x0014;
  S.SignatureHashAlg = 0x000B;
  std::memset(S.Modulus, 0xC5, sizeof S.Modulus);
  std::memset(S.Signature, 0x5C, sizeof S.Signature);
  return S;
}
fit::HashStructure Sha256(uint8_t Fill) {
  fit::HashStructure H{0x000B, 32, {}};
  std::memset(H.Digest, Fill, sizeof H.Digest);
  return H;
}

Bytes KeyManifest() {
  fit::KeyManifestHeader K{};
  std::memcpy(K.StructureId, "__KEYM__", 8);
  K.StructVersion = fit::ManifestVersion;
  K.KmSvn = 1;
  K.KeyManifestId = 1;
  K.BpKey = Sha256(0x3B);
  K.KeyManifestSignature = Signature();
  return AsBytes(K);
}

Bytes BootPolicyManifest(const std::vector<fit::IbbSegment>& Segments) {
  fit::BootPolicyHeader H{};
  std::memcpy(H.StructureId, "__ACBP__", 8);
  H.StructVersion = fit::ManifestVersion;
  H.HdrStructVersion = 1;
  H.AcmSvn = 2;
  H.NemDataStack = 0x100;
  fit::IbbElementHeader Ibb{};
  std::memcpy(Ibb.StructureId, "__IBBS__", 8);
  Ibb.StructVersion = fit::ManifestVersion;
  Ibb.IbbMchBar = 0xFED10000;
  Ibb.VtdBar = 0xFED90000;
  Ibb.PostIbbHash = Sha256(0);
  Ibb.EntryPoint = 0xFFFFFFF0;
  Ibb.IbbHash = Sha256(0x1B);
  Ibb.SegmentCount = static_cast<uint8_t>(Segments.size());
  Bytes M = AsBytes(H);
  Append(M, AsBytes(Ibb));
  for (const fit::IbbSegment& S : Segments) Append(M, AsBytes(S));
  // The platform's data, as firmware vendors fill it: what its own chain hashes, here the DXE
  // volume (version 1, one entry of base, size and SHA-256 digest).
  Bytes Hashed = AsBytes(std::array<uint32_t, 4>{1, 1, static_cast<uint32_t>(RegionBase), 0x100000});
  Append(Hashed, Bytes(32, 0xD5));
  fit::PlatformDataHeader Data{};
  std::memcpy(Data.StructureId, "__PMDA__", 8);
  Data.StructVersion = fit::ManifestVersion;
  Data.DataSize = static_cast<uint16_t>(Hashed.size());
  Append(M, AsBytes(Data));
  Append(M, Hashed);
  fit::PolicySignatureElement Sig{};
  std::memcpy(Sig.StructureId, "__PMSG__", 8);
  Sig.StructVersion = fit::ManifestVersion;
  Sig.Signature = Signature();
  Append(M, AsBytes(Sig));
  return M;
}

// A table of the given entries after its header, which says its checksum is valid.
Bytes FitTable(const std::vector<fit::FitEntry>& Entries) {
  fit::FitEntry Header{};
  std::memcpy(&Header.Address, fit::HeaderSignature, 8);
  const auto Count = static_cast<uint32_t>(Entries.size() + 1);
  std::memcpy(Header.Size, &Count, 3);
  Header.Version = 0x0100;
  Header.TypeAndChecksumValid = fit::FitTypeHeader | fit::FitChecksumValid;
  Bytes T = AsBytes(Header);
  for (const fit::FitEntry& E : Entries) Append(T, AsBytes(E));
  uint8_t Sum = 0;
  for (const uint8_t B : T) Sum = static_cast<uint8_t>(Sum + B);
  T[15] = static_cast<uint8_t>(-Sum);
  return T;
}
fit::FitEntry Points(uint8_t Type, uint64_t Address, uint32_t Size = 0) {
  fit::FitEntry E{};
  E.Address = Address;
  std::memcpy(E.Size, &Size, 3);
  E.Version = 0x0100;
  E.TypeAndChecksumValid = Type;
  return E;
}

Bytes Raw(const EFI_GUID& File, const Bytes& Data, uint8_t Attributes = Align16) {
  return FirmwareFile(File, EFI_FV_FILETYPE_RAW, {Data}, Attributes);
}
// A module of the given type; its code is raw bytes (no PE32 image to be judged by its header).
Bytes Module(uint32_t N, uint8_t Type) {
  return FirmwareFile(Name(N), Type,
                      {Section(EFI_SECTION_RAW, Pattern(0x300, static_cast<uint8_t>(N))),
                       Section(EFI_SECTION_USER_INTERFACE, Ucs2("Module" + std::to_string(N)))});
}
Bytes Volume(const std::vector<Bytes>& Files, uint64_t Size, uint32_t FvName) {
  VolumeLayout Layout;
  Layout.Attributes = (VolumeAttributes & ~EFI_FVB2_ALIGNMENT) | 12u << 16;  // 4 KiB aligned
  Layout.MinimumLength = Size;
  Layout.FvName = Name(FvName);
  Bytes V = FirmwareVolume(Files, Layout);
  EXPECT_EQ(V.size(), Size);
  return V;
}
// Where the data of the file Name lies in Volume, and where the volume's files end.
uint64_t DataOf(const Bytes& V, const EFI_GUID& File) {
  const Node Read = ReadVolume(V, {});
  for (const Node& F : Read.Children)
    if (F.Kind == NodeKind::File && EfiGuidEqual(F.File().Name, File)) return F.Offset + F.HeaderSize;
  ADD_FAILURE() << "no file " << GuidText(File);
  return 0;
}

// The boot block at the top: the FIT and what it points to in raw files, a pad file, and the
// volume top file whose last bytes hold the reset vector and, 0x40 below 4 GiB, the FIT's address.
Bytes BootBlock(const std::vector<Bytes>& Files, uint64_t FitAddress) {
  const Node Before = ReadVolume(Volume(Files, 0x20000, 0xB007), {});
  const uint64_t VtfAt = 0x20000 - VtfSize;
  Bytes Vtf(VtfSize - sizeof(EFI_FFS_FILE_HEADER), 0x90);
  Put(Vtf, Vtf.size() - 0x40, FitAddress);
  std::vector<Bytes> All = Files;
  All.push_back(PadFile(VtfAt - Before.Volume().FreeOffset, true));
  All.push_back(Raw(VtfName, Vtf, 0));
  return Volume(All, 0x20000, 0xB007);
}

struct Shape {
  bool BootGuard = false;
  std::vector<uint32_t> MicrocodeSizes{0x2000, 0x2C00, 0x1800, 0x3400};
};
struct Layout {
  Bytes Region;
  std::vector<uint64_t> Microcode;  // addresses
  uint64_t Fit = 0, Acm = 0, Km = 0, Bpm = 0;
};

// The data of the microcode file: the updates one after the other, revisions 0x80 on.
Bytes Updates(const Shape& S) {
  Bytes Data;
  for (size_t I = 0; I < S.MicrocodeSizes.size(); ++I)
    Append(Data, MicrocodeUpdate(0x80 + static_cast<uint32_t>(I), S.MicrocodeSizes[I]));
  return Data;
}

// The BIOS region: the DXE volume at 0, the microcode volume, the PEI volume, the boot block.
Layout MakeRegion(const Shape& S) {
  Layout L;
  const Bytes Microcode = Volume({Raw(MicrocodeFileName, Updates(S))}, 0x20000, 0x3C0DE);
  uint64_t At = RegionBase + MicrocodeVolumeAt + DataOf(Microcode, MicrocodeFileName);
  for (const uint32_t Size : S.MicrocodeSizes) L.Microcode.push_back(At), At += Size;
  const Bytes Dxe = Volume({Module(1, EFI_FV_FILETYPE_DXE_CORE), Module(2, EFI_FV_FILETYPE_DRIVER)}, 0x100000, 0xD0E);
  const Bytes Pei = Volume({Module(3, EFI_FV_FILETYPE_PEI_CORE), Module(4, EFI_FV_FILETYPE_PEIM)}, 0x20000, 0x9E1);

  const std::vector<fit::IbbSegment> Segments{{0, 0, static_cast<uint32_t>(RegionBase + PeiVolumeAt), 0x20000},
                                              {0, 0, static_cast<uint32_t>(fit::FourGiB - VtfSize), VtfSize}};
  const auto Files = [&](const Bytes& Table) {
    std::vector<Bytes> F{Raw(FitFileName, Table)};
    if (S.BootGuard) {
      F.push_back(Raw(AcmFileName, StartupAcm(0x8000), Align4K));
      F.push_back(Raw(KmFileName, KeyManifest()));
      F.push_back(Raw(BpmFileName, BootPolicyManifest(Segments)));
    }
    return F;
  };
  // The table's size does not depend on its addresses: the layout made with a placeholder holds.
  const size_t Entries = S.MicrocodeSizes.size() + 1 + (S.BootGuard ? 3 : 0);
  const Bytes Draft = BootBlock(Files(Bytes(Entries * sizeof(fit::FitEntry), 0)), 0);
  const auto Address = [&](const EFI_GUID& File) { return RegionBase + BootBlockAt + DataOf(Draft, File); };
  L.Fit = Address(FitFileName);
  std::vector<fit::FitEntry> Table;
  for (const uint64_t U : L.Microcode) Table.push_back(Points(fit::FitTypeMicrocode, U));
  if (S.BootGuard) {
    L.Acm = Address(AcmFileName), L.Km = Address(KmFileName), L.Bpm = Address(BpmFileName);
    Table.push_back(Points(fit::FitTypeStartupAcm, L.Acm));
    Table.push_back(Points(fit::FitTypeKeyManifest, L.Km, sizeof(fit::KeyManifestHeader)));
    Table.push_back(
        Points(fit::FitTypeBootPolicyManifest, L.Bpm, static_cast<uint32_t>(BootPolicyManifest(Segments).size())));
  }
  const Bytes Boot = BootBlock(Files(FitTable(Table)), L.Fit);

  L.Region.assign(RegionSize, 0xFF);
  for (const auto& [Offset, V] :
       {std::pair{uint64_t{0}, &Dxe}, {MicrocodeVolumeAt, &Microcode}, {PeiVolumeAt, &Pei}, {BootBlockAt, &Boot}})
    std::copy(V->begin(), V->end(), L.Region.begin() + static_cast<ptrdiff_t>(Offset));
  return L;
}

// A flash descriptor image: the descriptor's 4 KiB, an ME region, and Bios as the BIOS region
// from 0x100000 to the end.
constexpr uint64_t BiosAt = 0x100000;
Bytes WithDescriptor(const Bytes& Bios) {
  Bytes Image(BiosAt, 0xFF);
  Put<uint32_t>(Image, 0x10, FlashDescriptorSignature);
  Put<uint32_t>(Image, 0x14, 0x03 | 0x04 << 16 | 2 << 24);  // regions at 0x40
  Put<uint32_t>(Image, 0x18, 0x06 | 0x10 << 16);            // the next table at 0x60
  Put<uint32_t>(Image, 0xEFC, 0);                           // no flash parts listed (FLUMAP1)
  const uint32_t Limit = static_cast<uint32_t>((BiosAt + Bios.size()) / 0x1000 - 1);
  const uint32_t Regions[8] = {0x00000000, static_cast<uint32_t>(BiosAt / 0x1000) | Limit << 16, 0x00FF0001,
                               0x00007FFF, 0x00007FFF, 0x00007FFF, 0x00007FFF, 0x00007FFF};
  for (size_t I = 0; I < 8; ++I) Put(Image, 0x40 + 4 * I, Regions[I]);
  Append(Image, Bios);
  return Image;
}

fit::Table ReadFit(const Bytes& Image) {
  std::string Error;
  const auto T = ReadImage(Image, {}, Error);
  EXPECT_TRUE(T) << Error;
  return T ? fit::ReadTable(Image, BiosRegion(*T)) : fit::Table{};
}

std::optional<EditResult> Edit(const Bytes& Image, EditKind Kind, const std::vector<Bytes>& Files,
                               const std::vector<EFI_GUID>& Names, const std::string& Volume, std::string& Why) {
  EditFailure Failure;
  auto Result = EditImage(Image, {Kind, Files, Names, Volume}, Failure);
  Why = Failure.Reason;
  return Result;
}

// The table, each entry's target by its own header, the IBB segments, the same in a descriptor
// image's BIOS region; no FIT in Debian's OVMF.
TEST(Fit, ReadsTheTableAndSizesEachTarget) {
  const Layout L = MakeRegion({.BootGuard = true});
  for (const uint64_t Shift : {uint64_t{0}, BiosAt}) {
    SCOPED_TRACE(Shift == 0 ? "bare BIOS region" : "descriptor image");
    const fit::Table T = ReadFit(Shift == 0 ? L.Region : WithDescriptor(L.Region));
    ASSERT_TRUE(T.Found);
    EXPECT_EQ(T.EditProblem(), "");
    EXPECT_EQ(T.Address, L.Fit);
    EXPECT_EQ(T.Bytes.Offset, Shift + L.Fit - RegionBase);
    ASSERT_EQ(T.Entries.size(), 8u);
    const struct {
      uint8_t Type;
      uint64_t Address, Size;
    } Want[] = {{fit::FitTypeMicrocode, L.Microcode[0], 0x2000}, {fit::FitTypeMicrocode, L.Microcode[1], 0x2C00},
                {fit::FitTypeMicrocode, L.Microcode[2], 0x1800}, {fit::FitTypeMicrocode, L.Microcode[3], 0x3400},
                {fit::FitTypeStartupAcm, L.Acm, 0x8000},         {fit::FitTypeKeyManifest, L.Km, 0x241},
                {fit::FitTypeBootPolicyManifest, L.Bpm, 0x302}};
    for (size_t I = 0; I < std::size(Want); ++I) {
      const fit::Entry& E = T.Entries[I + 1];
      SCOPED_TRACE("entry " + std::to_string(I + 1));
      EXPECT_EQ(E.Type, Want[I].Type);
      EXPECT_EQ(E.Address, Want[I].Address);
      ASSERT_TRUE(E.Target) << E.Problem;
      EXPECT_EQ(E.Target->Offset, Shift + Want[I].Address - RegionBase);
      EXPECT_EQ(E.Target->Size, Want[I].Size);
    }
    ASSERT_EQ(T.Segments.size(), 2u);
    EXPECT_EQ(T.Segments[0].Bytes.Offset, Shift + PeiVolumeAt);
    EXPECT_EQ(T.Segments[1].Bytes.Offset, Shift + RegionSize - VtfSize);
    EXPECT_EQ(T.Segments[1].Bytes.Size, VtfSize);
  }
#if defined(STOCK_OVMF_CODE)
  const Bytes Stock = ReadFileBytes(STOCK_OVMF_CODE);
  EXPECT_FALSE(fit::ReadTable(Stock, {0, Stock.size()}).Found);
#endif
}

// A copy of Image with its FIT's entries changed by Change, the table's checksum made good again.
Bytes WithTable(Bytes Image, const Layout& L, const std::function<void(std::vector<fit::FitEntry>&)>& Change) {
  const uint64_t At = Image.size() - RegionSize + (L.Fit - RegionBase);
  fit::FitEntry Header;
  std::memcpy(&Header, Image.data() + At, sizeof Header);
  std::vector<fit::FitEntry> Entries(Header.Size[0]);
  std::memcpy(Entries.data(), Image.data() + At, Entries.size() * sizeof Header);
  Change(Entries);
  Entries[0].Checksum = 0;
  const auto* Stored = reinterpret_cast<const uint8_t*>(Entries.data());
  Entries[0].Checksum = static_cast<uint8_t>(-std::accumulate(Stored, Stored + Entries.size() * sizeof Header, 0));
  std::memcpy(Image.data() + At, Entries.data(), Entries.size() * sizeof Header);
  return Image;
}
// Image with Bytes written at the physical address At.
Bytes Patched(Bytes Image, uint64_t At, const Bytes& New) {
  std::copy(New.begin(), New.end(),
            Image.begin() + static_cast<ptrdiff_t>(Image.size() - RegionSize + (At - RegionBase)));
  return Image;
}

// The judge of an edit, on the Boot Guard platform: a byte changed in the FIT's address, the
// table, each target and each IBB segment is refused naming it and where it lies; a byte
// changed elsewhere is taken, with the warning about the platform's own chain.
TEST(Fit, RefusesAnEditThatChangesWhatTheCpuReads) {
  const Layout L = MakeRegion({.BootGuard = true});
  std::string Error;
  const auto T = ReadImage(L.Region, {}, Error);
  ASSERT_TRUE(T) << Error;
  const fit::Table Fit = fit::ReadTable(L.Region, BiosRegion(*T));
  const std::vector<fit::Range> Ranges = MappedRanges(*T);
  const std::string Microcode = "volume 0x390000 > file " + GuidText(MicrocodeFileName);
  const struct {
    const char* What;
    uint64_t Address;  // the byte changed
    std::string Refusal;
  } Cases[] = {
      {"the FIT's address", fit::PointerAddress + 3,
       "in the FIT's address at 0xFFFFFFC0 (in volume 0x3E0000 > file " + GuidText(VtfName)},
      {"the table", L.Fit + 0x21,
       "in the FIT itself (8 entries at " + Hex(L.Fit) + ", in volume 0x3E0000 > file " + GuidText(FitFileName)},
      {"the first microcode update's header", L.Microcode[0],
       "in what the FIT's entry 1 (microcode at " + Hex(L.Microcode[0]) + ") points to (0x2000 bytes, in " + Microcode +
           ")"},
      {"the last microcode update's last byte", L.Microcode[3] + 0x33FF,
       "entry 4 (microcode at " + Hex(L.Microcode[3]) + ")"},
      {"the startup ACM", L.Acm + 0x7000, "entry 5 (startup ACM at " + Hex(L.Acm) + ") points to (0x8000 bytes"},
      {"the key manifest", L.Km + 0x240, "entry 6 (key manifest at " + Hex(L.Km) + ")"},
      {"the boot policy manifest", L.Bpm + 0x100, "entry 7 (boot policy manifest at " + Hex(L.Bpm) + ")"},
      {"the PEI volume", RegionBase + PeiVolumeAt + 0x10000,
       "in IBB segment 0 (0xFFFC0000, 0x20000 bytes, in volume 0x3C0000)"},
      {"the reset vector", fit::FourGiB - 0x10,
       "in IBB segment 1 (0xFFFFF000, 0x1000 bytes, in volume 0x3E0000 > file " + GuidText(VtfName)},
      {"the DXE volume", RegionBase + 0x8000, ""},
      {"the microcode volume's free space", RegionBase + MicrocodeVolumeAt + 0x10000, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const Bytes New = Patched(L.Region, C.Address, {static_cast<uint8_t>(L.Region[C.Address - RegionBase] ^ 0x5A)});
    std::string Warning;
    const auto Why = fit::CheckEdit(Fit, L.Region, New, Ranges, "the volume edited", Warning);
    if (C.Refusal.empty()) {
      EXPECT_FALSE(Why) << *Why;
      EXPECT_NE(Warning.find("the platform's own chain of verification"), std::string::npos) << Warning;
      EXPECT_NE(Warning.find("may still verify the volume edited"), std::string::npos) << Warning;
    } else {
      ASSERT_TRUE(Why);
      EXPECT_NE(Why->find(C.Refusal), std::string::npos) << *Why;
      EXPECT_NE(Why->find("image offset " + Hex(C.Address - RegionBase)), std::string::npos) << *Why;
    }
  }
  // Without a boot policy manifest the FIT's targets are still held, and nothing is said.
  const Layout Laptop = MakeRegion({});
  const auto Plain = ReadImage(Laptop.Region, {}, Error);
  ASSERT_TRUE(Plain) << Error;
  std::string Warning;
  const fit::Table Microcodes = fit::ReadTable(Laptop.Region, BiosRegion(*Plain));
  EXPECT_TRUE(
      fit::CheckEdit(Microcodes, Laptop.Region, Patched(Laptop.Region, Laptop.Microcode[2] + 9, {0}), {}, "", Warning));
  EXPECT_FALSE(
      fit::CheckEdit(Microcodes, Laptop.Region, Patched(Laptop.Region, RegionBase + 0x8000, {0}), {}, "", Warning));
  EXPECT_EQ(Warning, "");
}

template <typename T>
Bytes Le(T Value) {
  return AsBytes(Value);
}

// What cannot be read with certainty: the table, a target, a manifest of another version or
// with a field outside what is read. The listing says why beside the entry, and no edit is made,
// with the reason, even one far from what the FIT points to.
TEST(Fit, EditsNothingWhereItCannotTellWhatTheCpuReads) {
  const Layout L = MakeRegion({.BootGuard = true});
  const uint64_t Ibb = L.Bpm + sizeof(fit::BootPolicyHeader);
  const struct {
    const char* What;
    Bytes Image;
    std::string Entry;    // the entry at fault, in the refusal
    std::string Problem;  // also in the listing, beside what it is about
  } Cases[] = {
      {"a table whose bytes do not sum to 0", Patched(L.Region, L.Fit + 0x1B, {1}), "", "its bytes sum to 0x1, not 0"},
      {"more entries than the region holds",
       WithTable(L.Region, L, [](std::vector<fit::FitEntry>& E) { E[0].Size[1] = 0xFF; }), "",
       "its header gives 65288 entries, which run past the top of the BIOS region"},
      {"microcode where there is none",
       WithTable(L.Region, L, [](std::vector<fit::FitEntry>& E) { E[2].Address = RegionBase + 0x80000; }),
       "entry 2: ", "no microcode update header: header version 0xFFFFFFFF"},
      {"an ACM from another vendor", Patched(L.Region, L.Acm + 16, Le<uint32_t>(0x1022)),
       "entry 5: ", "no ACM header: module type 0x2 from vendor 0x1022, not a chipset module (2) from Intel"},
      {"a key manifest of a later version", Patched(L.Region, L.Km + 8, {0x21}),
       "entry 6: ", "key manifest of structure version 0x21, which this tool does not read"},
      {"a boot policy manifest of a later version", Patched(L.Region, L.Bpm + 8, {0x21}),
       "entry 7: ", "boot policy manifest: structure version 0x21 (header 0x1), which this tool does not read"},
      {"an IBB hash of another algorithm",
       Patched(L.Region, Ibb + offsetof(fit::IbbElementHeader, IbbHash), Le<uint16_t>(0xC)),
       "entry 7: ", "boot policy manifest: its IBB hash has algorithm 0xC and size 0x20, not SHA-256"},
      {"an element it does not read",
       Patched(L.Region, Ibb + sizeof(fit::IbbElementHeader) + 2 * sizeof(fit::IbbSegment),
               Bytes{'_', '_', 'T', 'X', 'T', 'S', '_', '_'}),
       "entry 7: ", "boot policy manifest: an element __TXTS__ at 0xAD, which this tool does not read"},
      {"an IBB segment outside the region",
       Patched(L.Region, Ibb + sizeof(fit::IbbElementHeader) + 4, Le<uint32_t>(0x1000)),
       "entry 7: ", "boot policy manifest: its IBB segment 0 at 0x1000, 0x20000 bytes, lies outside the BIOS region"},
      {"two boot policy manifests",
       WithTable(L.Region, L,
                 [](std::vector<fit::FitEntry>& E) { E[6].TypeAndChecksumValid = fit::FitTypeBootPolicyManifest; }),
       "", "it lists 2 boot policy manifests: which one the startup ACM reads cannot be told"},
      {"an entry of another kind without a size",
       WithTable(L.Region, L, [](std::vector<fit::FitEntry>& E) { E[5].TypeAndChecksumValid = 0x31; }),
       "entry 5: ", "an entry of type OEM 0x31 that points into the BIOS region with no size this tool can tell"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Error;
    const auto Tree = ReadImage(C.Image, {}, Error);
    ASSERT_TRUE(Tree) << Error;
    const fit::Table T = fit::ReadTable(C.Image, BiosRegion(*Tree));
    ASSERT_TRUE(T.Found);
    EXPECT_NE(T.EditProblem().find(C.Entry + C.Problem), std::string::npos) << T.EditProblem();
    const std::string Listed = image_listing::Text(*Tree);
    EXPECT_NE(Listed.find("not_opened=\"" + C.Problem), std::string::npos) << Listed;
    std::string Why;
    EXPECT_FALSE(Edit(C.Image, EditKind::Insert, {Module(0x10, EFI_FV_FILETYPE_DRIVER)}, {}, "", Why));
    EXPECT_NE(Why.find(C.Entry + C.Problem), std::string::npos) << Why;
    EXPECT_NE(Why.find("cannot be told with certainty, so nothing in this image is edited"), std::string::npos) << Why;
  }
}

// A folder of the test's own for the images the tool reads and writes.
struct Scratch {
  fs::path Dir;
  Scratch() {
    char Template[] = "/tmp/fit-test-XXXXXX";
    Dir = mkdtemp(Template);
  }
  ~Scratch() { fs::remove_all(Dir); }
  std::string Write(const std::string& Name, const Bytes& Data) const {
    std::ofstream(Dir / Name, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    return (Dir / Name).string();
  }
  std::string Path(const std::string& Name) const { return (Dir / Name).string(); }
  ToolRun Tool(const std::vector<std::string>& Args) const {
    return RunTool(FIRMWARE_IMAGE, Args, {}, Dir / "stderr", Dir / "stdout");
  }
  // What Debian's UEFIExtract says of an image (the fields it prints of the FIT and the manifests
  // among its messages); it must have found the FIT where the fixtures put it.
  std::multiset<std::string> OutsideReport(const std::string& Image) const {
    const auto Messages = OutsideReaderMessages(Image, Dir);
    if (OutsideReaderInstalled()) {
      EXPECT_NE(Messages.count("findFitRecursive: real FIT table found at physical address FFFE0090h"), 0u);
    }
    return Messages;
  }
  // The edit adds nothing to what the outside reader says of the input.
  void ExpectNothingNew(const std::string& Before, const std::string& After) const {
    const auto Was = OutsideReport(Before), Is = OutsideReport(After);
    for (const std::string& Line : Is) EXPECT_LE(Is.count(Line), Was.count(Line)) << "new: " << Line;
  }
};

// The one line of a refusal, naming the image.
void ExpectRefused(const ToolRun& R, const std::string& Image, const std::string& Reason) {
  EXPECT_EQ(R.Status, 1) << R.Stderr;
  EXPECT_EQ(R.Stderr.rfind("firmware_image: " + Image + ": ", 0), 0u) << R.Stderr;
  EXPECT_EQ(std::count(R.Stderr.begin(), R.Stderr.end(), '\n'), 1) << R.Stderr;
  EXPECT_NE(R.Stderr.find(Reason), std::string::npos) << R.Stderr;
}

// The laptop's shape, as a descriptor image's BIOS region and bare: list shows the four entries
// where they land; the remove of the microcode file, and a replace that moves it, are refused
// naming the first entry they would change; an insert into the DXE volume and a replace that
// leaves the updates where they are are done, and the outside reader finds nothing new.
TEST(Fit, ToolKeepsTheLaptopsMicrocodeWhereItsFitPointsTo) {
  const Shape Laptop;
  const Layout L = MakeRegion(Laptop);
  Bytes Longer = Updates(Laptop);
  Append(Longer, Bytes(0x400, 0xFF));
  const Scratch S;
  const std::string Moved = S.Write("moved.ffs", Raw(MicrocodeFileName, Updates(Laptop), Align4K));
  const std::string Grown = S.Write("grown.ffs", Raw(MicrocodeFileName, Longer));
  const std::string Driver = S.Write("driver.ffs", Module(0x10, EFI_FV_FILETYPE_DRIVER));
  const std::string Guid = GuidText(MicrocodeFileName), Out = S.Path("out.bin");
  const std::string First =
      "in what the FIT's entry 1 (microcode at " + Hex(L.Microcode[0]) + ") points to (0x2000 bytes, in volume ";
  const std::string Why = " > file " + Guid + "): the CPU loads it from there before the firmware runs";
  for (const uint64_t Shift : {BiosAt, uint64_t{0}}) {
    SCOPED_TRACE(Shift == 0 ? "bare BIOS region" : "descriptor image");
    const std::string In = S.Write("laptop.bin", Shift == 0 ? L.Region : WithDescriptor(L.Region));
    const auto PathOf = [&](uint64_t Volume) { return (Shift == 0 ? "" : Hex(Shift) + "/") + Hex(Volume); };
    const ToolRun Text = S.Tool({"list", In});
    ASSERT_EQ(Text.Status, 0) << Text.Stderr;
    EXPECT_NE(Text.Stdout.find("fit address=" + Hex(L.Fit) + " offset=" + Hex(Shift + L.Fit - RegionBase) +
                               " entries=0x5 version=0x100 checksum=valid volume=" + PathOf(BootBlockAt) +
                               " file=" + GuidText(FitFileName) + "\n"),
              std::string::npos)
        << Text.Stdout;
    for (size_t I = 0; I < 4; ++I)
      EXPECT_NE(Text.Stdout.find("fit_entry index=" + Hex(I + 1) + " type=microcode address=" + Hex(L.Microcode[I]) +
                                 " size=" + Hex(Laptop.MicrocodeSizes[I]) + " offset=" +
                                 Hex(Shift + L.Microcode[I] - RegionBase) + " version=0x100 revision=" + Hex(0x80 + I) +
                                 " processor_signature=0x906E9 volume=" + PathOf(MicrocodeVolumeAt) + " file=" + Guid +
                                 "\n"),
                std::string::npos)
          << Text.Stdout;
    ExpectRefused(S.Tool({"remove", "--image", In, "--out", Out, "--volume", PathOf(MicrocodeVolumeAt), Guid}), In,
                  First + PathOf(MicrocodeVolumeAt) + Why);
    EXPECT_FALSE(fs::exists(Out));
    const ToolRun Inserted = S.Tool({"insert", "--image", In, "--out", Out, Driver});
    ASSERT_EQ(Inserted.Status, 0) << Inserted.Stderr;
    EXPECT_EQ(Inserted.Stderr, "");
    S.ExpectNothingNew(In, Out);
    fs::remove(Out);
  }

  // The bare region, last written: the entries in JSON, and the replacements.
  const std::string In = S.Path("laptop.bin");
  const ToolRun Json = S.Tool({"list", "--json", In});
  ASSERT_EQ(Json.Status, 0) << Json.Stderr;
  for (size_t I = 0; I < 4; ++I)
    EXPECT_NE(Json.Stdout.find("{\"kind\":\"fit_entry\",\"index\":" + std::to_string(I + 1) +
                               ",\"type\":\"microcode\",\"address\":" + std::to_string(L.Microcode[I]) +
                               ",\"size\":" + std::to_string(Laptop.MicrocodeSizes[I]) +
                               ",\"offset\":" + std::to_string(L.Microcode[I] - RegionBase) +
                               ",\"version\":256,\"revision\":" + std::to_string(0x80 + I) +
                               ",\"processor_signature\":591593,\"volume\":\"0x390000\",\"file\":\"" + Guid +
                               "\",\"children\":[]}"),
              std::string::npos)
        << Json.Stdout;
  ExpectRefused(S.Tool({"replace", "--image", In, "--out", Out, "--volume", "0x390000", Moved}), In,
                First + "0x390000" + Why);
  EXPECT_FALSE(fs::exists(Out));
  const ToolRun Replaced = S.Tool({"replace", "--image", In, "--out", Out, "--volume", "0x390000", Grown});
  ASSERT_EQ(Replaced.Status, 0) << Replaced.Stderr;
  EXPECT_NE(Replaced.Stdout.find("in the old file's place"), std::string::npos) << Replaced.Stdout;
  S.ExpectNothingNew(In, Out);
}

// The Boot Guard platform: list shows the manifests and the IBB segments; an insert into the PEI
// volume, inside a segment, is refused naming it; one into the DXE volume is done with one
// warning line; a boot policy manifest of a later version stops every edit, with the reason.
TEST(Fit, ToolRefusesEditsInsideIbbSegmentsAndWarnsBesideThem) {
  const Layout L = MakeRegion({.BootGuard = true});
  const Scratch S;
  const std::string In = S.Write("bootguard.bin", L.Region), Out = S.Path("out.bin");
  const std::string Driver = S.Write("driver.ffs", Module(0x10, EFI_FV_FILETYPE_DRIVER));
  const std::string Peim = S.Write("peim.ffs", Module(0x11, EFI_FV_FILETYPE_PEIM));
  const ToolRun Text = S.Tool({"list", In});
  ASSERT_EQ(Text.Status, 0) << Text.Stderr;
  for (const std::string& Line :
       {"    fit_entry index=0x5 type=\"startup ACM\" address=" + Hex(L.Acm) +
            " size=0x8000 offset=" + Hex(L.Acm - RegionBase) +
            " version=0x100 header_version=0x0 volume=0x3E0000 file=" + GuidText(AcmFileName) + "\n",
        "    fit_entry index=0x6 type=\"key manifest\" address=" + Hex(L.Km) +
            " size=0x241 offset=" + Hex(L.Km - RegionBase) +
            " version=0x100 manifest_version=0x10 km_svn=0x1 km_id=0x1 volume=0x3E0000 file=" + GuidText(KmFileName) +
            "\n",
        "    fit_entry index=0x7 type=\"boot policy manifest\" address=" + Hex(L.Bpm) +
            " size=0x302 offset=" + Hex(L.Bpm - RegionBase) +
            " version=0x100 manifest_version=0x10 bp_svn=0x0 acm_svn=0x2 ibb_entry_point=0xFFFFFFF0 "
            "volume=0x3E0000 file=" +
            GuidText(BpmFileName) + "\n",
        std::string(
            "      ibb_segment index=0x0 base=0xFFFC0000 size=0x20000 offset=0x3C0000 flags=0x0 volume=0x3C0000\n"),
        "      ibb_segment index=0x1 base=0xFFFFF000 size=0x1000 offset=0x3FF000 flags=0x0 volume=0x3E0000 file=" +
            GuidText(VtfName) + "\n"})
    EXPECT_NE(Text.Stdout.find(Line), std::string::npos) << Line << Text.Stdout;

  ExpectRefused(
      S.Tool({"insert", "--image", In, "--out", Out, "--volume", "0x3C0000", Peim}), In,
      "in IBB segment 0 (0xFFFC0000, 0x20000 bytes, in volume 0x3C0000) of the boot policy manifest in the FIT's "
      "entry 7 (boot policy manifest at " +
          Hex(L.Bpm) + "): Boot Guard's ACM hashes it");
  EXPECT_FALSE(fs::exists(Out));
  const ToolRun Inserted = S.Tool({"insert", "--image", In, "--out", Out, Driver});
  ASSERT_EQ(Inserted.Status, 0) << Inserted.Stderr;
  EXPECT_EQ(Inserted.Stderr,
            "firmware_image: " + In +
                ": warning: the FIT holds a Boot Guard boot policy manifest: the "
                "edit leaves its IBB segments as they were, but the platform's own chain of verification "
                "(code in the IBB checking what it loads) may still verify volume at 0x0 (" +
                GuidText(Name(0xD0E)) + ") and refuse it\n");
  S.ExpectNothingNew(In, Out);

  const std::string Later = S.Write("later.bin", Patched(L.Region, L.Bpm + 8, {0x21}));
  ExpectRefused(
      S.Tool({"insert", "--image", Later, "--out", Out + ".2", Driver}), Later,
      "its FIT at " + Hex(L.Fit) +
          ": entry 7: boot policy manifest: structure version 0x21 (header 0x1), "
          "which this tool does not read (it reads 0x10, header 0x1): what the CPU reads before the firmware runs "
          "cannot be told with certainty, so nothing in this image is edited");
  EXPECT_FALSE(fs::exists(Out + ".2"));
}

}  // namespace
