// The image entry of the QEMU Legacy Region provider.
#include "../../firmware/efi_system_table.h"
#include "pam_legacy_region.h"

namespace {
constinit EFI_HANDLE ProviderHandle = nullptr;
}

extern "C" EFI_STATUS EFIAPI QemuLegacyRegionEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  return StartPamLegacyRegion(&HostBridgePorts, SystemTable->BootServices, &ProviderHandle);
}
