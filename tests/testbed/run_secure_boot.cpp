// The Secure Boot run, under enforced Secure Boot: the unsigned and the altered driver images
// must be refused, then the signed one goes through the whole load run.
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr const CHAR16 UnsignedDriverFileName[] = u"\\LegacyRegion2Bridge.unsigned.efi";
constexpr const CHAR16 TamperedDriverFileName[] = u"\\LegacyRegion2Bridge.tampered.efi";
constexpr UINT32 SecureBootChecks = SecureBootEnforcedChecks + 4;  // before the load run

// An image the firmware must refuse under Secure Boot. LoadImage has two refusals: not loaded
// at all (EFI_ACCESS_DENIED, what OVMF answers), or loaded but never to be started
// (EFI_SECURITY_VIOLATION). Any other answer is a failure; an image that was loaded all the
// same is unloaded again without being started.
void CheckRefused(const CHAR16* FileName, const char* What) {
  EFI_HANDLE Image = nullptr;
  const EFI_STATUS Status = LoadFromOwnDisk(&Image, FileName);
  Say("  LoadImage of the ");
  Say(What);
  Say(" -> ");
  SayStatus(Status);
  SayLine();
  if (Image != nullptr) Bs->UnloadImage(Image);
  if (!Check(Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION, "the firmware did not refuse an image")) {
    Say("  (that was the ");
    Say(What);
    Say(")");
    SayLine();
  }
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol present after a refused load");
}

}  // namespace

UINT32 SecureBootRunPlan() { return SecureBootChecks + LoadRunPlan(); }

void RunSecureBoot() {
  CheckSecureBootEnforced();
  Step("refusing the unsigned driver image");
  CheckRefused(UnsignedDriverFileName, "unsigned driver image");
  Step("refusing the driver image altered after signing");
  CheckRefused(TamperedDriverFileName, "driver image altered after signing");
  RunLoad();
}
