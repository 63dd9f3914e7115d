/*
 * Reads the processor's paging state and walks the four-level page tables for one address,
 * combining the permissions met on the way. These control registers and the MSR can be read at
 * ring 0 only.
 */
#include "page_tables.h"

namespace {

constexpr UINT64 EntryPresent = 1ULL << 0;
constexpr UINT64 EntryWritable = 1ULL << 1;
constexpr UINT64 EntryLargePage = 1ULL << 7;  // in a PDPT or PD entry: maps the page itself
constexpr UINT64 EntryNoExecute = 1ULL << 63;
constexpr UINT64 EntryAddress = 0x000FFFFFFFFFF000ULL;
constexpr UINT32 EferMsr = 0xC0000080;
constexpr UINT64 EferNoExecuteEnable = 1ULL << 11, EferLongModeActive = 1ULL << 10;
constexpr UINTN Cr0Paging = UINTN{1} << 31, Cr0WriteProtect = UINTN{1} << 16;
constexpr UINTN Cr4La57 = UINTN{1} << 12;

UINTN ReadCr0() {
  UINTN Value;
  asm volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
UINTN ReadCr3() {
  UINTN Value;
  asm volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}
UINTN ReadCr4() {
  UINTN Value;
  asm volatile("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
UINT64 ReadMsr(UINT32 Msr) {
  UINT32 Low, High;
  asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Msr));
  return UINT64{High} << 32 | Low;
}

}  // namespace

PagingMode ReadPagingMode() {
  const UINT64 Efer = ReadMsr(EferMsr);
  // The first value holds when paging is on, long mode is active and five-level paging is off,
  // which is the layout ReadPageBits assumes.
  return {(ReadCr0() & Cr0Paging) != 0 && (Efer & EferLongModeActive) != 0 && (ReadCr4() & Cr4La57) == 0,
          (ReadCr0() & Cr0WriteProtect) != 0, (Efer & EferNoExecuteEnable) != 0};
}

PageBits ReadPageBits(UINTN Address) {
  const bool NoExecute = ReadPagingMode().NoExecute;
  // Permissions start out granted and each level can just take them away.
  PageBits Bits{false, true, true, 4};
  // The tables are identity-mapped in boot services, so a table's physical address is usable.
  UINT64 Table = ReadCr3() & EntryAddress;
  for (UINT32 Level = 4; Level >= 1; --Level) {
    // Nine index bits per level, from shift 39 at level 4 down to 12 at level 1. Address 0xC0000
    // has index 0 at levels 4 to 2 and 0xC0 at level 1.
    const UINT32 Index = static_cast<UINT32>(UINT64{Address} >> (12 + 9 * (Level - 1)) & 0x1FF);
    const UINT64 Entry = reinterpret_cast<const volatile UINT64*>(static_cast<UINTN>(Table))[Index];
    if (!(Entry & EntryPresent)) {
      Bits.Level = Level;
      return Bits;
    }
    Bits.Writable &= (Entry & EntryWritable) != 0;
    if (NoExecute) Bits.Executable &= (Entry & EntryNoExecute) == 0;
    // Bit 7 means a large page at levels 3 (1 GiB) and 2 (2 MiB) alone; a level 1 entry maps its 4
    // KiB page whatever that bit says.
    if (Level == 1 || (Level <= 3 && (Entry & EntryLargePage))) {
      Bits.Present = true;
      Bits.Level = Level;
      return Bits;
    }
    Table = Entry & EntryAddress;
  }
  return Bits;
}
