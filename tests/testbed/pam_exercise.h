// The Legacy Region 2 protocol on the machine's real legacy region: through a located record
// alone, a window of the region switched between RAM and the PCI side, the PAM registers checked
// after each step, and restored at the end.
#pragma once
#include "../../firmware/legacy_region2_protocol.h"

inline constexpr UINT32 PamExerciseChecks = 18;
void ExercisePam(EFI_LEGACY_REGION2_PROTOCOL* Record);

// 3 checks: Decode off, UnLock and Lock of [Start, Start + Length), a range that runs past
// 0xFFFFF, each refused with EFI_INVALID_PARAMETER, Granularity left alone, no PAM register
// changed.
inline constexpr UINT32 RangeRefusedChecks = 3;
void CheckRangeRefused(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Start, UINT32 Length);
