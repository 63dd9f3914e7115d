// Driver start-up and publication: the image entry and what it keeps.
#pragma once
#include "../firmware/efi_boot_services.h"
#include "../firmware/efi_system_table.h"
#include "../firmware/protocol_guids.h"

// Null at load. The boot-services table every firmware call of the driver goes through.
extern EFI_BOOT_SERVICES* CachedBootServices;
// Null at load; the firmware stores the new handle of the published record here.
extern EFI_HANDLE PublishedHandle;

// The image entry point. Finds the consumed protocol, then publishes the Legacy Region 2
// record on a new handle and returns the installation's status. When the consumed protocol
// cannot be found it returns the lookup's status (EFI_NOT_FOUND for a lookup that succeeded
// without giving a record) and installs nothing, so no caller ever reaches an operation that
// would call through a null reference.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
