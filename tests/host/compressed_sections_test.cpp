// The compressed encapsulations of a file's sections: written and read back in each kind, by the
// library and by make_firmware_file as built, and refused when damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "compressed_sections.h"
#include "codecs.h"
#include "pi_edit.h"
#include "test_files.h"
#include "tool_run.h"

using namespace pi_image;
namespace fs = std::filesystem;

namespace {

// Returns three leaf sections in a fixed order: a dependency expression that is always true, the
// PE32 image, then the name. The size check in the first test relies on the image being element 1.
std::vector<Bytes> DriverSections() {
  return {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}),
          Section(EFI_SECTION_PE32, ReadFileBytes(BRIDGE_IMAGE)), Section(EFI_SECTION_USER_INTERFACE, Ucs2("Bridge"))};
}

// Wants exactly one section in the bytes. It returns a value, so it can't use ASSERT: a failed
// parse is recorded and an empty ParsedSection goes back to the caller.
ParsedSection Parse(const Bytes& SectionBytes) {
  std::string Error;
  const auto Sections = ReadSections(SectionBytes, Error);
  EXPECT_TRUE(Sections && Sections->size() == 1) << Error;
  return Sections ? Sections->front() : ParsedSection{};
}

// One way to wrap sections, with what its outer section must look like. A null Option means no
// --compress value is tried for it, and the tests that need one skip the entry.
struct Kind {
  const char* Option;
  SectionCompression Compression;
  uint8_t Type;
  // Set just for the GUID-defined kinds. ExpectHoldsTheSections picks which header fields to check
  // by this, not by Type.
  std::optional<EFI_GUID> Guid;
};
const Kind Kinds[] = {
    {nullptr, SectionCompression::NotCompressed, EFI_SECTION_COMPRESSION, std::nullopt},
    {"efi", SectionCompression::Standard, EFI_SECTION_COMPRESSION, std::nullopt},
    {"efi-wide", SectionCompression::WideWindow, EFI_SECTION_GUID_DEFINED, codecs::WideWindowCompressionGuid},
    {"lzma", SectionCompression::Lzma, EFI_SECTION_GUID_DEFINED, codecs::LzmaSectionGuid},
};

// S is the section SectionBytes holds.
void ExpectHoldsTheSections(const ParsedSection& S, ByteSpan SectionBytes, const Kind& K,
                            const std::vector<Bytes>& Sections) {
  // Must stop here on a mismatch, as the payload offsets below fit only the expected type.
  ASSERT_EQ(S.Type, K.Type);
  if (K.Guid) {
    // Payload starts after the 4-byte common header, so the GUID is at 0, DataOffset at 16 and
    // Attributes at 18.
    EXPECT_TRUE(EfiGuidEqual(Load<EFI_GUID>(S.Payload, 0), *K.Guid));
    // DataOffset counts from the section's start: 4 + 16 + 2 + 2 = 24, so the data follows the
    // fixed header directly.
    EXPECT_EQ(Load<uint16_t>(S.Payload, 16), sizeof(EFI_GUID_DEFINED_SECTION));
    EXPECT_EQ(Load<uint16_t>(S.Payload, 18), EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  } else {
    // Payload bytes 0 to 3 are the uncompressed length and byte 4 is the compression type, the one
    // header field that tells the stored kind from the standard one.
    EXPECT_EQ(S.Payload[4], K.Compression == SectionCompression::Standard ? EFI_STANDARD_COMPRESSION : EFI_NOT_COMPRESSED);
  }
  std::string Error;
  // Takes the whole section with its header, not S.Payload, and gives back the decoded section
  // stream.
  const auto Stream = SectionsInside(SectionBytes, Error);
  ASSERT_TRUE(Stream) << Error;
  const auto Inner = ReadSections(*Stream, Error);
  ASSERT_TRUE(Inner) << Error;
  ASSERT_EQ(Inner->size(), Sections.size());
  // Rebuilding each section from its type and payload lets whole sections be compared, order
  // included. The size check above keeps the index in range.
  for (size_t I = 0; I < Sections.size(); ++I) EXPECT_EQ(Section((*Inner)[I].Type, (*Inner)[I].Payload), Sections[I]);
}

}  // namespace

