// EFI_LEGACY_REGION2_PROTOCOL of the UEFI Platform Initialization specification (volume 5,
// "Legacy Region Protocol"): the interface this driver produces. Five operations, in this order.
#pragma once
#include "efi_types.h"

// Defines the binary contract between this driver's record and its callers. A caller gets a
// pointer to the record and passes it back as This to the operation it picks. Four operations act
// on a range given by Start and Length and can report a granularity; GetInfo instead hands back an
// array of descriptors with its count. The assertions hold the layout for both pointer sizes.
struct EFI_LEGACY_REGION2_PROTOCOL;

// What GetInfo reports of each range: one attribute per descriptor.
using EFI_LEGACY_REGION_ATTRIBUTE = UINT32;  // a C enum in the specification: int-sized
// The six values form three pairs: decoding 0 and 1, writing 2 and 3, locking 4 and 5. They are
// numbers to compare, not bits to combine: 3 means write-disabled, not 1 and 2 together.
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionDecoded = 0;
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionNotDecoded = 1;
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionWriteEnabled = 2;
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionWriteDisabled = 3;
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionBootLocked = 4;
inline constexpr EFI_LEGACY_REGION_ATTRIBUTE LegacyRegionNotLocked = 5;

// With room for a single attribute, describing the decoding, write and lock state of one range
// takes three descriptors with the same Start and Length.
struct EFI_LEGACY_REGION_DESCRIPTOR {
  UINT32 Start;
  UINT32 Length;
  EFI_LEGACY_REGION_ATTRIBUTE Attribute;
  UINT32 Granularity;
};
// No pointer members, so one figure serves both architectures: two UINT32 fields put Attribute at
// 8, and four make 16 bytes.
static_assert(__builtin_offsetof(EFI_LEGACY_REGION_DESCRIPTOR, Attribute) == 8);
static_assert(sizeof(EFI_LEGACY_REGION_DESCRIPTOR) == 16);

using EFI_LEGACY_REGION2_DECODE = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start,
                                                      UINT32 Length, UINT32* Granularity, BOOLEAN* On);
using EFI_LEGACY_REGION2_LOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start, UINT32 Length,
                                                    UINT32* Granularity);
using EFI_LEGACY_REGION2_BOOT_LOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start,
                                                         UINT32 Length, UINT32* Granularity);
using EFI_LEGACY_REGION2_UNLOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start,
                                                      UINT32 Length, UINT32* Granularity);
using EFI_LEGACY_REGION_GET_INFO = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32* DescriptorCount,
                                                       EFI_LEGACY_REGION_DESCRIPTOR** Descriptor);

// Callers reach an operation by its position, so the order is part of the interface and new
// members cannot be put between these.
struct EFI_LEGACY_REGION2_PROTOCOL {
  // Takes Granularity as fourth argument and On as fifth, while the older protocol's Decode has On
  // fourth and no Granularity.
  EFI_LEGACY_REGION2_DECODE Decode;
  EFI_LEGACY_REGION2_LOCK Lock;
  EFI_LEGACY_REGION2_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION2_UNLOCK UnLock;
  // Has no counterpart in the older record, whose four slots end with UnLock.
  EFI_LEGACY_REGION_GET_INFO GetInfo;
};
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, Decode) == ByArch(0, 0));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, Lock) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, BootLock) == ByArch(16, 8));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, UnLock) == ByArch(24, 12));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, GetInfo) == ByArch(32, 16));
static_assert(sizeof(EFI_LEGACY_REGION2_PROTOCOL) == ByArch(40, 20));
