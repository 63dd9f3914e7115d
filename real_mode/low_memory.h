// The vector table, BIOS data area and EBDA a real-mode session gives legacy code, where the
// session's memory goes below 640 KiB, and the descriptor table its mode switch runs on: plain
// functions over byte buffers, so the host tests check them.
#pragma once
#include "../firmware/efi_types.h"

inline constexpr UINT32 VectorTableSize = 0x400;
inline constexpr UINT32 BiosDataAreaSize = 0x100;
inline constexpr UINT32 LowMemorySize = VectorTableSize + BiosDataAreaSize;  // 0 to 0x4FF
inline constexpr UINT32 BaseMemoryKiBOffset = 0x413;  // in the BIOS data area: KiB below the EBDA
inline constexpr UINT32 EbdaSegmentOffset = 0x40E;    // in the BIOS data area: the EBDA's segment
inline constexpr UINT32 TimerTicksOffset = 0x46C;     // ticks since midnight, counted by IRQ 0
inline constexpr UINT32 ExceptionStubCount = 8;        // vectors 0-7; 8-15 are shared with IRQ 0-7
inline constexpr UINT32 EbdaKiB = 1;
inline constexpr UINT32 LegacyMemoryEnd = 0xA0000;  // 640 KiB: the legacy display's window above

struct LowMemoryHandlers {
  UINT16 Segment;         // the mode-switch block's
  UINT16 ExceptionStubs;  // offset of vector 0's stub; 1-7 follow StubSize apart
  UINT16 IrqStubs;        // of IRQ 0's stub (vector 08h); IRQ 1-7 follow StubSize apart
  UINT16 StubSize;
  UINT16 SlaveIrq;   // vectors 70h-77h
  UINT16 TimerHook;  // INT 1Ch
  UINT16 Unhandled;  // every other vector
};

// Vectors 0-7 to the exception stubs, 08h-0Fh to the IRQ stubs, 70h-77h to the slave's handler,
// 1Ch to the timer hook, every other one to the unhandled-interrupt handler; the BIOS data area
// zeroed but for the base memory size (BaseMemoryKiB) and the EBDA's segment. Low holds
// LowMemorySize bytes.
void PrepareLowMemory(UINT8* Low, const LowMemoryHandlers& Handlers, UINT16 BaseMemoryKiB, UINT16 EbdaSegment);
// An EBDA of EbdaKiB: its size in KiB in its first byte, zeros after it.
void PrepareEbda(UINT8* Ebda);

// The far pointer (segment << 16 | offset) of vector V in a vector table.
UINT32 VectorAt(const UINT8* VectorTable, UINT8 Vector);

// The end of the free memory that runs up without a gap from 4 KiB (page 0 holds the vector
// table and the data area, whoever owns it), in a memory map of Size bytes whose descriptors are
// DescriptorSize apart (the map's order does not matter), capped at LegacyMemoryEnd and rounded
// down to a page; 0x1000 when the page at 4 KiB is not free. Legacy code takes memory from the top of this run by lowering
// the base memory size, so everything the firmware allocated in low memory lies above it.
// Descriptors past Size, or a DescriptorSize smaller than a descriptor, are not read.
UINT32 FreeLowMemoryEnd(const UINT8* Map, UINTN Size, UINTN DescriptorSize);

// A segment descriptor: 32-bit base, 20-bit limit, access byte, flags nibble (G, D/B, L, AVL).
UINT64 SegmentDescriptor(UINT32 Base, UINT32 Limit, UINT8 Access, UINT8 Flags);
// The mode switch's descriptor table for a block at Base: null, 64-bit code, 32-bit code and
// data with base Base and 4 GiB limit, 16-bit code and data with base Base and 64 KiB limit.
void BuildModeSwitchGdt(UINT64* Gdt, UINT32 Base);
