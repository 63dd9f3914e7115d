// The vector table and BIOS data area a real-mode session gives legacy code, and the descriptor
// table its mode switch runs on: plain functions over byte buffers, so the host tests check them.
#pragma once
#include "../firmware/efi_types.h"

inline constexpr UINT32 VectorTableSize = 0x400;
inline constexpr UINT32 BiosDataAreaSize = 0x100;
inline constexpr UINT32 LowMemorySize = VectorTableSize + BiosDataAreaSize;  // 0 to 0x4FF
inline constexpr UINT32 BaseMemoryKiBOffset = 0x413;  // in the BIOS data area: KiB below the EBDA
inline constexpr UINT16 BaseMemoryKiB = 640;
inline constexpr UINT32 ExceptionVectors = 16;

struct LowMemoryHandlers {
  UINT16 Segment;  // the mode-switch block's
  UINT16 ExceptionStubs;  // offset of vector 0's stub; the others follow StubSize apart
  UINT16 StubSize;
  UINT16 Unhandled;
};

// Every vector of 0-15 to its exception stub, every other one to the unhandled-interrupt
// handler; the BIOS data area zeroed but for the base memory size of 640 KiB. Low holds
// LowMemorySize bytes.
void PrepareLowMemory(UINT8* Low, const LowMemoryHandlers& Handlers);

// The far pointer (segment << 16 | offset) of vector V in a vector table.
UINT32 VectorAt(const UINT8* VectorTable, UINT8 Vector);

// A segment descriptor: 32-bit base, 20-bit limit, access byte, flags nibble (G, D/B, L, AVL).
UINT64 SegmentDescriptor(UINT32 Base, UINT32 Limit, UINT8 Access, UINT8 Flags);
// The mode switch's descriptor table for a block at Base: null, 64-bit code, 32-bit code and
// data with base Base and 4 GiB limit, 16-bit code and data with base Base and 64 KiB limit.
void BuildModeSwitchGdt(UINT64* Gdt, UINT32 Base);
