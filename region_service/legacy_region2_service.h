// The Legacy Region 2 service: the one EFI_LEGACY_REGION2_PROTOCOL record this driver
// publishes, and the reference to the older EFI_LEGACY_REGION_PROTOCOL its operations use.
#pragma once
#include "../firmware/legacy_region2_protocol.h"
#include "../firmware/legacy_region_protocol.h"

// Every range handed to an operation must lie within [LegacyRangeFirst, LegacyRangeLast].
inline constexpr UINT32 LegacyRangeFirst = 0xC0000;
inline constexpr UINT32 LegacyRangeLast = 0xFFFFF;

// The consumed record. Null at load; set once by the driver entry before the record below is
// published, never changed afterwards. Decode, Lock and UnLock call through it without a test.
extern EFI_LEGACY_REGION_PROTOCOL* ConsumedLegacyRegion;

// Complete at load (constant-initialised, read-only). Its operations ignore their This.
extern const EFI_LEGACY_REGION2_PROTOCOL ProducedLegacyRegion2;
