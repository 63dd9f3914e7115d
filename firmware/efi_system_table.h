// EFI_SYSTEM_TABLE (UEFI specification, section 4.3). Members this project never reads are
// plain pointers; the layout is the specification's in full.
#pragma once
#include "efi_types.h"

struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
// This is the stride of the array: a 16-byte GUID plus one pointer, so 24 or 20.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == ByArch(24, 20));

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  void* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Counts the elements of ConfigurationTable, which has no end marker. To find a table, compare
  // VendorGuid within this count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == ByArch(32, 28));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == ByArch(64, 44));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == ByArch(88, 56));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == ByArch(96, 60));
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == ByArch(112, 68));
static_assert(sizeof(EFI_SYSTEM_TABLE) == ByArch(120, 72));
