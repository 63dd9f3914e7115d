/*
 * Start-up runs in one line: keep the boot-services table, look up the older legacy region
 * protocol into the shared reference, then publish the newer record.
 */
#include "driver_entry.h"

#include "../region_service/legacy_region2_service.h"

// constinit forces constant initialisation, so both pointers are null before DriverEntry runs,
// with no start-up constructor needed.
constinit EFI_BOOT_SERVICES* CachedBootServices = nullptr;
constinit EFI_HANDLE PublishedHandle = nullptr;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  CachedBootServices = SystemTable->BootServices;

  // The lookup comes first: the record must never be reachable before its reference is set.
  const EFI_STATUS Found = CachedBootServices->LocateProtocol(&EFI_LEGACY_REGION_PROTOCOL_GUID, nullptr,
                                                              reinterpret_cast<void**>(&ConsumedLegacyRegion));
  if (EFI_ERROR(Found)) return Found;
  if (ConsumedLegacyRegion == nullptr) return EFI_NOT_FOUND;

  // The handle is still null, which asks the firmware to create one. The trailing nullptr ends the
  // variadic list of GUID and record pairs.
  return CachedBootServices->InstallMultipleProtocolInterfaces(&PublishedHandle, &EFI_LEGACY_REGION2_PROTOCOL_GUID,
                                                               &ProducedLegacyRegion2, nullptr);
}
