// The GUIDs of the two protocols this project produces and consumes, defined once for the
// driver, the provider, the tools and the tests.
#pragma once
#include "efi_types.h"

// EFI_LEGACY_REGION2_PROTOCOL of the UEFI Platform Initialization specification, produced.
// 70101EAF-0085-440C-B356-8EE36FEF24F0
inline constexpr EFI_GUID EFI_LEGACY_REGION2_PROTOCOL_GUID = {
    0x70101EAF, 0x0085, 0x440C, {0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0}};
// EFI_LEGACY_REGION_PROTOCOL of the Framework Compatibility Support Module, consumed.
// 0FC9013A-0568-4BA9-9B7E-C9C390A6609B
inline constexpr EFI_GUID EFI_LEGACY_REGION_PROTOCOL_GUID = {
    0x0FC9013A, 0x0568, 0x4BA9, {0x9B, 0x7E, 0xC9, 0xC3, 0x90, 0xA6, 0x60, 0x9B}};
