// The table of cases every build of the Legacy Region 2 operations must pass, as data and one
// runner, freestanding: the host unit tests run it against the compiled sources, and the
// firmware test application runs it against the record the firmware handed back after loading
// the real image. The record under test must forward to RecordingLegacyRegion.
#pragma once
#include "../../firmware/legacy_region2_protocol.h"

// Produced operations that take a range, in record order.
inline constexpr UINT32 OpDecode = 0;
inline constexpr UINT32 OpLock = 1;
inline constexpr UINT32 OpBootLock = 2;
inline constexpr UINT32 OpUnLock = 3;
inline constexpr UINT32 OpGetInfo = 4;
const char* OperationName(UINT32 Operation);

struct RangeRow {
  const char* Name;
  UINT32 Start;
  UINT32 Length;
  bool Passes;  // lies within 0xC0000..0xFFFFF by the range test
};

inline constexpr RangeRow RangeRows[] = {
    {"start one below the region", 0xBFFFF, 1, false},
    {"start one below, length 0", 0xBFFFF, 0, false},
    {"start one below, reaching in", 0xBFFFF, 0x8001, false},
    {"start 0", 0, 0xC8000, false},
    {"the whole region", 0xC0000, 0x40000, true},
    {"the whole region and one byte", 0xC0000, 0x40001, false},
    {"a C-segment window", 0xC8000, 0x4000, true},
    {"the last byte", 0xFFFFF, 1, true},
    {"the last byte and one beyond", 0xFFFFF, 2, false},
    {"length 0 at the first address", 0xC0000, 0, true},
    {"length 0 one past the region", 0x100000, 0, true},
    {"length 0 two past the region", 0x100001, 0, false},
    {"start+length wraps to 0 in 32 bits", 0xC0000, 0xFFF40000, false},
    {"last address wraps to 0 in 32 bits", 0xC0000, 0xFFF40001, false},
    {"last address wraps into the region", 0xD0000, 0xFFFF0000, false},
    {"largest length", 0xC0000, 0xFFFFFFFF, false},
    {"highest start", 0xFFFFFFFF, 1, false},
};

// What the consumed operation answers: success, a warning and an error all come back as they are.
inline constexpr EFI_STATUS ConsumedAnswers[] = {EFI_SUCCESS, EFI_WARN_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR};

struct RegionCheckFailure {
  const char* Case;
  UINT32 Operation;
  UINT32 Start;
  UINT32 Length;
  EFI_STATUS Answer;     // what the consumed fake answered
  const char* ThisKind;  // which This the operation was called with
  const char* Check;     // what differed
  UINT64 Got;
  UINT64 Want;
};

using RegionFailureSink = void (*)(void* Context, const RegionCheckFailure& Failure);

struct RegionTally {
  UINT32 Passed;
  UINT32 Failed;
};

// Groups of cases, to run one at a time or all together.
inline constexpr UINT32 RangedCases = 1;           // every range row x operation x answer x This
inline constexpr UINT32 NullGranularityCases = 2;  // the null-Granularity decisions
inline constexpr UINT32 GetInfoCases = 4;          // GetInfo answers alone and writes nothing
inline constexpr UINT32 AllRegionCases = RangedCases | NullGranularityCases | GetInfoCases;

// Runs the chosen groups through Record; each case that fails reports every check that failed.
RegionTally RunRegionCases(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Groups, RegionFailureSink Sink, void* Context);
// How many cases those groups hold.
UINT32 RegionCaseCount(UINT32 Groups);
