#include "low_memory.h"

#include "../firmware/little_endian.h"
#include "../firmware/memory_map.h"
#include "real_mode_layout.h"

namespace {

// Where free memory of the map that holds Address ends, or Address when none holds it.
UINT64 FreeEndFrom(const UINT8* Map, UINTN Size, UINTN DescriptorSize, UINT64 Address) {
  for (UINTN At = 0; Size - At >= DescriptorSize; At += DescriptorSize) {
    const UINT8* D = Map + At;
    const UINT32 Type = Load32(D + __builtin_offsetof(EFI_MEMORY_DESCRIPTOR, Type));
    const UINT64 Start = Load64(D + __builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
    const UINT64 Pages = Load64(D + __builtin_offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
    if (Type != EfiConventionalMemory || Start > Address || Pages > (~UINT64{0} - Start) / EfiPageSize) continue;
    const UINT64 End = Start + Pages * EfiPageSize;
    if (End > Address) return End;
  }
  return Address;
}

}  // namespace

void PrepareLowMemory(UINT8* Low, const LowMemoryHandlers& Handlers, UINT16 BaseMemoryKiB, UINT16 EbdaSegment) {
  for (UINT32 Vector = 0; Vector < 256; ++Vector) {
    UINT16 Offset = Handlers.Unhandled;
    if (Vector < ExceptionStubCount)
      Offset = static_cast<UINT16>(Handlers.ExceptionStubs + Vector * Handlers.StubSize);
    else if (Vector < 0x10)
      Offset = static_cast<UINT16>(Handlers.IrqStubs + (Vector - 8) * Handlers.StubSize);
    else if (Vector >= 0x70 && Vector < 0x78)
      Offset = Handlers.SlaveIrq;
    else if (Vector == 0x1C)
      Offset = Handlers.TimerHook;
    Store16(Low + Vector * 4, Offset);
    Store16(Low + Vector * 4 + 2, Handlers.Segment);
  }
  for (UINT32 I = VectorTableSize; I < LowMemorySize; ++I) Low[I] = 0;
  Store16(Low + BaseMemoryKiBOffset, BaseMemoryKiB);
  Store16(Low + EbdaSegmentOffset, EbdaSegment);
}

void PrepareEbda(UINT8* Ebda) {
  Ebda[0] = EbdaKiB;
  for (UINT32 I = 1; I < EbdaKiB * 1024; ++I) Ebda[I] = 0;
}

UINT32 VectorAt(const UINT8* VectorTable, UINT8 Vector) { return Load32(VectorTable + Vector * 4u); }

UINT32 FreeLowMemoryEnd(const UINT8* Map, UINTN Size, UINTN DescriptorSize) {
  if (Map == nullptr || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0x1000;
  UINT64 End = 0x1000;
  // Each step moves End to the end of another descriptor: at most one step per descriptor.
  while (End < LegacyMemoryEnd) {
    const UINT64 Next = FreeEndFrom(Map, Size, DescriptorSize, End);
    if (Next == End) break;
    End = Next;
  }
  // Whole pages: AllocatePages takes nothing else.
  return static_cast<UINT32>(End < LegacyMemoryEnd ? End : LegacyMemoryEnd) & ~0xFFFu;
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
