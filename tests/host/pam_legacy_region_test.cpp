// The QEMU provider's PAM arithmetic against a fake host-bridge configuration space.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../../firmware/efi_boot_services.h"
#include "../../platform/qemu/pam_legacy_region.h"

namespace {

std::array<UINT8, 256> Space;
std::vector<UINT8> Written;  // offsets, in order

// The task priority as firmware keeps it, and one event notification at TPL_CALLBACK that the
// timer makes due at the next configuration read: it runs at once when the priority is below
// its own, as an interrupt would run it, or when RestoreTPL lowers the priority far enough.
EFI_TPL CurrentTpl = 4;  // TPL_APPLICATION
void (*DueNotification)() = nullptr;
void RunDueNotification() {
  if (DueNotification == nullptr || CurrentTpl >= TPL_CALLBACK) return;
  void (*Notify)() = DueNotification;
  DueNotification = nullptr;
  const EFI_TPL Interrupted = CurrentTpl;
  CurrentTpl = TPL_CALLBACK;
  Notify();
  CurrentTpl = Interrupted;
}
EFI_TPL EFIAPI FakeRaiseTpl(EFI_TPL New) {
  const EFI_TPL Old = CurrentTpl;
  CurrentTpl = New;
  return Old;
}
void EFIAPI FakeRestoreTpl(EFI_TPL Old) {
  CurrentTpl = Old;
  RunDueNotification();
}
EFI_BOOT_SERVICES FakeBootServices = [] {
  EFI_BOOT_SERVICES Table{};
  Table.RaiseTPL = FakeRaiseTpl;
  Table.RestoreTPL = FakeRestoreTpl;
  return Table;
}();

UINT32 FakeRead32(UINT8 Offset) {
  return Space[Offset] | Space[Offset + 1] << 8 | Space[Offset + 2] << 16 | static_cast<UINT32>(Space[Offset + 3]) << 24;
}
UINT8 FakeRead8(UINT8 Offset) {
  const UINT8 Value = Space[Offset];
  RunDueNotification();
  return Value;
}
void FakeWrite8(UINT8 Offset, UINT8 Value) {
  Space[Offset] = Value;
  Written.push_back(Offset);
}
const PciConfigAccess FakeConfig = {FakeRead32, FakeRead8, FakeWrite8};

void SetHostBridge(UINT16 Device) {
  Space.fill(0);
  Space[0] = 0x86;
  Space[1] = 0x80;
  Space[2] = static_cast<UINT8>(Device);
  Space[3] = static_cast<UINT8>(Device >> 8);
}

// Starts the provider on a fake bridge whose PAM registers all hold Fill (reserved bits
// included), so that any bit written outside the intended field shows.
EFI_LEGACY_REGION_PROTOCOL* Start(const PamChipset& Chipset, UINT8 Fill) {
  SetHostBridge(Chipset.DeviceId);
  for (int I = 0; I < 7; ++I) Space[Chipset.Pam0 + I] = Fill;
  PamConfig = &FakeConfig;
  PamChipsetInUse = &Chipset;
  PamBootServices = &FakeBootServices;
  CurrentTpl = 4;
  DueNotification = nullptr;
  Written.clear();
  return const_cast<EFI_LEGACY_REGION_PROTOCOL*>(&PamLegacyRegion);
}

TEST(PamLegacyRegion, SegmentsMapToTheirRegisterAndNibble) {
  const struct {
    UINT32 Address;
    UINT8 Register;
    UINT8 Shift;
    UINT32 Granularity;
  } Rows[] = {
      {0xC0000, 1, 0, 0x4000}, {0xC3FFF, 1, 0, 0x4000}, {0xC4000, 1, 4, 0x4000}, {0xC8000, 2, 0, 0x4000},
      {0xDC000, 4, 4, 0x4000}, {0xE0000, 5, 0, 0x4000}, {0xEC000, 6, 4, 0x4000}, {0xEFFFF, 6, 4, 0x4000},
      {0xF0000, 0, 4, 0x10000}, {0xFFFFF, 0, 4, 0x10000},
  };
  for (const auto& Row : Rows) {
    const PamField Field = PamFieldOf(PamSegmentOf(Row.Address));
    EXPECT_EQ(Field.Register, Row.Register) << std::hex << Row.Address;
    EXPECT_EQ(Field.Shift, Row.Shift) << std::hex << Row.Address;
    EXPECT_EQ(PamGranularityAt(Row.Address), Row.Granularity) << std::hex << Row.Address;
  }
}

TEST(PamLegacyRegion, DetectsOnlyTheTwoHostBridges) {
  SetHostBridge(0x29C0);
  ASSERT_NE(DetectPamChipset(FakeConfig), nullptr);
  EXPECT_EQ(DetectPamChipset(FakeConfig)->Pam0, 0x90);
  SetHostBridge(0x1237);
  ASSERT_NE(DetectPamChipset(FakeConfig), nullptr);
  EXPECT_EQ(DetectPamChipset(FakeConfig)->Pam0, 0x59);
  SetHostBridge(0x1234);
  EXPECT_EQ(DetectPamChipset(FakeConfig), nullptr);
  SetHostBridge(0x29C0);
  Space[0] = 0x22;  // another vendor with the same device ID
  EXPECT_EQ(DetectPamChipset(FakeConfig), nullptr);

  // Elsewhere the provider installs nothing: the boot services are never reached.
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(StartPamLegacyRegion(&FakeConfig, nullptr, &Handle), EFI_UNSUPPORTED);
}

// Each operation changes exactly the bits it owns in the fields its range covers, on both
// chipsets, starting from registers with every bit set and with every bit clear.
TEST(PamLegacyRegion, OperationsTouchOnlyTheirBitsOfTheCoveredFields) {
  for (const PamChipset& Chipset : PamChipsets) {
    for (const UINT8 Fill : {UINT8{0x00}, UINT8{0xFF}}) {
      const struct {
        const char* Name;
        UINT32 Start, Length;
        UINT8 Bit;
        bool Set;
      } Ops[] = {
          {"Decode on", 0xC8000, 0x4000, PamReadEnable, true},
          {"Decode off", 0xC8000, 0x4000, PamReadEnable, false},
          {"UnLock", 0xC8000, 0x4000, PamWriteEnable, true},
          {"Lock", 0xC8000, 0x4000, PamWriteEnable, false},
          {"UnLock across segments", 0xC2000, 0x4000, PamWriteEnable, true},
          {"Decode on, F segment", 0xF8000, 0x10, PamReadEnable, true},
          {"Lock, whole region", 0xC0000, 0x40000, PamWriteEnable, false},
      };
      for (const auto& Op : Ops) {
        EFI_LEGACY_REGION_PROTOCOL* P = Start(Chipset, Fill);
        BOOLEAN On = Op.Set;
        UINT32 Granularity = 0;
        EFI_STATUS Status;
        if (Op.Bit == PamReadEnable) Status = P->Decode(P, Op.Start, Op.Length, &On);
        else if (Op.Set) Status = P->UnLock(P, Op.Start, Op.Length, &Granularity);
        else Status = P->Lock(P, Op.Start, Op.Length, &Granularity);
        ASSERT_EQ(Status, EFI_SUCCESS) << Op.Name;

        std::array<UINT8, 7> Want;
        Want.fill(Fill);
        for (UINT32 S = PamSegmentOf(Op.Start); S <= PamSegmentOf(Op.Start + Op.Length - 1); ++S) {
          const PamField F = PamFieldOf(S);
          const UINT8 Mask = static_cast<UINT8>(Op.Bit << F.Shift);
          Want[F.Register] = static_cast<UINT8>(Op.Set ? Want[F.Register] | Mask : Want[F.Register] & ~Mask);
        }
        for (int I = 0; I < 7; ++I)
          EXPECT_EQ(Space[Chipset.Pam0 + I], Want[I])
              << Chipset.Name << ", " << Op.Name << ", fill " << int(Fill) << ": PAM" << I;
        if (Op.Bit == PamWriteEnable) {
          EXPECT_EQ(Granularity, PamGranularityAt(Op.Start + Op.Length - 1)) << Op.Name;
        }
      }
    }
  }
}

// A Lock from an event notification that comes due while another call updates the register the
// two segments share: the nested call waits for the update to finish, and both take effect.
TEST(PamLegacyRegion, NotificationDuringAnUpdateLosesNeitherCall) {
  for (const PamChipset& Chipset : PamChipsets) {
    EFI_LEGACY_REGION_PROTOCOL* P = Start(Chipset, 0x33);  // every segment readable and writable
    DueNotification = [] {
      UINT32 Granularity = 0;
      const auto* Region = &PamLegacyRegion;
      EXPECT_EQ(Region->Lock(const_cast<EFI_LEGACY_REGION_PROTOCOL*>(Region), 0xC4000, 0x4000, &Granularity),
                EFI_SUCCESS);
    };
    UINT32 Granularity = 0;
    ASSERT_EQ(P->Lock(P, 0xC0000, 0x4000, &Granularity), EFI_SUCCESS);
    EXPECT_EQ(DueNotification, nullptr) << "the notification never ran";
    EXPECT_EQ(Space[Chipset.Pam0 + 1], 0x11) << Chipset.Name << ": both segments of PAM1 locked";
    EXPECT_EQ(CurrentTpl, 4u) << "the caller's task priority is restored";
  }
}

TEST(PamLegacyRegion, RefusesWhatItCannotDo) {
  EFI_LEGACY_REGION_PROTOCOL* P = Start(PamChipsets[0], 0x00);
  BOOLEAN On = TRUE;
  UINT32 Granularity = 0x77;
  EXPECT_EQ(P->Decode(P, 0xBFFFF, 2, &On), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Lock(P, 0xFFFFF, 2, &Granularity), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->UnLock(P, 0xC0000, 0xFFFFFFFF, &Granularity), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decode(P, 0xC0000, 0x4000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->BootLock(P, 0xC0000, 0x4000, &Granularity), EFI_UNSUPPORTED);
  EXPECT_EQ(Granularity, 0x77u);
  EXPECT_TRUE(Written.empty());
  // A Length of 0 touches no field; Granularity is optional.
  EXPECT_EQ(P->UnLock(P, 0xC0000, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Written.empty());
}

}  // namespace
