// The operations of the produced record, compiled for the host, against the shared table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../../region_service/legacy_region2_service.h"
#include "../cases/recording_legacy_region.h"
#include "../cases/region_cases.h"

namespace {

void ReportFailure(void*, const RegionCheckFailure& F) {
  char Line[320];
  std::snprintf(Line, sizeof Line, "%s(Start=0x%X, Length=0x%X) [%s], consumed answers 0x%llX, This=%s: %s is 0x%llX, want 0x%llX",
                OperationName(F.Operation), F.Start, F.Length, F.Case, F.Answer, F.ThisKind, F.Check, F.Got, F.Want);
  ADD_FAILURE() << Line;
}

class RegionOperations : public ::testing::Test {
 protected:
  void SetUp() override { ConsumedLegacyRegion = RecordingLegacyRegionRecord(); }
  void TearDown() override { ConsumedLegacyRegion = nullptr; }

  static void ExpectAllPass(UINT32 Groups) {
    auto* Record = const_cast<EFI_LEGACY_REGION2_PROTOCOL*>(&ProducedLegacyRegion2);
    const RegionTally Tally = RunRegionCases(Record, Groups, ReportFailure, nullptr);
    EXPECT_EQ(Tally.Failed, 0u);
    EXPECT_EQ(Tally.Passed, RegionCaseCount(Groups));
  }
};

// Range boundaries (both ends, length 0, 32-bit wrap) through Decode, Lock, BootLock and UnLock;
// forwarding to the right slot with exact arguments and the consumed record as This; statuses
// passed through; nothing written or called on a failing range; This ignored.
TEST_F(RegionOperations, EveryRangeThroughEveryOperation) { ExpectAllPass(RangedCases); }

TEST_F(RegionOperations, NullGranularity) { ExpectAllPass(NullGranularityCases); }

TEST_F(RegionOperations, GetInfoIsUnsupportedAndWritesNothing) { ExpectAllPass(GetInfoCases); }

}  // namespace
