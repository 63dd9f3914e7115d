// The firmware file, volume and dependency-expression writer, and the reader that refuses
// what firmware would refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include "../../firmware/protocol_guids.h"
#include "../cases/protocol_guid_bytes.h"
#include "pi_reader.h"
#include "test_files.h"
#include "output_file.h"

using namespace pi_image;
using output_file::WriteOutputFiles;

namespace {

// The misaligned-section test spells this GUID out in its expected message, so the two must change
// together.
constexpr EFI_GUID FileName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

// Payloads of odd sizes, so that sections need padding to stay 4-byte aligned.
const Bytes Image(1001, 0x5A);
// The dependency section is 4 + 18 = 22 bytes and needs 2 bytes of padding; the PE32 section is 4
// + 1001 = 1005 bytes and needs 3.
std::vector<Bytes> DriverSections() {
  return {Section(EFI_SECTION_DXE_DEPEX, DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID)),
          Section(EFI_SECTION_PE32, Image), Section(EFI_SECTION_USER_INTERFACE, Ucs2("Odd")),
          Section(EFI_SECTION_VERSION, VersionPayload(7, "1.0"))};
}

TEST(FirmwareFile, DependencyExpressionPushesTheConsumedProtocol) {
  // The wanted GUID bytes come from a separate byte table, not from the EFI_GUID structure, so a
  // wrong byte order in the writer cannot agree with itself here.
  Bytes Want{EFI_DEP_PUSH};
  Want.insert(Want.end(), std::begin(LegacyRegionGuidBytes), std::end(LegacyRegionGuidBytes));
  Want.push_back(EFI_DEP_END);
  EXPECT_EQ(DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID), Want);
}

TEST(FirmwareFile, HeaderAndFileChecksumsSumToZero) {
  const Bytes File = FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections());
  EFI_FFS_FILE_HEADER Header;
  std::memcpy(&Header, File.data(), sizeof Header);
  // The header checksum is made with State and FileChecksum counted as zero, so both are taken out
  // of the sum first. The cast brings the result back to modulo 256, since the subtraction is done
  // in int.
  EXPECT_EQ(static_cast<uint8_t>(Sum8(File.data(), sizeof Header) - Header.State - Header.FileChecksum), 0);
  EXPECT_EQ(Header.Attributes & FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_CHECKSUM);
  // The file checksum covers only what follows the header, and is itself stored in the header, so
  // it is added by hand.
  EXPECT_EQ(static_cast<uint8_t>(Sum8(File.data() + sizeof Header, File.size() - sizeof Header) + Header.FileChecksum), 0);
  EXPECT_EQ(Header.State, 0x07) << "a loose file is written with erase polarity 0";
  // Size is a 24-bit little-endian number that counts the header too.
  EXPECT_EQ(Header.Size[0] | Header.Size[1] << 8 | Header.Size[2] << 16, static_cast<int>(File.size()));

  const Bytes Volume = FirmwareVolume({File}, 0x1000);
  // The header structure already holds one block-map entry; the extra entry is the zero
  // terminator, which the header's length and its 16-bit checksum include.
  EXPECT_EQ(Sum16(Volume.data(), sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY)), 0);
}

// The checksum's sum runs a word at a time: every length around its steps, and the bytes that
// fill its lanes fastest.
TEST(FirmwareFile, ChecksumSumIsTheSumOfEveryByte) {
  uint32_t X = 0x9E3779B9;
  for (const size_t Size : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2047, 2048, 4095, 5000, 1 << 20})
    for (const bool AllOnes : {false, true}) {
      Bytes Data(Size);
      uint32_t Expected = 0;
      for (uint8_t& B : Data) {
        X = X * 1664525 + 1013904223;
        B = AllOnes ? 0xFF : static_cast<uint8_t>(X >> 24);
        Expected += B;
      }
      EXPECT_EQ(Sum8(Data.data(), Data.size()), static_cast<uint8_t>(Expected)) << Size << (AllOnes ? " 0xFF" : "");
    }
}

