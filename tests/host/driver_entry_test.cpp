// The driver entry against a fake boot-services table.
#include <gtest/gtest.h>

#include "../../driver/driver_entry.h"
#include "../../region_service/legacy_region2_service.h"
#include "../cases/protocol_guid_bytes.h"
#include "../cases/recording_legacy_region.h"
#include "fake_boot_services.h"

namespace {

const EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1A1A1A1A);

class DriverEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CachedBootServices = nullptr;
    ConsumedLegacyRegion = nullptr;
    PublishedHandle = nullptr;
    Firmware.LocateResult = RecordingLegacyRegionRecord();
  }
  EFI_STATUS Enter() { return DriverEntry(ImageHandle, &Firmware.SystemTable); }

  FakeFirmware Firmware;
};

TEST_F(DriverEntryTest, LooksUpThenPublishesOnANewHandle) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);

  EXPECT_EQ(Firmware.Calls, (std::vector<std::string>{"LocateProtocol", "InstallMultipleProtocolInterfaces"}));
  EXPECT_EQ(CachedBootServices, &Firmware.BootServices);

  EXPECT_TRUE(GuidHasBytes(Firmware.LocateGuid, LegacyRegionGuidBytes));
  EXPECT_EQ(Firmware.LocateRegistration, nullptr);
  EXPECT_EQ(Firmware.LocateInterface, reinterpret_cast<void**>(&ConsumedLegacyRegion));
  EXPECT_EQ(ConsumedLegacyRegion, RecordingLegacyRegionRecord());

  EXPECT_EQ(Firmware.ConsumedAtInstall, RecordingLegacyRegionRecord()) << "installed before the lookup";
  EXPECT_EQ(Firmware.InstallHandle, &PublishedHandle);
  EXPECT_EQ(Firmware.HandleAtInstall, nullptr) << "must ask for a new handle";
  ASSERT_EQ(Firmware.Pairs.size(), 1u);
  EXPECT_TRUE(Firmware.ListEnded);
  EXPECT_TRUE(GuidHasBytes(Firmware.Pairs[0].Guid, LegacyRegion2GuidBytes));
  EXPECT_EQ(Firmware.Pairs[0].Interface, &ProducedLegacyRegion2);

  EXPECT_EQ(PublishedHandle, Firmware.NewHandle);
  EXPECT_NE(PublishedHandle, ImageHandle);
}

TEST_F(DriverEntryTest, ReturnsTheInstallationStatusUnchanged) {
  for (EFI_STATUS Answer : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_WARN_UNKNOWN_GLYPH}) {
    Firmware.InstallAnswer = Answer;
    PublishedHandle = nullptr;
    EXPECT_EQ(Enter(), Answer);
  }
}

// A failed lookup fails the entry with the lookup's status and publishes nothing.
TEST_F(DriverEntryTest, FailedLookupInstallsNothing) {
  for (EFI_STATUS Answer : {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
    Firmware.Calls.clear();
    Firmware.LocateAnswer = Answer;
    Firmware.LocateResult = nullptr;
    EXPECT_EQ(Enter(), Answer);
    EXPECT_EQ(Firmware.Calls, std::vector<std::string>{"LocateProtocol"});
  }
}

// A lookup that claims success without giving a record must not lead to a record whose
// operations call through null.
TEST_F(DriverEntryTest, LookupWithoutARecordIsNotFound) {
  Firmware.LocateResult = nullptr;
  EXPECT_EQ(Enter(), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.Calls, std::vector<std::string>{"LocateProtocol"});
}

// Code that the installation itself sets off (a protocol notification) may call the record at
// once; it must find the translating operations ready.
TEST_F(DriverEntryTest, RecordWorksFromInsideTheInstallation) {
  static EFI_STATUS Seen;
  Firmware.DuringInstall = [] {
    ResetRecording(EFI_WARN_BUFFER_TOO_SMALL, 0x4000);
    UINT32 Granularity = 0;
    Seen = ProducedLegacyRegion2.Lock(nullptr, 0xC0000, 0x4000, &Granularity);
  };
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(Seen, EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Recording.Calls, 1u);
  EXPECT_EQ(Recording.Last.This, RecordingLegacyRegionRecord());
}

}  // namespace
