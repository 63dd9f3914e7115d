// The wrong-architecture run: the driver built for the other architecture (the x86-64 image in
// IA32 firmware, or the reverse) must never run and must publish nothing, even with the consumed
// protocol installed; this architecture's image then shows that the same set-up does publish.
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr const CHAR16 OtherArchDriverFileName[] = u"\\LegacyRegion2Bridge.other-arch.efi";
constexpr UINT32 WrongArchChecks = 7;

}  // namespace

UINT32 WrongArchRunPlan() { return WrongArchChecks; }

void RunWrongArch() {
  CheckNothingInstalled();
  EFI_HANDLE FakeHandle;
  if (!InstallFake(&FakeHandle)) return;

  // Firmware may refuse the image at LoadImage (U-Boot: EFI_LOAD_ERROR) or load it and refuse to
  // start it (OVMF: EFI_UNSUPPORTED); either is a refusal, and nothing may be published.
  Step("the other architecture's driver is refused");
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFromOwnDisk(&Image, OtherArchDriverFileName);
  SayCall("LoadImage", Status);
  bool Refused = EFI_ERROR(Status);
  if (Status == EFI_SUCCESS) {
    Status = Bs->StartImage(Image, nullptr, nullptr);
    SayCall("StartImage", Status);
    Refused = Status == EFI_UNSUPPORTED;
    if (Status != EFI_SUCCESS) Bs->UnloadImage(Image);
  }
  Check(Refused, "the other architecture's driver was neither refused at load nor at start with EFI_UNSUPPORTED");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol published by the other architecture's driver");

  Step("this architecture's driver, with the same protocol installed, publishes");
  if (!LoadAndStart(DriverFileName, "Legacy Region 2 driver")) return;
  Check(IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol not published by this architecture's driver");
}
