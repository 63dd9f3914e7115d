#include "legacy_region2_service.h"

constinit EFI_LEGACY_REGION_PROTOCOL* ConsumedLegacyRegion = nullptr;

namespace {

// A range fails when it starts below the region or its last byte, Start + Length - 1, lies
// above it. Both halves are one comparison of Start's offset into the region: for a Start at
// or above LegacyRangeFirst the offset is exact and "offset + Length above the region's size"
// is "Start + Length above LegacyRangeLast + 1"; for a Start below it the 32-bit subtraction
// wraps to at least 0xFFF40000, far above the region's size, so the range fails as it must.
// The sum must not wrap back into the region: x86-64 takes it in 64 bits, which costs nothing
// there; IA32 takes it in 32 bits and refuses a sum that carries out of them, the same test
// (such a sum is at least 2^32, above the region's size) without a 64-bit carry chain. A Length
// of 0 has last address Start - 1 and is not refused on its own.
constexpr bool RangeFails(UINT32 Start, UINT32 Length) {
  constexpr UINT32 RegionSize = LegacyRangeLast + 1 - LegacyRangeFirst;
#if defined(__x86_64__)
  return UINT64{UINT32(Start - LegacyRangeFirst)} + Length > RegionSize;
#else
  UINT32 End = 0;
  return __builtin_add_overflow(Start - LegacyRangeFirst, Length, &End) || End > RegionSize;
#endif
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

// Lock and UnLock hand their call on unchanged but for This. x86-64 compilers leave by a jump
// through the consumed slot. On IA32 a jump would need the consumed record written over This in
// the caller's argument slot; clang 14 does not forward stack arguments in place when one of
// them changes, and a demanded tail call reloads and stores all four, which costs more than this
// call, whose arguments it pushes straight from the caller's.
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
