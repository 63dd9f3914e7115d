// The real-mode facility's pieces that run on the host: the register block as the mode switch
// reads it, the vector table, BIOS data area and EBDA a session prepares, where its memory goes
// by the firmware's memory map, and the descriptors of the mode switch's table, against
// encodings worked out by hand from the architecture manuals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../firmware/memory_map.h"
#include "../../real_mode/low_memory.h"
#include "../../real_mode/real_mode.h"

namespace {

TEST(RealModeRegisters, LieWhereTheModeSwitchLoadsThem) {
  RealModeRegisters R{};
  R.Eax = 0x11223344;
  R.Ebp = 0x55667788;
  R.Ds = 0xA1B2;
  R.Es = 0xC3D4;
  R.Flags = 0x0246;
  unsigned char Bytes[sizeof R];
  std::memcpy(Bytes, &R, sizeof R);
  EXPECT_EQ(sizeof R, 0x24u);
  EXPECT_EQ(Bytes[0], 0x44);  // EAX first, little-endian: the block's first dword
  EXPECT_EQ(Bytes[0x18], 0x88);
  EXPECT_EQ(Bytes[0x1C], 0xB2);
  EXPECT_EQ(Bytes[0x1D], 0xA1);
  EXPECT_EQ(Bytes[0x1E], 0xD4);
  EXPECT_EQ(Bytes[0x20], 0x46);
  EXPECT_EQ(Bytes[0x21], 0x02);
}

TEST(LowMemory, EveryVectorGoesToAHandlerAndTheDataAreaIsAFreshOne) {
  std::vector<UINT8> Low(LowMemorySize, 0xA5);  // whatever the firmware left
  const LowMemoryHandlers Handlers{0x9B00, 0x2F8, 0x318, 4, 0x3A0, 0x3C0, 0x34F};
  PrepareLowMemory(Low.data(), Handlers, 616, 0x9A00);
  struct Case {
    UINT8 Vector;
    UINT32 Want;  // segment << 16 | offset
  } Cases[] = {
      {0x00, 0x9B0002F8},  // divide error: the first exception stub
      {0x06, 0x9B000310},  // invalid opcode
      {0x07, 0x9B000314},  // the last exception stub
      {0x08, 0x9B000318},  // IRQ 0, the tick (or a double fault): the first IRQ stub
      {0x0D, 0x9B00032C},  // IRQ 5 or a general protection fault
      {0x0F, 0x9B000334},  // IRQ 7, the last IRQ stub
      {0x10, 0x9B00034F},  // video, until a ROM hooks it
      {0x1C, 0x9B0003C0},  // the timer hook
      {0x6F, 0x9B00034F},
      {0x70, 0x9B0003A0},  // IRQ 8-15: the slave
      {0x77, 0x9B0003A0},
      {0x78, 0x9B00034F},
      {0xFF, 0x9B00034F},
  };
  for (const Case& C : Cases) EXPECT_EQ(VectorAt(Low.data(), C.Vector), C.Want) << "vector " << int(C.Vector);
  for (UINT32 I = VectorTableSize; I < LowMemorySize; ++I) {
    if (I == 0x40E || I == 0x40F || I == 0x413 || I == 0x414) continue;
    EXPECT_EQ(Low[I], 0) << "BIOS data at " << std::hex << I;
  }
  EXPECT_EQ(Low[0x413] | Low[0x414] << 8, 616);     // KiB of base memory, up to the EBDA
  EXPECT_EQ(Low[0x40E] | Low[0x40F] << 8, 0x9A00);  // the EBDA's segment
  std::vector<UINT8> Ebda(EbdaKiB * 1024, 0xA5);
  PrepareEbda(Ebda.data());
  EXPECT_EQ(Ebda[0], 1);  // its size in KiB
  for (UINT32 I = 1; I < Ebda.size(); ++I) ASSERT_EQ(Ebda[I], 0) << I;
}

// A memory map as GetMemoryMap writes it: descriptors DescriptorSize apart, in any order.
std::vector<UINT8> MemoryMap(const std::vector<EFI_MEMORY_DESCRIPTOR>& Descriptors, UINTN DescriptorSize) {
  std::vector<UINT8> Map(Descriptors.size() * DescriptorSize, 0xEE);
  for (size_t I = 0; I < Descriptors.size(); ++I)
    std::memcpy(Map.data() + I * DescriptorSize, &Descriptors[I], sizeof Descriptors[I]);
  return Map;
}

TEST(LowMemory, FreeMemoryRunsUpFromFourKiBToTheFirstAllocation) {
  constexpr UINT32 Free = EfiConventionalMemory, Code = 3, Data = 4, Reserved = 0;
  struct Case {
    const char* What;
    std::vector<EFI_MEMORY_DESCRIPTOR> Map;
    UINT32 Want;
  } Cases[] = {
      // OVMF on q35: page 0 the firmware's, everything else below 640 KiB free.
      {"free up to 640 KiB", {{Code, 0, 0, 1, 0}, {Free, 0x1000, 0, 0x9F, 0}, {Free, 0x100000, 0, 0x100, 0}}, 0xA0000},
      // OVMF's IA32 build with SMM: reserved ranges at 192 KiB and at the top.
      {"reserved at 192 KiB",
       {{Code, 0, 0, 1, 0}, {Free, 0x1000, 0, 0x2F, 0}, {Reserved, 0x30000, 0, 0x20, 0}, {Free, 0x50000, 0, 0x4F, 0},
        {Reserved, 0x9F000, 0, 1, 0}},
       0x30000},
      {"free runs listed out of order and split",
       {{Free, 0x8000, 0, 0x10, 0}, {Data, 0x18000, 0, 1, 0}, {Free, 0x1000, 0, 7, 0}}, 0x18000},
      {"a free run past 640 KiB is capped", {{Free, 0, 0, 0x200, 0}}, 0xA0000},
      {"the page at 4 KiB allocated", {{Free, 0, 0, 1, 0}, {Data, 0x1000, 0, 1, 0}, {Free, 0x2000, 0, 0x9E, 0}}, 0x1000},
      {"no map", {}, 0x1000},
      {"a page count that wraps the address space", {{Free, 0x1000, 0, 0x0010000000000000ull, 0}}, 0x1000},
  };
  for (const UINTN DescriptorSize : {UINTN{sizeof(EFI_MEMORY_DESCRIPTOR)}, UINTN{48}}) {
    for (const Case& C : Cases) {
      const std::vector<UINT8> Map = MemoryMap(C.Map, DescriptorSize);
      EXPECT_EQ(FreeLowMemoryEnd(Map.data(), Map.size(), DescriptorSize), C.Want) << C.What << ", " << DescriptorSize;
    }
  }
  // Bytes past the map's size and descriptors smaller than the record are not read.
  const std::vector<UINT8> Whole = MemoryMap({{Free, 0x1000, 0, 0x9F, 0}}, 48);
  EXPECT_EQ(FreeLowMemoryEnd(Whole.data(), 47, 48), 0x1000u);
  EXPECT_EQ(FreeLowMemoryEnd(Whole.data(), Whole.size(), 32), 0x1000u);
}

TEST(ModeSwitchDescriptors, EncodeAsTheArchitectureDefinesThem) {
  struct Case {
    const char* What;
    UINT32 Base, Limit;
    UINT8 Access, Flags;
    UINT64 Want;
  } Cases[] = {
      {"flat 32-bit code", 0, 0xFFFFF, 0x9A, 0xC, 0x00CF9A000000FFFFull},
      {"64-bit code", 0, 0xFFFFF, 0x9A, 0xA, 0x00AF9A000000FFFFull},
      {"16-bit data at 0x9C000", 0x9C000, 0xFFFF, 0x92, 0x0, 0x00009209C000FFFFull},
      {"every base byte in its field", 0x12345678, 0xABCDE, 0x9A, 0xC, 0x12CA9A345678BCDEull},
  };
  for (const Case& C : Cases) EXPECT_EQ(SegmentDescriptor(C.Base, C.Limit, C.Access, C.Flags), C.Want) << C.What;

  UINT64 Gdt[RM_GDT_ENTRIES];
  BuildModeSwitchGdt(Gdt, 0x9C000);
  EXPECT_EQ(Gdt[0], 0u);
  EXPECT_EQ(Gdt[RM_SELECTOR_CODE64 / 8], 0x00AF9A000000FFFFull);
  EXPECT_EQ(Gdt[RM_SELECTOR_CODE32 / 8], 0x00CF9A09C000FFFFull);
  EXPECT_EQ(Gdt[RM_SELECTOR_DATA32 / 8], 0x00CF9209C000FFFFull);
  EXPECT_EQ(Gdt[RM_SELECTOR_CODE16 / 8], 0x00009A09C000FFFFull);
  EXPECT_EQ(Gdt[RM_SELECTOR_DATA16 / 8], 0x00009209C000FFFFull);
}

}  // namespace
