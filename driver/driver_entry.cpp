#include "driver_entry.h"

#include "../region_service/legacy_region2_service.h"

// 70101EAF-0085-440C-B356-8EE36FEF24F0
constinit const EFI_GUID EFI_LEGACY_REGION2_PROTOCOL_GUID = {
    0x70101EAF, 0x0085, 0x440C, {0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0}};
// 0FC9013A-0568-4BA9-9B7E-C9C390A6609B
constinit const EFI_GUID EFI_LEGACY_REGION_PROTOCOL_GUID = {
    0x0FC9013A, 0x0568, 0x4BA9, {0x9B, 0x7E, 0xC9, 0xC3, 0x90, 0xA6, 0x60, 0x9B}};

constinit EFI_BOOT_SERVICES* CachedBootServices = nullptr;
constinit EFI_HANDLE PublishedHandle = nullptr;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  CachedBootServices = SystemTable->BootServices;

  // The lookup comes first: the record must never be reachable before its reference is set.
  const EFI_STATUS Found = CachedBootServices->LocateProtocol(&EFI_LEGACY_REGION_PROTOCOL_GUID, nullptr,
                                                              reinterpret_cast<void**>(&ConsumedLegacyRegion));
  if (EFI_ERROR(Found)) return Found;
  if (ConsumedLegacyRegion == nullptr) return EFI_NOT_FOUND;

  return CachedBootServices->InstallMultipleProtocolInterfaces(&PublishedHandle, &EFI_LEGACY_REGION2_PROTOCOL_GUID,
                                                               &ProducedLegacyRegion2, nullptr);
}