TEST(FirmwareFile, RoundTripsThroughAVolume) {
  const Bytes File = FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections());
  // The same file goes in twice, so the second copy shows that placement after another file works,
  // and that the reader itself accepts a repeated name.
  const Bytes Volume = FirmwareVolume({File, File}, 0x1000);
  std::string Error;
  const auto Parsed = ReadFirmwareVolume(Volume, Error);
  ASSERT_TRUE(Parsed) << Error;
  EXPECT_EQ(Parsed->Length, Volume.size());
  EXPECT_EQ(Volume.size() % 0x1000, 0u);
  EXPECT_EQ(Parsed->Attributes & (EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_MEMORY_MAPPED),
            EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_MEMORY_MAPPED);
  ASSERT_EQ(Parsed->Files.size(), 2u);
  for (const ParsedFile& F : Parsed->Files) {
    EXPECT_EQ(F.Offset % 8, 0u);
    // State is the last byte of the 24-byte file header, at offset 23. The loose file's 0x07
    // becomes 0xF8 when every bit is inverted.
    EXPECT_EQ(Volume[F.Offset + 23], 0xF8) << "state stored inverted under erase polarity 1";
    EXPECT_TRUE(EfiGuidEqual(F.Name, FileName));
    EXPECT_EQ(F.Type, EFI_FV_FILETYPE_DRIVER);
    ASSERT_EQ(F.Sections.size(), 4u);
    for (const ParsedSection& S : F.Sections) EXPECT_EQ(S.Offset % 4, 0u) << "section type " << int(S.Type);
    EXPECT_EQ(F.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
    EXPECT_EQ(F.Sections[0].Payload, DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID));
    EXPECT_EQ(F.Sections[1].Type, EFI_SECTION_PE32);
    EXPECT_EQ(F.Sections[1].Payload, Image);
    EXPECT_EQ(F.Sections[2].Payload, Ucs2("Odd"));
    EXPECT_EQ(F.Sections[3].Payload, VersionPayload(7, "1.0"));
  }
  // Starts at the unrounded end of the last file, so the gap up to the next 8-byte boundary must
  // be erased as well.
  for (size_t I = Parsed->Files[1].Offset + Parsed->Files[1].Size; I < Volume.size(); ++I)
    ASSERT_EQ(Volume[I], 0xFF) << "free space must be erased, at " << I;
}

