// The chain run, on a machine whose chipset switches the legacy region: the test application
// loads the QEMU provider of the consumed protocol and then the driver, and calls the Legacy
// Region 2 protocol only; the driver forwards to the provider, and the provider programs the
// host bridge.
#include "boot_disk.h"
#include "pam_exercise.h"
#include "runs.h"
#include "testbed.h"

namespace {
constexpr UINT32 ChainRunChecks = 6;  // and the exercise; no table: the provider is real
}

UINT32 ChainRunPlan() { return ChainRunChecks + PamExerciseChecks; }

void RunChain() {
  CheckNothingInstalled();
  Step("loading the QEMU provider, then the driver");
  if (!LoadAndStart(ProviderFileName, "QEMU Legacy Region provider")) return;
  Check(IsInstalled(LegacyRegionGuid), "the provider did not install the consumed protocol");
  if (!LoadAndStart(DriverFileName, "Legacy Region 2 driver")) return;
  EFI_LEGACY_REGION2_PROTOCOL* Record = nullptr;
  if (!CheckStatus(Bs->LocateProtocol(&LegacyRegion2Guid, nullptr, reinterpret_cast<void**>(&Record)), EFI_SUCCESS,
                   "LocateProtocol of Legacy Region 2"))
    return;
  ExercisePam(Record);
}
