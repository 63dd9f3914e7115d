// EFI_RUNTIME_SERVICES (UEFI specification, section 4.5), every member in order; only
// ResetSystem is called in this project.
#pragma once
#include "efi_types.h"

using EFI_RESET_TYPE = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_RESET_TYPE EfiResetCold = 0;
inline constexpr EFI_RESET_TYPE EfiResetShutdown = 2;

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
  void* GetVariable;
  void* GetNextVariableName;
  void* SetVariable;
  void* GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
