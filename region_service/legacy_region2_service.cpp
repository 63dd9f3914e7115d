#include "legacy_region2_service.h"

constinit EFI_LEGACY_REGION_PROTOCOL* ConsumedLegacyRegion = nullptr;

namespace {

// A range fails when it starts below the region or its last byte, Start + Length - 1, lies
// above it. Both halves are one comparison of Start's offset into the region: for a Start at
// or above LegacyRangeFirst the offset is exact and "offset + Length above the region's size"
// is "Start + Length above LegacyRangeLast + 1"; for a Start below it the 32-bit subtraction
// wraps to at least 0xFFF40000, far above the region's size, so the range fails as it must.
// The sum is taken in 64 bits, so no offset and Length can wrap back into the region. A Length
// of 0 has last address Start - 1 and is not refused on its own.
constexpr bool RangeFails(UINT32 Start, UINT32 Length) {
  return UINT64{UINT32(Start - LegacyRangeFirst)} + Length > LegacyRangeLast + 1 - LegacyRangeFirst;
}

EFI_STATUS EFIAPI Decode(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity,
                         BOOLEAN* On) {
  // Granularity is written before the call, so it must be somewhere to write to.
  if (RangeFails(Start, Length) || Granularity == nullptr) return EFI_INVALID_PARAMETER;
  // Read before the store: a Granularity that points at the reference cannot redirect this call.
  EFI_LEGACY_REGION_PROTOCOL* const Consumed = ConsumedLegacyRegion;
  *Granularity = 0;
  return Consumed->Decode(Consumed, Start, Length, On);
}

EFI_STATUS EFIAPI Lock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  return ConsumedLegacyRegion->Lock(ConsumedLegacyRegion, Start, Length, Granularity);
}

EFI_STATUS EFIAPI BootLock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32*) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  return ConsumedLegacyRegion->UnLock(ConsumedLegacyRegion, Start, Length, Granularity);
}

EFI_STATUS EFIAPI GetInfo(EFI_LEGACY_REGION2_PROTOCOL*, UINT32*, EFI_LEGACY_REGION_DESCRIPTOR**) {
  return EFI_UNSUPPORTED;
}

}  // namespace

constinit const EFI_LEGACY_REGION2_PROTOCOL ProducedLegacyRegion2 = {
    .Decode = Decode,
    .Lock = Lock,
    .BootLock = BootLock,
    .UnLock = UnLock,
    .GetInfo = GetInfo,
};
