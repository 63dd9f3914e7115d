// The memory map GetMemoryMap returns (UEFI specification, section 7.2): descriptors of
// DescriptorSize bytes each, which may be larger than the record below (later revisions append
// fields), so a reader steps by DescriptorSize and never by sizeof.
#pragma once
#include "efi_types.h"

inline constexpr UINT32 EfiConventionalMemory = 7;  // free memory
inline constexpr UINT64 EfiPageSize = 4096;

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
