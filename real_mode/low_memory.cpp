/*
 * Fills the first 0x500 bytes that real-mode code expects and encodes the descriptors for
 * switching modes. The functions write only to buffers passed in, so the caller must size them and
 * put the result in place.
 */
#include "low_memory.h"

#include "real_mode_layout.h"

namespace {

void Store16(UINT8* At, UINT16 Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}

}  // namespace

void PrepareLowMemory(UINT8* Low, const LowMemoryHandlers& Handlers) {
  for (UINT32 Vector = 0; Vector < 256; ++Vector) {
    // With a StubSize of 8, vector 3 gets ExceptionStubs + 24, stored at byte 12.
    const UINT16 Offset = Vector < ExceptionVectors
                              ? static_cast<UINT16>(Handlers.ExceptionStubs + Vector * Handlers.StubSize)
                              : Handlers.Unhandled;
    Store16(Low + Vector * 4, Offset);
    Store16(Low + Vector * 4 + 2, Handlers.Segment);
  }
  for (UINT32 I = VectorTableSize; I < LowMemorySize; ++I) Low[I] = 0;
  // Must follow the zeroing loop, which also covers this word.
  Store16(Low + BaseMemoryKiBOffset, BaseMemoryKiB);
}

UINT32 VectorAt(const UINT8* VectorTable, UINT8 Vector) {
  const UINT8* Entry = VectorTable + Vector * 4u;
  return static_cast<UINT32>(Entry[0]) | static_cast<UINT32>(Entry[1]) << 8 | static_cast<UINT32>(Entry[2]) << 16 |
         static_cast<UINT32>(Entry[3]) << 24;
}

UINT64 SegmentDescriptor(UINT32 Base, UINT32 Limit, UINT8 Access, UINT8 Flags) {
  // Base and limit are split across the descriptor: base 0x12345, limit 0xFFFFF, access 0x9A and
  // flags 0xC give 0x00CF9A012345FFFF.
  return (Limit & 0xFFFFull) | (Base & 0xFFFFFFull) << 16 | UINT64{Access} << 40 | ((Limit >> 16) & 0xFull) << 48 |
         UINT64{static_cast<UINT8>(Flags & 0xF)} << 52 | UINT64{Base >> 24} << 56;
}

void BuildModeSwitchGdt(UINT64* Gdt, UINT32 Base) {
  constexpr UINT8 Code = 0x9A, Data = 0x92;  // present, ring 0, code execute/read, data read/write
  constexpr UINT8 Long = 0xA, Page32 = 0xC, Byte16 = 0x0;  // G+L; G+D; byte-granular 16-bit
  Gdt[0] = 0;
  // Base stays 0 here because 64-bit code segments ignore it; dividing a selector by 8 gives its
  // table index.
  Gdt[RM_SELECTOR_CODE64 / 8] = SegmentDescriptor(0, 0xFFFFF, Code, Long);
  Gdt[RM_SELECTOR_CODE32 / 8] = SegmentDescriptor(Base, 0xFFFFF, Code, Page32);
  Gdt[RM_SELECTOR_DATA32 / 8] = SegmentDescriptor(Base, 0xFFFFF, Data, Page32);
  Gdt[RM_SELECTOR_CODE16 / 8] = SegmentDescriptor(Base, 0xFFFF, Code, Byte16);
  Gdt[RM_SELECTOR_DATA16 / 8] = SegmentDescriptor(Base, 0xFFFF, Data, Byte16);
}
