// A recording fake of the consumed EFI_LEGACY_REGION_PROTOCOL, freestanding so that the host
// unit tests and the firmware test application use the very same one. Each operation records
// which slot was called and with what, writes a chosen granularity where it has one, and
// answers a chosen status.
#pragma once
#include "../../firmware/legacy_region_protocol.h"

struct RecordedCall {
  UINT32 Slot;  // 1 Decode, 2 Lock, 3 BootLock, 4 UnLock
  EFI_LEGACY_REGION_PROTOCOL* This;
  UINT32 Start;
  UINT32 Length;
  const void* Pointer;  // On for Decode, Granularity for the others
};

struct RecordingState {
  EFI_STATUS Answer;
  UINT32 GranularityToWrite;  // stored through a non-null Granularity by slots 2 to 4
  UINT32 Calls;
  RecordedCall Last;
};

inline constexpr UINT32 ConsumedDecodeSlot = 1;
inline constexpr UINT32 ConsumedLockSlot = 2;
inline constexpr UINT32 ConsumedBootLockSlot = 3;
inline constexpr UINT32 ConsumedUnLockSlot = 4;

extern const EFI_LEGACY_REGION_PROTOCOL RecordingLegacyRegion;
extern RecordingState Recording;

void ResetRecording(EFI_STATUS Answer, UINT32 GranularityToWrite);

// The address to install or hand out as the consumed record.
inline EFI_LEGACY_REGION_PROTOCOL* RecordingLegacyRegionRecord() {
  return const_cast<EFI_LEGACY_REGION_PROTOCOL*>(&RecordingLegacyRegion);
}