// A file whose data must be 16-byte aligned, after files of every size a 4-byte section allows:
// the pad files ahead of it take every size the placement gives, a bare 24-byte header among
// them, and each is stored for the volume's polarity like any other file.
TEST(FirmwareFile, PadFilesAreStoredForTheVolumesPolarity) {
  const uint8_t Align16 = 1 << 3;  // FFS_ATTRIB_DATA_ALIGNMENT index 1: 16 bytes
  for (const uint32_t Attributes : {VolumeAttributes, VolumeAttributes & ~EFI_FVB2_ERASE_POLARITY}) {
    const bool ErasePolarity = Attributes & EFI_FVB2_ERASE_POLARITY;
    // Starts afresh for each polarity, so both have to produce a pad file that is only a header.
    bool SawHeaderOnlyPad = false;
    // With the first file at 0x48, payload 8 makes it 24 + 4 + 8 = 36 bytes, ending at 108 and
    // rounded up to 112. The second file's data would then start at 136, which is not a multiple
    // of 16; a 24-byte pad file moves it to 160.
    for (size_t Payload = 0; Payload < 16; Payload += 4) {
      SCOPED_TRACE("polarity " + std::to_string(ErasePolarity) + ", first payload " + std::to_string(Payload));
      const Bytes First = FirmwareFile(FileName, EFI_FV_FILETYPE_FREEFORM, {Section(EFI_SECTION_RAW, Bytes(Payload, 1))});
      const EFI_GUID SecondName = {0x55667788, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
      const Bytes Second =
          FirmwareFile(SecondName, EFI_FV_FILETYPE_FREEFORM, {Section(EFI_SECTION_RAW, Bytes(9, 2))}, Align16);
      VolumeLayout Layout;
      Layout.Attributes = Attributes;
      const Bytes Volume = FirmwareVolume({First, Second}, Layout);
      std::string Error;
      const auto Parsed = ReadFirmwareVolume(Volume, Error);
      ASSERT_TRUE(Parsed) << Error;
      for (const ParsedFile& F : Parsed->Files) {
        EXPECT_EQ(Volume[F.Offset + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)], StoredState(ErasePolarity));
        SawHeaderOnlyPad |= F.Type == EFI_FV_FILETYPE_FFS_PAD && F.Size == sizeof(EFI_FFS_FILE_HEADER);
      }
      // The aligned file must be the last one listed, or the next check would measure a pad file
      // instead.
      ASSERT_EQ(Parsed->Files.back().Type, EFI_FV_FILETYPE_FREEFORM);
      EXPECT_EQ((Parsed->Files.back().Offset + sizeof(EFI_FFS_FILE_HEADER)) % 16, 0u);
    }
    EXPECT_TRUE(SawHeaderOnlyPad) << "no placement needed a pad file of a bare header";
  }
}

TEST(FirmwareFile, ReaderRefusesABadChecksum) {
  // Each case below damages its own copy of this good volume by a single bit, so just one checksum
  // is wrong at a time.
  Bytes Volume = FirmwareVolume({FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections())}, 0x1000);
  std::string Error;
  Bytes BadFileHeader = Volume;
  // The first file starts at 0x48, after the 56 fixed header bytes and two 8-byte block-map
  // entries. Byte 3 of the name is 0x11 and becomes 0x10, so the header's sum drops from 0 to the
  // 0xFF in the message.
  BadFileHeader[0x48 + 3] ^= 1;  // a byte of the file's name
  EXPECT_FALSE(ReadFirmwareVolume(BadFileHeader, Error));
  EXPECT_NE(Error.find("bad header checksum (header sums to 0xFF, not 0)"), std::string::npos) << Error;

  Bytes BadFileData = Volume;
  // Byte 40 after the file header lies in the PE32 payload, which starts at 24 + 4 = 28. The file
  // header stays intact, so the reader gets as far as the data checksum.
  BadFileData[0x48 + 24 + 40] ^= 1;
  EXPECT_FALSE(ReadFirmwareVolume(BadFileData, Error));
  EXPECT_NE(Error.find("bad file checksum"), std::string::npos) << Error;

  Bytes BadVolumeHeader = Volume;
  // The length itself is now wrong too, but the message must be about the checksum: the header has
  // to be verified before its length is believed.
  BadVolumeHeader[32] ^= 0x10;  // FvLength
  EXPECT_FALSE(ReadFirmwareVolume(BadVolumeHeader, Error));
  EXPECT_EQ(Error, "volume: bad header checksum");
}

