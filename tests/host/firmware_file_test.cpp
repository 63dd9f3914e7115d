// The firmware file, volume and dependency-expression writer, and the reader that refuses
// what firmware would refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "../../driver/driver_entry.h"
#include "../cases/protocol_guid_bytes.h"
#include "firmware_file_format.h"

using namespace firmware_file;

namespace {

constexpr EFI_GUID FileName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

// Payloads of odd sizes, so that sections need padding to stay 4-byte aligned.
const Bytes Image(1001, 0x5A);
std::vector<Bytes> DriverSections() {
  return {Section(EFI_SECTION_DXE_DEPEX, DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID)),
          Section(EFI_SECTION_PE32, Image), Section(EFI_SECTION_USER_INTERFACE, Ucs2("Odd")),
          Section(EFI_SECTION_VERSION, VersionPayload(7, "1.0"))};
}

TEST(FirmwareFile, DependencyExpressionPushesTheConsumedProtocol) {
  Bytes Want{EFI_DEP_PUSH};
  Want.insert(Want.end(), std::begin(LegacyRegionGuidBytes), std::end(LegacyRegionGuidBytes));
  Want.push_back(EFI_DEP_END);
  EXPECT_EQ(DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID), Want);
}

TEST(FirmwareFile, HeaderAndFileChecksumsSumToZero) {
  const Bytes File = FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections());
  EFI_FFS_FILE_HEADER Header;
  std::memcpy(&Header, File.data(), sizeof Header);
  EXPECT_EQ(static_cast<uint8_t>(Sum8(File.data(), sizeof Header) - Header.State - Header.FileChecksum), 0);
  EXPECT_EQ(Header.Attributes & FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(static_cast<uint8_t>(Sum8(File.data() + sizeof Header, File.size() - sizeof Header) + Header.FileChecksum), 0);
  EXPECT_EQ(Header.State, 0x07) << "a loose file is written with erase polarity 0";
  EXPECT_EQ(Header.Size[0] | Header.Size[1] << 8 | Header.Size[2] << 16, static_cast<int>(File.size()));

  const Bytes Volume = FirmwareVolume({File}, 0x1000);
  EXPECT_EQ(Sum16(Volume.data(), sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY)), 0);
}

TEST(FirmwareFile, RoundTripsThroughAVolume) {
  const Bytes File = FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections());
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
  for (size_t I = Parsed->Files[1].Offset + Parsed->Files[1].Size; I < Volume.size(); ++I)
    ASSERT_EQ(Volume[I], 0xFF) << "free space must be erased, at " << I;
}

TEST(FirmwareFile, ReaderRefusesABadChecksum) {
  Bytes Volume = FirmwareVolume({FirmwareFile(FileName, EFI_FV_FILETYPE_DRIVER, DriverSections())}, 0x1000);
  std::string Error;
  Bytes BadFileHeader = Volume;
  BadFileHeader[0x48 + 3] ^= 1;  // a byte of the file's name
  EXPECT_FALSE(ReadFirmwareVolume(BadFileHeader, Error));
  EXPECT_NE(Error.find("bad header checksum (header sums to 0xFF, not 0)"), std::string::npos) << Error;

  Bytes BadFileData = Volume;
  BadFileData[0x48 + 24 + 40] ^= 1;
  EXPECT_FALSE(ReadFirmwareVolume(BadFileData, Error));
  EXPECT_NE(Error.find("bad file checksum"), std::string::npos) << Error;

  Bytes BadVolumeHeader = Volume;
  BadVolumeHeader[32] ^= 0x10;  // FvLength
  EXPECT_FALSE(ReadFirmwareVolume(BadVolumeHeader, Error));
  EXPECT_EQ(Error, "volume: bad header checksum");
}

TEST(FirmwareFile, ReaderRefusesAMisalignedSection) {
  // Two sections back to back without padding, the second at file offset 24 + 9.
  Bytes Data = Section(EFI_SECTION_USER_INTERFACE, Bytes(5, 0x41));
  const Bytes Second = Section(EFI_SECTION_VERSION, VersionPayload(1, "1"));
  Data.insert(Data.end(), Second.begin(), Second.end());
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = FileName;
  Header.Type = EFI_FV_FILETYPE_DRIVER;
  Header.Attributes = FFS_ATTRIB_CHECKSUM;
  const uint32_t Size = static_cast<uint32_t>(sizeof Header + Data.size());
  Header.Size[0] = static_cast<uint8_t>(Size);
  Header.Size[1] = static_cast<uint8_t>(Size >> 8);
  Header.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<uint8_t*>(&Header), sizeof Header));
  Header.FileChecksum = static_cast<uint8_t>(-Sum8(Data.data(), Data.size()));
  Header.State = 0x07;
  Bytes File(Size);
  std::memcpy(File.data(), &Header, sizeof Header);
  std::memcpy(File.data() + sizeof Header, Data.data(), Data.size());

  std::string Error;
  EXPECT_FALSE(ReadFirmwareFile(File, false, Error));
  EXPECT_EQ(Error, "firmware file 11223344-5566-7788-99AA-BBCCDDEEFF00: section at file offset 0x21 is not 4-byte aligned");
}

}  // namespace
