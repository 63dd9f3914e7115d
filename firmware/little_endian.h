// Little-endian fields read and written byte by byte, where a record sits in bytes that need not
// be aligned (an option ROM, a memory map of another descriptor size, the real-mode block):
// freestanding, and no compiler-emitted memcpy.
#pragma once
#include "efi_types.h"

inline UINT16 Load16(const UINT8* At) { return static_cast<UINT16>(At[0] | At[1] << 8); }
inline UINT32 Load32(const UINT8* At) { return Load16(At) | static_cast<UINT32>(Load16(At + 2)) << 16; }
inline UINT64 Load64(const UINT8* At) { return Load32(At) | static_cast<UINT64>(Load32(At + 4)) << 32; }

inline void Store16(UINT8* At, UINT16 Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}
inline void Store32(UINT8* At, UINT32 Value) {
  Store16(At, static_cast<UINT16>(Value));
  Store16(At + 2, static_cast<UINT16>(Value >> 16));
}