TEST(FirmwareFile, ReaderRefusesAMisalignedSection) {
  // Two sections back to back without padding, the second at file offset 24 + 9.
  Bytes Data = Section(EFI_SECTION_USER_INTERFACE, Bytes(5, 0x41));
  const Bytes Second = Section(EFI_SECTION_VERSION, VersionPayload(1, "1"));
  Data.insert(Data.end(), Second.begin(), Second.end());
  // Built by hand because FirmwareFile would insert the missing padding. Everything but the
  // alignment has to be right, or the reader would refuse the file for another reason.
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = FileName;
  Header.Type = EFI_FV_FILETYPE_DRIVER;
  Header.Attributes = FFS_ATTRIB_CHECKSUM;
  const uint32_t Size = static_cast<uint32_t>(sizeof Header + Data.size());
  // Size[2] stays zero, as the file is far shorter than 64 KiB.
  Header.Size[0] = static_cast<uint8_t>(Size);
  Header.Size[1] = static_cast<uint8_t>(Size >> 8);
  // Must be computed while both checksum fields and State are still zero; filling in either of the
  // other two first would change the sum.
  Header.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<uint8_t*>(&Header), sizeof Header));
  Header.FileChecksum = static_cast<uint8_t>(-Sum8(Data.data(), Data.size()));
  Header.State = 0x07;
  Bytes File(Size);
  std::memcpy(File.data(), &Header, sizeof Header);
  std::memcpy(File.data() + sizeof Header, Data.data(), Data.size());

  std::string Error;
  // The false stands for erase polarity 0, which matches the State of 0x07 stored without
  // inversion.
  EXPECT_FALSE(ReadFirmwareFile(File, false, Error));
  EXPECT_EQ(Error, "firmware file 11223344-5566-7788-99AA-BBCCDDEEFF00: section at file offset 0x21 is not 4-byte aligned");
}


// Dependency expressions: built from opcodes and GUIDs, each case the bytes and either the
// opcodes the reader returns or the start of its refusal.
Bytes Depex(std::initializer_list<std::variant<uint8_t, EFI_GUID>> Parts) {
  Bytes Out;
  for (const auto& Part : Parts) {
    if (const auto* Op = std::get_if<uint8_t>(&Part)) {
      Out.push_back(*Op);
    } else {
      // Copies the GUID as it lies in memory, which on a little-endian host is the byte order the
      // expression stores.
      const auto* Guid = reinterpret_cast<const uint8_t*>(&std::get<EFI_GUID>(Part));
      Out.insert(Out.end(), Guid, Guid + sizeof(EFI_GUID));
    }
  }
  return Out;
}

// An empty Refusal means that the expression must be read and give Opcodes; otherwise the reader
// must fail with exactly this text.
struct DepexCase {
  const char* What;
  Bytes Expression;
  std::vector<uint8_t> Opcodes;  // when read
  std::string Refusal;           // when refused
};

