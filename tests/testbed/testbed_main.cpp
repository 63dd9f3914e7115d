// The firmware test application. It plays the platform and checks the driver as the firmware
// loaded and relocated it. Its boot disk holds a run file, \testbed-run, naming the run (one
// file each, see runs.h); without one it makes the load run. It writes its results to the debug
// port, then powers the machine off.
#include "../../firmware/efi_runtime_services.h"
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr TestRun Runs[] = {
    {"load", "loaded from a file", LoadRunPlan, RunLoad},
    {"dispatch", "dispatched from a firmware volume", DispatchRunPlan, RunDispatch},
    {"secure-boot", "loaded from a file under Secure Boot", SecureBootRunPlan, RunSecureBoot},
    {"chain", "on the QEMU chipset provider", ChainRunPlan, RunChain},
    {"wrong-arch", "the other architecture's driver refused", WrongArchRunPlan, RunWrongArch},
    {"resident", "dispatched at boot from the platform's flash image", ResidentRunPlan, RunResident},
    {"resident-removed", "the driver removed from the platform's flash image", ResidentRemovedRunPlan,
     RunResidentRemoved},
    {"resident-secure-boot", "dispatched at boot from the platform's flash image, under Secure Boot",
     ResidentSecureBootRunPlan, RunResidentSecureBoot},
    {"shadow", "PCI option ROMs shadowed into the legacy region", ShadowRunPlan, RunShadow},
    {"decompress", "the firmware's EFI decompression of buffers our encoder compressed", DecompressRunPlan,
     RunDecompress},
    {"check", "the check application: a legacy ROM run from the shadow", CheckRunPlan, RunCheck},
};

// Whether the run file's line names the run: its first word.
bool NamesRun(const char* Line, const char* Name) {
  while (*Name != 0 && *Name == *Line) ++Name, ++Line;
  return *Name == 0 && (*Line == 0 || *Line == ' ');
}

const TestRun* PickRun() {
  char Name[32];
  if (!ReadOwnTextFile(RunFileName, Name, sizeof Name)) return &Runs[0];
  for (const TestRun& Run : Runs)
    if (NamesRun(Name, Run.Name)) return &Run;
  Say("unknown run in \\testbed-run: ");
  Say(Name);
  SayLine();
  return nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestBedMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  Self = ImageHandle;
  St = SystemTable;
  Bs = SystemTable->BootServices;
  ConsoleInit(SystemTable);
  SayLine();
  const TestRun* Run = PickRun();
  if (Run != nullptr) {
    Say("Legacy Region 2 driver test bed: ");
    Say(Run->Description);
    SayLine();
    Say("plan ");
    SayDecimal(Run->Plan());
    SayLine();
    Run->Run();
  }
  Step("done");
  SayDecimal(Passed);
  Say(" passed, ");
  SayDecimal(Failed);
  Say(" failed");
  SayLine();
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
