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

// Lock and UnLock hand their call on unchanged but for This, so they can leave by a jump through
// the consumed slot, the consumed record written over This, the callee returning straight to the
// caller. x86-64 compilers do that unasked. IA32 cdecl needs the tail call demanded, and clang
// demands a prototype equal to the caller's: the consumed prototype differs only in the type This
// points to, the same arguments in the same places, so there the slot is called through the
// produced prototype. Only there: C++ leaves a call through a pointer of another function type
// undefined, and the host builds, which may check for exactly that, keep the plain call.
#if defined(__clang__) && defined(__i386__)
#define CALL_CONSUMED(Operation, Type, Start, Length, Granularity)                                        \
  [[clang::musttail]] return reinterpret_cast<Type>(ConsumedLegacyRegion->Operation)(                      \
      reinterpret_cast<EFI_LEGACY_REGION2_PROTOCOL*>(ConsumedLegacyRegion), Start, Length, Granularity)
#else
#define CALL_CONSUMED(Operation, Type, Start, Length, Granularity) \
  return ConsumedLegacyRegion->Operation(ConsumedLegacyRegion, Start, Length, Granularity)
#endif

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
  CALL_CONSUMED(Lock, EFI_LEGACY_REGION2_LOCK, Start, Length, Granularity);
}

EFI_STATUS EFIAPI BootLock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32*) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  CALL_CONSUMED(UnLock, EFI_LEGACY_REGION2_UNLOCK, Start, Length, Granularity);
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
