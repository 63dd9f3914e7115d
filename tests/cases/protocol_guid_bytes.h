// The two protocol GUIDs as the bytes they are stored as, written out independently of the
// driver's own definitions so that a mistyped field in the driver shows up.
#pragma once
#include "../../firmware/efi_types.h"

// 70101EAF-0085-440C-B356-8EE36FEF24F0, produced
inline constexpr UINT8 LegacyRegion2GuidBytes[16] = {0xAF, 0x1E, 0x10, 0x70, 0x85, 0x00, 0x0C, 0x44,
                                                     0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0};
// 0FC9013A-0568-4BA9-9B7E-C9C390A6609B, consumed
inline constexpr UINT8 LegacyRegionGuidBytes[16] = {0x3A, 0x01, 0xC9, 0x0F, 0x68, 0x05, 0xA9, 0x4B,
                                                    0x9B, 0x7E, 0xC9, 0xC3, 0x90, 0xA6, 0x60, 0x9B};

inline bool GuidHasBytes(const EFI_GUID* Guid, const UINT8 (&Bytes)[16]) {
  if (Guid == nullptr) return false;
  const auto* Stored = reinterpret_cast<const UINT8*>(Guid);
  for (UINT32 I = 0; I < 16; ++I)
    if (Stored[I] != Bytes[I]) return false;
  return true;
}

// The GUID whose stored form is Bytes.
constexpr EFI_GUID GuidFromBytes(const UINT8 (&B)[16]) {
  return {static_cast<UINT32>(B[0] | B[1] << 8 | B[2] << 16 | static_cast<UINT32>(B[3]) << 24),
          static_cast<UINT16>(B[4] | B[5] << 8),
          static_cast<UINT16>(B[6] | B[7] << 8),
          {B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]}};
}
