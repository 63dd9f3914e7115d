// EFI_LEGACY_8259_PROTOCOL of the Framework Compatibility Support Module specification: firmware
// that drives the 8259 pair itself publishes it, and switches the pair between its own vector
// bases (protected mode) and those legacy code expects (08h and 70h) through SetMode. The 8259's
// bases cannot be read back, so this is the only way to give such firmware its programming back.
#pragma once
#include "efi_types.h"

// 38321DBA-4FE0-4E17-8AEC-413055EAEDC1
inline constexpr EFI_GUID EFI_LEGACY_8259_PROTOCOL_GUID = {
    0x38321DBA, 0x4FE0, 0x4E17, {0x8A, 0xEC, 0x41, 0x30, 0x55, 0xEA, 0xED, 0xC1}};

using EFI_8259_MODE = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_8259_MODE Efi8259LegacyMode = 0;
inline constexpr EFI_8259_MODE Efi8259ProtectedMode = 1;

struct EFI_LEGACY_8259_PROTOCOL;
// Masks and edge/level settings: bit N for IRQ N, master in the low byte.
using EFI_LEGACY_8259_GET_MASK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_8259_PROTOCOL* This, UINT16* LegacyMask,
                                                     UINT16* LegacyEdgeLevel, UINT16* ProtectedMask,
                                                     UINT16* ProtectedEdgeLevel);
using EFI_LEGACY_8259_SET_MODE = EFI_STATUS(EFIAPI*)(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_MODE Mode,
                                                     UINT16* Mask, UINT16* EdgeLevel);

struct EFI_LEGACY_8259_PROTOCOL {
  void* SetVectorBase;
  EFI_LEGACY_8259_GET_MASK GetMask;
  void* SetMask;
  EFI_LEGACY_8259_SET_MODE SetMode;
  void* GetVector;
  void* EnableIrq;
  void* DisableIrq;
  void* GetInterruptLine;
  void* EndOfInterrupt;
};
static_assert(__builtin_offsetof(EFI_LEGACY_8259_PROTOCOL, GetMask) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_LEGACY_8259_PROTOCOL, SetMode) == ByArch(24, 12));
static_assert(sizeof(EFI_LEGACY_8259_PROTOCOL) == ByArch(72, 36));