TEST(DependencyExpression, ReaderKeepsTheStackDisciplineAndThePlaceOfEachOpcode) {
  const EFI_GUID G = EFI_LEGACY_REGION_PROTOCOL_GUID;
  const Bytes Ours = DependencyOnProtocol(G);
  // The PUSH opcode and only 9 of the 16 GUID bytes.
  const Bytes CutGuid(Ours.begin(), Ours.begin() + 10);
  // PUSH, TRUE and FALSE add a value, AND and OR turn two into one, NOT needs one, and END must
  // find exactly one. The long accepted case runs through depths 1, 2, 1, 1, 2, 1. A refusal gives
  // the offset of the offending opcode, or for a missing END the offset just past the last byte:
  // TRUE AND END fails at 0x1, where AND finds one value.
  const std::vector<DepexCase> Cases = {
      {"PUSH END, as we write it", Ours, {EFI_DEP_PUSH, EFI_DEP_END}, ""},
      {"TRUE END", Depex({EFI_DEP_TRUE, EFI_DEP_END}), {EFI_DEP_TRUE, EFI_DEP_END}, ""},
      {"PUSH PUSH AND NOT FALSE OR END",
       Depex({EFI_DEP_PUSH, G, EFI_DEP_PUSH, FileName, EFI_DEP_AND, EFI_DEP_NOT, EFI_DEP_FALSE, EFI_DEP_OR, EFI_DEP_END}),
       {EFI_DEP_PUSH, EFI_DEP_PUSH, EFI_DEP_AND, EFI_DEP_NOT, EFI_DEP_FALSE, EFI_DEP_OR, EFI_DEP_END}, ""},
      {"SOR first", Depex({EFI_DEP_SOR, EFI_DEP_PUSH, G, EFI_DEP_END}), {EFI_DEP_SOR, EFI_DEP_PUSH, EFI_DEP_END}, ""},
      {"BEFORE GUID END", Depex({EFI_DEP_BEFORE, G, EFI_DEP_END}), {EFI_DEP_BEFORE, EFI_DEP_END}, ""},
      {"AFTER GUID END", Depex({EFI_DEP_AFTER, G, EFI_DEP_END}), {EFI_DEP_AFTER, EFI_DEP_END}, ""},
      {"empty", {}, {}, "empty dependency expression"},
      {"no END", Depex({EFI_DEP_TRUE}), {}, "dependency expression offset 0x1: no END"},
      {"END alone", Depex({EFI_DEP_END}), {}, "dependency expression offset 0x0: END leaves 0 values, not 1"},
      {"two values at END", Depex({EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}), {},
       "dependency expression offset 0x2: END leaves 2 values, not 1"},
      {"bytes after END", Depex({EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_END}), {},
       "dependency expression offset 0x1: END before the last byte"},
      {"AND of one value", Depex({EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}), {},
       "dependency expression offset 0x1: AND without two operands"},
      {"OR of nothing", Depex({EFI_DEP_OR, EFI_DEP_END}), {}, "dependency expression offset 0x0: OR without two operands"},
      {"NOT of nothing", Depex({EFI_DEP_NOT, EFI_DEP_TRUE, EFI_DEP_END}), {},
       "dependency expression offset 0x0: NOT without an operand"},
      {"GUID cut short", CutGuid, {}, "dependency expression offset 0x0: GUID runs past the end"},
      {"unknown opcode", Depex({EFI_DEP_TRUE, uint8_t{0x0A}, EFI_DEP_END}), {}, "dependency expression offset 0x1: unknown opcode 0xA"},
      {"SOR after the start", Depex({EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}), {},
       "dependency expression offset 0x1: SOR other than as the first opcode"},
      {"BEFORE after the start", Depex({EFI_DEP_TRUE, EFI_DEP_BEFORE, G, EFI_DEP_END}), {},
       "dependency expression offset 0x1: BEFORE or AFTER other than as the first opcode"},
      {"AFTER with more than END", Depex({EFI_DEP_AFTER, G, EFI_DEP_TRUE, EFI_DEP_END}), {},
       "dependency expression offset 0x0: BEFORE or AFTER not followed by END alone"},
      {"BEFORE without END", Depex({EFI_DEP_BEFORE, G}), {},
       "dependency expression offset 0x0: BEFORE or AFTER not followed by END alone"},
      {"SOR with nothing after it", Depex({EFI_DEP_SOR, EFI_DEP_END}), {},
       "dependency expression offset 0x1: END leaves 0 values, not 1"},
  };
  for (const DepexCase& C : Cases) {
    std::string Error;
    const auto Read = ReadDependencyExpression(C.Expression, Error);
    if (C.Refusal.empty()) {
      ASSERT_TRUE(Read) << C.What << ": " << Error;
      std::vector<uint8_t> Opcodes;
      for (const DepexInstruction& I : *Read) Opcodes.push_back(I.Opcode);
      EXPECT_EQ(Opcodes, C.Opcodes) << C.What;
      // Opcodes alone would not show a wrong offset. END is one byte and comes last, so in our
      // 18-byte expression it must be at offset 17.
      EXPECT_EQ(Read->back().Offset + 1, C.Expression.size()) << C.What;
    } else {
      EXPECT_FALSE(Read) << C.What;
      EXPECT_EQ(Error, C.Refusal) << C.What;
    }
  }
  std::string Error;
  // The table compares opcodes only, so the GUID that PUSH carries is checked here.
  const auto Push = ReadDependencyExpression(Ours, Error);
  ASSERT_TRUE(Push);
  ASSERT_TRUE((*Push)[0].Guid);
  EXPECT_TRUE(EfiGuidEqual(*(*Push)[0].Guid, G));
}

