// EFI_LEGACY_REGION_PROTOCOL of the Framework Compatibility Support Module specification: the
// older interface this driver consumes. Four operations, in this order.
#pragma once
#include "efi_types.h"

// Defines the record through which the driver calls the older provider. The caller passes the
// located record itself as This, not the newer one, and the offsets are fixed so that each call
// lands on the intended operation.
struct EFI_LEGACY_REGION_PROTOCOL;

using EFI_LEGACY_REGION_DECODE = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length,
                                                     BOOLEAN* On);
using EFI_LEGACY_REGION_LOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length,
                                                   UINT32* Granularity);
using EFI_LEGACY_REGION_BOOT_LOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start,
                                                        UINT32 Length, UINT32* Granularity);
using EFI_LEGACY_REGION_UNLOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length,
                                                     UINT32* Granularity);

struct EFI_LEGACY_REGION_PROTOCOL {
  // Returns no granularity, and On is the fourth argument. A call made with the newer
  // five-argument signature would put the Granularity pointer where On is expected.
  EFI_LEGACY_REGION_DECODE Decode;
  EFI_LEGACY_REGION_LOCK Lock;
  EFI_LEGACY_REGION_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION_UNLOCK UnLock;
};
// These four offsets equal those of the newer record, so they cannot reveal a mix-up of the two
// types; only the distinct pointer types can.
static_assert(__builtin_offsetof(EFI_LEGACY_REGION_PROTOCOL, Decode) == ByArch(0, 0));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION_PROTOCOL, Lock) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION_PROTOCOL, BootLock) == ByArch(16, 8));
static_assert(__builtin_offsetof(EFI_LEGACY_REGION_PROTOCOL, UnLock) == ByArch(24, 12));
static_assert(sizeof(EFI_LEGACY_REGION_PROTOCOL) == ByArch(32, 16));
