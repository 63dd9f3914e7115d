// EFI_DECOMPRESS_PROTOCOL (UEFI specification, chapter 19): the firmware's decoder of EFI
// standard compression, which the DXE core installs and uses for compression sections.
#pragma once
#include "efi_types.h"

// D8117CFE-94A6-11D4-9A3A-0090273FC14D
inline constexpr EFI_GUID EFI_DECOMPRESS_PROTOCOL_GUID = {
    0xD8117CFE, 0x94A6, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_DECOMPRESS_PROTOCOL;
using EFI_DECOMPRESS_GET_INFO = EFI_STATUS(EFIAPI*)(EFI_DECOMPRESS_PROTOCOL* This, void* Source, UINT32 SourceSize,
                                                    UINT32* DestinationSize, UINT32* ScratchSize);
using EFI_DECOMPRESS_DECOMPRESS = EFI_STATUS(EFIAPI*)(EFI_DECOMPRESS_PROTOCOL* This, void* Source, UINT32 SourceSize,
                                                      void* Destination, UINT32 DestinationSize, void* Scratch,
                                                      UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};
static_assert(__builtin_offsetof(EFI_DECOMPRESS_PROTOCOL, Decompress) == sizeof(void*));
static_assert(sizeof(EFI_DECOMPRESS_PROTOCOL) == 2 * sizeof(void*));
