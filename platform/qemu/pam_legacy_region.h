// EFI_LEGACY_REGION_PROTOCOL for QEMU's q35 (MCH) and pc (i440FX) machines, on the host
// bridge's PAM registers. Seven registers, PAM0 to PAM6, hold one 4-bit field per segment of
// 0xC0000-0xFFFFF: twelve 16 KiB segments from 0xC0000 (PAM1 low nibble, PAM1 high, PAM2 low,
// ... PAM6 high) and one 64 KiB segment at 0xF0000 (PAM0 high nibble; PAM0's low nibble is
// reserved). In each field bit 0 enables reads from RAM and bit 1 writes to RAM; with a bit
// clear those accesses go to the PCI side.
#pragma once
#include "../../firmware/efi_boot_services.h"
#include "../../firmware/legacy_region_protocol.h"
#include "pci_config.h"

struct PamChipset {
  const char* Name;
  UINT16 DeviceId;  // vendor 0x8086
  UINT8 Pam0;       // configuration offset of PAM0; PAM1 to PAM6 follow it
};
inline constexpr PamChipset PamChipsets[] = {
    {"Q35 MCH", 0x29C0, 0x90},
    {"i440FX", 0x1237, 0x59},
};

inline constexpr UINT32 PamSegments = 13;
inline constexpr UINT8 PamReadEnable = 0x1;
inline constexpr UINT8 PamWriteEnable = 0x2;

struct PamField {
  UINT8 Register;  // 0 to 6: PAM0 to PAM6
  UINT8 Shift;     // 0 for the low nibble, 4 for the high one
};

// The segment (0 to 12) that holds Address, an address within 0xC0000-0xFFFFF.
constexpr UINT32 PamSegmentOf(UINT32 Address) { return Address < 0xF0000 ? (Address - 0xC0000) / 0x4000 : 12; }
constexpr PamField PamFieldOf(UINT32 Segment) {
  return Segment < 12 ? PamField{static_cast<UINT8>(1 + Segment / 2), static_cast<UINT8>(Segment % 2 * 4)}
                      : PamField{0, 4};
}
constexpr UINT32 PamGranularityAt(UINT32 Address) { return Address < 0xF0000 ? 0x4000 : 0x10000; }

// The host bridge's chipset, or null when it is neither.
const PamChipset* DetectPamChipset(const PciConfigAccess& Config);

// Where the operations of PamLegacyRegion find the registers, and the boot services whose task
// priority they raise around each update; set by StartPamLegacyRegion.
extern const PciConfigAccess* PamConfig;
extern const PamChipset* PamChipsetInUse;
extern EFI_BOOT_SERVICES* PamBootServices;
extern const EFI_LEGACY_REGION_PROTOCOL PamLegacyRegion;

// Detects the chipset and installs PamLegacyRegion on a new handle; EFI_UNSUPPORTED, with
// nothing installed, on any other host bridge.
EFI_STATUS StartPamLegacyRegion(const PciConfigAccess* Config, EFI_BOOT_SERVICES* BootServices, EFI_HANDLE* Handle);
