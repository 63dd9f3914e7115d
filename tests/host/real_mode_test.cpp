// The real-mode facility's pieces that run on the host: the register block as the mode switch
// reads it, the vector table and BIOS data area a session prepares, and the descriptors of the
// mode switch's table, against encodings worked out by hand from the architecture manuals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
  const LowMemoryHandlers Handlers{0x9C00, 0x2F8, 4, 0x34F};
  PrepareLowMemory(Low.data(), Handlers);
  struct Case {
    UINT8 Vector;
    UINT32 Want;  // segment << 16 | offset
  } Cases[] = {
      {0x00, 0x9C0002F8},  // divide error: the first stub
      {0x06, 0x9C000310},  // invalid opcode
      {0x0D, 0x9C00032C},  // general protection
      {0x0F, 0x9C000334},  // the last stub
      {0x10, 0x9C00034F},  // video, until a ROM hooks it
      {0x19, 0x9C00034F},
      {0xFF, 0x9C00034F},
  };
  for (const Case& C : Cases) EXPECT_EQ(VectorAt(Low.data(), C.Vector), C.Want) << "vector " << int(C.Vector);
  for (UINT32 I = VectorTableSize; I < LowMemorySize; ++I) {
    if (I == 0x413 || I == 0x414) continue;
    EXPECT_EQ(Low[I], 0) << "BIOS data at " << std::hex << I;
  }
  EXPECT_EQ(Low[0x413] | Low[0x414] << 8, 640);  // KiB of base memory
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
