// EFI_BOOT_SERVICES (UEFI specification, section 4.4), every member in the specification's
// order. Services somebody in this project calls carry their full type; the rest are plain
// pointers so that the slot offsets stay right without declaring what nobody uses.
#pragma once
#include "efi_types.h"

// IN-only pointer parameters are declared const: the ABI is the same and callers can pass
// read-only GUIDs and records without a cast.
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, void* Registration, void** Interface);
// Handle, then (const EFI_GUID*, void*) pairs, then a null pointer.
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, ...);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  void* RaiseTPL;
  void* RestoreTPL;
  // Memory
  void* AllocatePages;
  void* FreePages;
  void* GetMemoryMap;
  void* AllocatePool;
  void* FreePool;
  // Events and timers
  void* CreateEvent;
  void* SetTimer;
  void* WaitForEvent;
  void* SignalEvent;
  void* CloseEvent;
  void* CheckEvent;
  // Protocol handlers
  void* InstallProtocolInterface;
  void* ReinstallProtocolInterface;
  void* UninstallProtocolInterface;
  void* HandleProtocol;
  void* Reserved;
  void* RegisterProtocolNotify;
  void* LocateHandle;
  void* LocateDevicePath;
  void* InstallConfigurationTable;
  // Images
  void* LoadImage;
  void* StartImage;
  void* Exit;
  void* UnloadImage;
  void* ExitBootServices;
  // Miscellaneous
  void* GetNextMonotonicCount;
  void* Stall;
  void* SetWatchdogTimer;
  // Driver support (EFI 1.1)
  void* ConnectController;
  void* DisconnectController;
  // Open and close protocol (EFI 1.1)
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  // Library (EFI 1.1)
  void* ProtocolsPerHandle;
  void* LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  // CRC (EFI 1.1)
  void* CalculateCrc32;
  // Memory utilities (EFI 1.1)
  void* CopyMem;
  void* SetMem;
  // UEFI 2.0
  void* CreateEventEx;
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