#ifdef BRIDGE_IMAGE
// The expressions the build packages beside both drivers' images, as written.
TEST(DependencyExpression, BuiltExpressionsRead) {
  // Both expressions are looked for in the folder of the built image, so the build has to put them
  // there.
  const std::string Dir = std::filesystem::path(BRIDGE_IMAGE).parent_path().string();
  for (const std::string Name : {"LegacyRegion2Bridge.depex", "QemuLegacyRegion.depex"}) {
    ASSERT_TRUE(std::filesystem::exists(Dir + "/" + Name)) << Name;
    const Bytes Expression = ReadFileBytes(Dir + "/" + Name);
    std::string Error;
    // Checks only that each expression is well formed, not which protocols it names.
    EXPECT_TRUE(ReadDependencyExpression(Expression, Error)) << Name << ": " << Error;
  }
}
#endif  // BRIDGE_IMAGE

// The tools' outputs: all renamed into place together, or none, and never a temporary file left.
TEST(OutputFiles, WritesAllOrNoneAndLeavesNoTemporaryFile) {
  namespace fs = std::filesystem;
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char Template[] = "/tmp/output-files-test-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  // Lists whatever the folder holds, so a leftover temporary file shows up under any name. Sorted
  // because directory iteration has no fixed order.
  const auto Listing = [&] {
    std::vector<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(Dir)) Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  };
  // Old and New differ in length as well as content, so a partly overwritten file cannot pass for
  // either.
  const Bytes Old(100, 0x11), New(5000, 0x22), Other{1, 2, 3};
  std::string FailedPath, Error;
  ASSERT_TRUE(WriteOutputFiles({{(Dir / "a").string(), Old}, {(Dir / "b").string(), Other}}, FailedPath, Error)) << Error;
  EXPECT_EQ(ReadFileBytes(Dir / "a"), Old);
  EXPECT_EQ(ReadFileBytes(Dir / "b"), Other);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b"}));
  // The process mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t Mask = umask(0);
  umask(Mask);
  struct stat Info;
  ASSERT_EQ(stat((Dir / "a").c_str(), &Info), 0);
  // With a mask of 022 this is 0644, while mkstemp creates its files as 0600.
  EXPECT_EQ(Info.st_mode & 0777, 0666 & ~Mask) << "the mode a new file gets, not mkstemp's private one";

  // The second output cannot be made: the first keeps its old content.
  const std::string Missing = (Dir / "missing" / "c").string();
  // The good target comes first on purpose: a writer that renamed each file as soon as it was
  // written would already have put New into a.
  EXPECT_FALSE(WriteOutputFiles({{(Dir / "a").string(), New}, {Missing, Other}}, FailedPath, Error));
  EXPECT_EQ(FailedPath, Missing);
  EXPECT_NE(Error.find("No such file or directory"), std::string::npos) << Error;
  EXPECT_EQ(ReadFileBytes(Dir / "a"), Old);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b"}));

  // A target that cannot be replaced (a folder): the rename fails, and no temporary file stays.
  fs::create_directory(Dir / "folder");
  // A regular file cannot be renamed over a folder, so this failure comes at the last step, when
  // the temporary file already exists. The path reported must be the target, not the temporary
  // name.
  EXPECT_FALSE(WriteOutputFiles({{(Dir / "folder").string(), New}}, FailedPath, Error));
  EXPECT_EQ(FailedPath, (Dir / "folder").string());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b", "folder"}));

  // After both failures an existing file can still be replaced, so the refusals above were due to
  // their targets.
  ASSERT_TRUE(WriteOutputFiles({{(Dir / "a").string(), New}}, FailedPath, Error)) << Error;
  EXPECT_EQ(ReadFileBytes(Dir / "a"), New);
  fs::remove_all(Dir);
}

}  // namespace