TEST(CompressedSections, EachKindHoldsTheSectionsAsTheyWere) {
  const std::vector<Bytes> Sections = DriverSections();
  for (const Kind& K : Kinds) {
    std::string Error;
    const auto Written = CompressedSections(Sections, K.Compression, Error);
    ASSERT_TRUE(Written) << Error;
    ExpectHoldsTheSections(Parse(*Written), *Written, K, Sections);
    // The stored kind only adds a header, so it can't shrink.
    if (K.Compression != SectionCompression::NotCompressed) {
      // Half of the image section alone, a tighter bound than half of all three together.
      EXPECT_LT(Written->size(), Sections[1].size() / 2);
    }
  }
}

TEST(CompressedSections, MakeFirmwareFileWrapsTheDriversSections) {
  const fs::path Work = fs::path(testing::TempDir()) / ("compressed-sections-" + std::to_string(getpid()));
  fs::create_directories(Work);
  for (const Kind& K : Kinds) {
    if (!K.Option) continue;
    const ToolRun Run = RunTool(MAKE_FIRMWARE_FILE,
                                {"--image", BRIDGE_IMAGE, "--out-dir", Work.string(), "--name", "LegacyRegion2Bridge",
                                 "--version", LR2_VERSION, "--compress", K.Option},
                                {}, Work / "stderr");
    ASSERT_EQ(Run.Status, 0) << K.Option << ": " << Run.Stderr;
    const Bytes File = ReadFileBytes(Work / "LegacyRegion2Bridge.ffs");
    std::string Error;
    const auto Parsed = ReadFirmwareFile(File, false, Error);
    ASSERT_TRUE(Parsed) << K.Option << ": " << Error;
    ASSERT_EQ(Parsed->Sections.size(), 1u) << K.Option;
    EXPECT_LT(File.size(), ReadFileBytes(BRIDGE_FIRMWARE_FILE).size() / 2) << K.Option;
    // The same four sections the uncompressed file of the build holds, in order.
    const auto Plain = ReadFirmwareFile(ReadFileBytes(BRIDGE_FIRMWARE_FILE), false, Error);
    ASSERT_TRUE(Plain) << Error;
    std::vector<Bytes> Expected;
    for (const ParsedSection& S : Plain->Sections) Expected.push_back(Section(S.Type, S.Payload));
    const ParsedSection& Outer = Parsed->Sections[0];
    ExpectHoldsTheSections(Outer, ByteSpan(File).subspan(Outer.Offset, Outer.Size), K, Expected);
  }
  // An encoding it does not write is a bad argument.
  const ToolRun Bad = RunTool(MAKE_FIRMWARE_FILE,
                              {"--image", BRIDGE_IMAGE, "--out-dir", Work.string(), "--name", "LegacyRegion2Bridge",
                               "--version", "1.0", "--compress", "zip"},
                              {}, Work / "stderr");
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_EQ(Bad.Stderr.rfind("make_firmware_file: --compress zip: not none, efi, efi-wide or lzma\nusage: ", 0), 0u)
      << Bad.Stderr;
  fs::remove_all(Work);
}

