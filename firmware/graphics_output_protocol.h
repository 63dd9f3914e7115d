// EFI_GRAPHICS_OUTPUT_PROTOCOL (UEFI specification, section 12.9): the check application sets a
// display's current mode again to give the firmware's console its screen back after legacy code
// drove the display. Only SetMode and the mode record are used.
#pragma once
#include "efi_types.h"

// 9042A9DE-23DC-4A38-96FB-7ADED080516A
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  void* Info;  // EFI_GRAPHICS_OUTPUT_MODE_INFORMATION
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == ByArch(24, 16));
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == ByArch(40, 32));

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
using EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE = EFI_STATUS(EFIAPI*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                                  UINT32 ModeNumber);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  void* QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  void* Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == ByArch(24, 12));
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == ByArch(32, 16));
