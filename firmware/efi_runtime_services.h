// EFI_RUNTIME_SERVICES (UEFI specification, section 4.5), every member in order; only
// GetVariable and ResetSystem are called in this project.
#pragma once
#include "efi_types.h"

using EFI_RESET_TYPE = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_RESET_TYPE EfiResetCold = 0;
inline constexpr EFI_RESET_TYPE EfiResetShutdown = 2;

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: the vendor GUID of the specification's own variables
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                              UINT32* Attributes, UINTN* DataSize, void* Data);
using EFI_RESET_SYSTEM = void(EFIAPI*)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                        void* ResetData);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* GetTime;
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  void* SetVirtualAddressMap;
  void* ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  void* GetNextVariableName;
  void* SetVariable;
  void* GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetTime) == ByArch(24, 24));
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == ByArch(72, 48));
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == ByArch(104, 64));
static_assert(sizeof(EFI_RUNTIME_SERVICES) == ByArch(136, 80));
