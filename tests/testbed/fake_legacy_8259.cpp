#include "fake_legacy_8259.h"

#include "../../firmware/legacy_8259_protocol.h"
#include "../../real_mode/cpu_io.h"
#include "testbed.h"

namespace {

constexpr UINT8 ProtectedMasterBase = 0x50, ProtectedSlaveBase = 0x58;
constinit FakeLegacy8259Calls Calls = {0, 0, true, true, 0xFFFF};
constinit EFI_8259_MODE LastMode = Efi8259ProtectedMode;

void Program(UINT8 MasterBase, UINT8 SlaveBase, UINT16 Mask) {
  const UINT8 Icw[2][4] = {{0x11, MasterBase, 0x04, 0x01}, {0x11, SlaveBase, 0x02, 0x01}};
  const UINT16 Ports[2] = {0x20, 0xA0};
  for (UINT32 Chip = 0; Chip < 2; ++Chip) {
    Out8(Ports[Chip], Icw[Chip][0]);
    for (UINT32 I = 1; I < 4; ++I) Out8(static_cast<UINT16>(Ports[Chip] + 1), Icw[Chip][I]);
  }
  Out8(0x21, static_cast<UINT8>(Mask));
  Out8(0xA1, static_cast<UINT8>(Mask >> 8));
}

EFI_STATUS EFIAPI GetMask(EFI_LEGACY_8259_PROTOCOL*, UINT16* LegacyMask, UINT16* LegacyEdgeLevel,
                          UINT16* ProtectedMask, UINT16* ProtectedEdgeLevel) {
  if (LegacyMask != nullptr) *LegacyMask = 0xFFFF;
  if (LegacyEdgeLevel != nullptr) *LegacyEdgeLevel = 0;
  if (ProtectedMask != nullptr) *ProtectedMask = Calls.ProtectedMask;
  if (ProtectedEdgeLevel != nullptr) *ProtectedEdgeLevel = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_LEGACY_8259_PROTOCOL*, EFI_8259_MODE Mode, UINT16* Mask, UINT16*) {
  const UINT16 Value = Mask != nullptr ? *Mask : 0xFFFF;
  if (Mode == Efi8259LegacyMode) {
    ++Calls.ToLegacy;
    Calls.InOrder &= LastMode == Efi8259ProtectedMode;
    Program(0x08, 0x70, Value);
  } else if (Mode == Efi8259ProtectedMode) {
    ++Calls.ToProtected;
    Calls.InOrder &= LastMode == Efi8259LegacyMode;
    Calls.MasksGivenBack &= Value == Calls.ProtectedMask;
    Program(ProtectedMasterBase, ProtectedSlaveBase, Value);
  } else {
    return EFI_INVALID_PARAMETER;
  }
  LastMode = Mode;
  return EFI_SUCCESS;
}

EFI_LEGACY_8259_PROTOCOL Fake = {nullptr, GetMask, nullptr, SetMode, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool InstallFakeLegacy8259() {
  Calls.ProtectedMask = static_cast<UINT16>(In8(0xA1) << 8 | In8(0x21));
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &EFI_LEGACY_8259_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Fake) ==
         EFI_SUCCESS;
}

const FakeLegacy8259Calls& FakeLegacy8259Record() { return Calls; }
