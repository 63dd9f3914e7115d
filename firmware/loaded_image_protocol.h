// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification, section 9.1).
#pragma once
#include "device_path_protocol.h"
#include "efi_types.h"

// Lays out the record the firmware attaches to a loaded image, telling where it came from, where
// it sits in memory and which memory types it uses. DeviceHandle and FilePath belong together, as
// the path is relative to that device.
struct EFI_SYSTEM_TABLE;

// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

using EFI_MEMORY_TYPE = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_MEMORY_TYPE EfiLoaderCode = 1;
inline constexpr EFI_MEMORY_TYPE EfiLoaderData = 2;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesCode = 3;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // A size in bytes, not characters; LoadOptions is untyped binary data, so this is its only
  // bound.
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Aligned to 8 on IA32 too: ImageBase ends at 36, four bytes of padding follow, and ImageSize
  // starts at 40, which gives 48 for ImageCodeType.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void* Unload;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == ByArch(24, 12));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == ByArch(64, 32));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == ByArch(80, 48));
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == ByArch(84, 52));
// On IA32 Unload ends at 60, and the 8-byte alignment rounds the size up to 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == ByArch(96, 64));
