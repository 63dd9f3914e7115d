// The boot disk this application was loaded from: the files a run loads, reads or looks for.
#pragma once
#include "../../firmware/device_path_protocol.h"
#include "../../firmware/efi_types.h"

inline constexpr const CHAR16 DriverFileName[] = u"\\LegacyRegion2Bridge.efi";
inline constexpr const CHAR16 ProviderFileName[] = u"\\QemuLegacyRegion.efi";
// One line: the name of the run to make, then whatever that run is told ("shadow 2").
inline constexpr const CHAR16 RunFileName[] = u"\\testbed-run";

// LoadImage of a file of the boot disk, as a boot manager or shell loads it.
EFI_STATUS LoadFromOwnDisk(EFI_HANDLE* Image, const CHAR16* FileName);
// A whole file of the boot disk, in pages that stay allocated; null if it is not there.
UINT8* ReadOwnFile(const CHAR16* Name, UINTN* Size);
// The first line of a small text file of the boot disk, null-terminated, without its line
// end; false if the file is not there.
bool ReadOwnTextFile(const CHAR16* Name, char* Text, UINTN Capacity);
