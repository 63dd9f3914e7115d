// The DXE Services table of the UEFI Platform Initialization specification (volume 2), found
// in the system configuration table under its GUID. Only Dispatch and ProcessFirmwareVolume
// are called in this project.
#pragma once
#include "efi_types.h"

// 05AD34BA-6F02-4214-952E-4DA0398E2BB9
inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

using EFI_DISPATCH = EFI_STATUS(EFIAPI*)();
using EFI_PROCESS_FIRMWARE_VOLUME = EFI_STATUS(EFIAPI*)(const void* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain
  void* AddMemorySpace;
  void* AllocateMemorySpace;
  void* FreeMemorySpace;
  void* RemoveMemorySpace;
  void* GetMemorySpaceDescriptor;
  void* SetMemorySpaceAttributes;
  void* GetMemorySpaceMap;
  void* AddIoSpace;
  void* AllocateIoSpace;
  void* FreeIoSpace;
  void* RemoveIoSpace;
  void* GetIoSpaceDescriptor;
  void* GetIoSpaceMap;
  // Dispatcher
  EFI_DISPATCH Dispatch;
  void* Schedule;
  void* Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  void* SetMemorySpaceCapabilities;
};
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AddMemorySpace) == ByArch(24, 24));
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Dispatch) == ByArch(128, 76));
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == ByArch(152, 88));
static_assert(sizeof(EFI_DXE_SERVICES) == ByArch(168, 96));
