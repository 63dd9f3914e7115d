// The real-mode facility's reader of the firmware's memory map on arbitrary maps: the first byte
// picks the descriptor size (the record's, or larger as later revisions make it), the rest is the
// map. It reads only the bytes it is given, and the run of free memory it finds is whole pages
// from 4 KiB up to at most 640 KiB, every byte of them inside a free descriptor of the map.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../firmware/memory_map.h"
#include "../../real_mode/low_memory.h"
#include "fuzz_check.h"

namespace {

// Whether every byte of the page at Page lies in some free descriptor: descriptors that start
// off a page boundary may share a page between them.
bool Free(const std::vector<UINT8>& Map, UINTN DescriptorSize, UINT64 Page) {
  for (UINT64 From = Page; From < Page + EfiPageSize;) {
    UINT64 Next = From;
    for (UINTN At = 0; At + DescriptorSize <= Map.size() && Next == From; At += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR D;
      std::memcpy(&D, Map.data() + At, sizeof D);
      const bool Whole = D.NumberOfPages <= (~UINT64{0} - D.PhysicalStart) / EfiPageSize;  // its end in 64 bits
      if (D.Type == EfiConventionalMemory && Whole && D.PhysicalStart <= From &&
          From < D.PhysicalStart + D.NumberOfPages * EfiPageSize)
        Next = D.PhysicalStart + D.NumberOfPages * EfiPageSize;
    }
    if (Next == From) return false;
    From = Next;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + (Data[0] % 4) * 8;
  // A copy of exactly the map's bytes, so that a read past them is an out-of-bounds read.
  const std::vector<UINT8> Map(Data + 1, Data + Size);
  const UINT32 End = FreeLowMemoryEnd(Map.data(), Map.size(), DescriptorSize);
  FUZZ_CHECK(End >= 0x1000 && End <= LegacyMemoryEnd && End % EfiPageSize == 0);
  for (UINT64 Page = 0x1000; Page < End; Page += EfiPageSize) FUZZ_CHECK(Free(Map, DescriptorSize, Page));
  return 0;
}