TEST(CompressedSections, RefusesDamagedEncapsulationsSayingWhy) {
  const std::vector<Bytes> Sections = DriverSections();
  std::string Error;
  const Bytes Standard = *CompressedSections(Sections, SectionCompression::Standard, Error);
  const Bytes Stored = *CompressedSections(Sections, SectionCompression::NotCompressed, Error);
  const Bytes Wide = *CompressedSections(Sections, SectionCompression::WideWindow, Error);
  const Bytes Lzma = *CompressedSections(Sections, SectionCompression::Lzma, Error);
  // Works on a copy, and At counts from the section's start, common header included: 4 is the
  // uncompressed length or the GUID, 8 the compression type, 20 the DataOffset.
  const auto Changed = [](Bytes S, size_t At, std::initializer_list<uint8_t> Values) {
    for (const uint8_t V : Values) S[At++] = V;
    return S;
  };
  // Rewrites the 24-bit size in the header to match the cut. Otherwise the section would claim
  // more bytes than it has, and the refusal would not be about the fields or the stream inside.
  const auto Cut = [](Bytes S, size_t Size) {
    S.resize(Size);
    Put24(S.data(), Size);
    return S;
  };
  struct Case {
    const char* Name;
    Bytes Section;
    const char* Reason;
  };
  // The cuts and offsets sit right at the limits: a compression section's header is 9 bytes, so 8
  // lacks the type; 20 bytes end just before DataOffset; 23 is one less than the 24-byte header.
  // Values are little-endian, so FF 7F reads as 0x7FFF.
  const Case Cases[] = {
      {"a compression section without its fields", Cut(Standard, 8), "shorter than its header"},
      {"compression type 2", Changed(Standard, 8, {2}), "of type 2, which no codec here reads"},
      {"a longer stream than its data", Changed(Stored, 4, {0xFF, 0xFF, 0, 0}), "its header says 0xFFFF"},
      {"standard: the length of another stream", Changed(Standard, 4, {1, 0, 0, 0}), "its header says 0x1"},
      {"standard: cut short", Cut(Standard, Standard.size() - 16), "EFI standard: "},
      {"a GUID-defined section without its fields", Cut(Wide, 20), "shorter than its header"},
      {"data offset inside the header", Changed(Wide, 20, {23, 0}), "DataOffset 0x17 is out of range"},
      {"data offset past the end", Changed(Wide, 20, {0xFF, 0x7F}), "DataOffset 0x7FFF is out of range"},
      {"an unknown GUID", Changed(Wide, 4, {0x00}), "an unknown compression or encoding"},
      {"wide: cut short", Cut(Wide, Wide.size() - 16), "EFI wide-window: "},
      {"LZMA: cut short", Cut(Lzma, Lzma.size() - 16), "LZMA: "},
      {"no encapsulation", Section(EFI_SECTION_RAW, Bytes(8, 0)), "is no encapsulation"},
  };
  for (const Case& C : Cases) {
    EXPECT_FALSE(SectionsInside(C.Section, Error)) << C.Name;
    // Error is shared by all the cases, so each refusal has to set its own text to match here.
    EXPECT_NE(Error.find(C.Reason), std::string::npos) << C.Name << ": " << Error;
  }
}

#ifdef COMPRESSED_RESIDENT_DIR
TEST(CompressedSections, TheBootedFlashImagesHoldTheBridgeCompressed) {
  // The resident boots of these images only prove the compressed section if the bridge's file in
  // their DXE volume is the compressed one.
  const EFI_GUID BridgeFile = *GuidFromText(BRIDGE_FILE_GUID);
  for (const Kind& K : Kinds) {
    if (!K.Option) continue;
    const Bytes Image = ReadFileBytes(std::string(COMPRESSED_RESIDENT_DIR) + "/ovmf-with-legacy-region2." + K.Option +
                                      "-compressed.fd");
    std::string Error;
    const auto Dxe = TargetVolumeBytes(Image, "", Error);
    ASSERT_TRUE(Dxe) << K.Option << ": " << Error;
    const auto Volume = ReadFirmwareVolume(*Dxe, Error);
    ASSERT_TRUE(Volume) << K.Option << ": " << Error;
    const ParsedFile* Bridge = nullptr;
    // Bridge points into Volume->Files, so Volume must outlive it. It stays null when no file has
    // the GUID.
    for (const ParsedFile& F : Volume->Files)
      if (EfiGuidEqual(F.Name, BridgeFile)) Bridge = &F;
    ASSERT_NE(Bridge, nullptr) << K.Option;
    ASSERT_EQ(Bridge->Sections.size(), 1u) << K.Option;
    const auto Plain = ReadFirmwareFile(ReadFileBytes(BRIDGE_FIRMWARE_FILE), false, Error);
    ASSERT_TRUE(Plain) << Error;
    std::vector<Bytes> Expected;
    for (const ParsedSection& S : Plain->Sections) Expected.push_back(Section(S.Type, S.Payload));
    const ParsedSection& Outer = Bridge->Sections[0];
    // Offsets nest: the file's counts from the volume's start, the section's from the file's
    // start, so the span is narrowed twice.
    const ByteSpan FileBytes = ByteSpan(*Dxe).subspan(Bridge->Offset, Bridge->Size);
    ExpectHoldsTheSections(Outer, FileBytes.subspan(Outer.Offset, Outer.Size), K, Expected);
  }
}
#endif  // COMPRESSED_RESIDENT_DIR
