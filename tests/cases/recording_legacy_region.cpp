/*
 * Stands in for the consumed protocol: its four operations funnel into Record, which counts the
 * call, overwrites Recording.Last with its arguments and returns Recording.Answer. Lock, BootLock
 * and UnLock pass through RecordGranular first, which fills the caller's granularity. All of this
 * lives in the one global Recording, so ResetRecording has to run before each case.
 */
#include "recording_legacy_region.h"

constinit RecordingState Recording = {};

namespace {

// Only the latest call is kept; after two calls, Calls is 2 and Last describes the second.
EFI_STATUS Record(UINT32 Slot, EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length, const void* Pointer) {
  Recording.Calls += 1;
  Recording.Last.Slot = Slot;
  Recording.Last.This = This;
  Recording.Last.Start = Start;
  Recording.Last.Length = Length;
  Recording.Last.Pointer = Pointer;
  return Recording.Answer;
}

EFI_STATUS EFIAPI RecordDecode(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length, BOOLEAN* On) {
  return Record(ConsumedDecodeSlot, This, Start, Length, On);
}

EFI_STATUS RecordGranular(UINT32 Slot, EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length,
                          UINT32* Granularity) {
  // A null pointer is skipped but still recorded, so a case can check that null was handed on.
  if (Granularity != nullptr) *Granularity = Recording.GranularityToWrite;
  return Record(Slot, This, Start, Length, Granularity);
}

EFI_STATUS EFIAPI RecordLock(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  return RecordGranular(ConsumedLockSlot, This, Start, Length, Granularity);
}

EFI_STATUS EFIAPI RecordBootLock(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length,
                                 UINT32* Granularity) {
  return RecordGranular(ConsumedBootLockSlot, This, Start, Length, Granularity);
}

EFI_STATUS EFIAPI RecordUnLock(EFI_LEGACY_REGION_PROTOCOL* This, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  return RecordGranular(ConsumedUnLockSlot, This, Start, Length, Granularity);
}

}  // namespace

constinit const EFI_LEGACY_REGION_PROTOCOL RecordingLegacyRegion = {
    .Decode = RecordDecode,
    .Lock = RecordLock,
    .BootLock = RecordBootLock,
    .UnLock = RecordUnLock,
};

// Sets the answers for the coming calls and clears the traces of earlier ones.
void ResetRecording(EFI_STATUS Answer, UINT32 GranularityToWrite) {
  Recording.Answer = Answer;
  Recording.GranularityToWrite = GranularityToWrite;
  Recording.Calls = 0;
  Recording.Last.Slot = 0;
  Recording.Last.This = nullptr;
  Recording.Last.Start = 0;
  Recording.Last.Length = 0;
  Recording.Last.Pointer = nullptr;
}
