/*
 * Tallies checks in Passed and Failed, prints failures to the console, and carries out the test
 * steps: looking for protocols, installing a fake of the consumed one, examining the published
 * record, running the case table and loading images. Self, St and Bs are used without a null test,
 * so TestBedMain sets them before it starts a run. A failed check is counted and printed but stops
 * nothing by itself; the bool or null result lets the caller decide. FindPublishedRecord and
 * ChainRecord are two ways to get the kind of record that RunTable exercises.
 */
#include "testbed.h"

#include "../../firmware/efi_runtime_services.h"
#include "../cases/recording_legacy_region.h"
#include "../cases/region_cases.h"
#include "boot_disk.h"
#include "testbed_console.h"

constinit EFI_HANDLE Self = nullptr;
constinit EFI_SYSTEM_TABLE* St = nullptr;
constinit EFI_BOOT_SERVICES* Bs = nullptr;
constinit UINT32 Passed = 0;
constinit UINT32 Failed = 0;

void Step(const char* Name) {
  Say("step: ");
  Say(Name);
  SayLine();
}

bool Check(bool Ok, const char* What) {
  if (Ok) {
    ++Passed;
  } else {
    ++Failed;
    Say("FAIL ");
    Say(What);
    SayLine();
  }
  return Ok;
}

// Counts one check whichever way it goes. A mismatch is counted here and not through Check, which
// would end the line before the two statuses are printed.
bool CheckStatus(EFI_STATUS Got, EFI_STATUS Want, const char* What) {
  if (Got == Want) return Check(true, What);
  ++Failed;
  Say("FAIL ");
  Say(What);
  Say(": ");
  SayStatus(Got);
  Say(", want ");
  SayStatus(Want);
  SayLine();
  return false;
}

void CheckSecureBootEnforced() {
  Step("Secure Boot enforced");
  UINT8 SecureBoot = 0;
  // In and out: the room offered on entry, the variable's own size on return, which is why the
  // check below also wants exactly one byte.
  UINTN Size = sizeof SecureBoot;
  const EFI_STATUS Status = St->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &Size, &SecureBoot);
  Say("  SecureBoot variable -> ");
  SayStatus(Status);
  Say(", value ");
  SayHex(SecureBoot);
  SayLine();
  Check(Status == EFI_SUCCESS && Size == 1 && SecureBoot == 1, "Secure Boot is not enforced");
}

bool IsInstalled(const EFI_GUID& Guid) {
  void* Interface = nullptr;
  return Bs->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

bool Within(const EFI_LOADED_IMAGE_PROTOCOL* Image, const void* Address) {
  const UINT64 Base = reinterpret_cast<UINTN>(Image->ImageBase);
  const UINT64 At = reinterpret_cast<UINTN>(Address);
  // The first test keeps the subtraction from wrapping, and comparing the distance avoids a Base +
  // ImageSize that could overflow. With base 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is
  // not.
  return At >= Base && At - Base < Image->ImageSize;
}

void SayLoadedImage(const EFI_LOADED_IMAGE_PROTOCOL* Loaded) {
  Say("  loaded at ");
  SayHex(reinterpret_cast<UINTN>(Loaded->ImageBase));
  Say(", size ");
  SayHex(Loaded->ImageSize);
  Say(", code type ");
  SayHex(Loaded->ImageCodeType);
  Say(", data type ");
  SayHex(Loaded->ImageDataType);
  SayLine();
}

void SayCall(const char* What, EFI_STATUS Status) {
  Say("  ");
  Say(What);
  Say(" -> ");
  SayStatus(Status);
  SayLine();
}

// Leaves the line open, unlike SayCall, so the caller can add to it and must end it.
void SayRangeCall(const char* Call, UINT32 Start, UINT32 Length, EFI_STATUS Status) {
  Say("  ");
  Say(Call);
  Say("(");
  SayHex(Start);
  Say(", ");
  SayHex(Length);
  Say(") -> ");
  SayStatus(Status);
}

void CheckNothingInstalled() {
  // Has to come before InstallFake and any load, since either protocol being present already would
  // make later findings meaningless.
  Step("nothing installed before any load");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol present before the driver was loaded");
  Check(!IsInstalled(LegacyRegionGuid), "the platform already provides the consumed protocol");
}

bool InstallFake(EFI_HANDLE* FakeHandle) {
  Step("installing the recording fake of the consumed protocol");
  *FakeHandle = nullptr;
  // The null handle makes the firmware create a new one and store it in FakeHandle;
  // FindPublishedRecord later needs it to tell the driver's handle from this one.
  const EFI_STATUS Status = Bs->InstallProtocolInterface(FakeHandle, &LegacyRegionGuid, EFI_NATIVE_INTERFACE,
                                                         RecordingLegacyRegionRecord());
  return CheckStatus(Status, EFI_SUCCESS, "InstallProtocolInterface of the fake");
}

EFI_LEGACY_REGION2_PROTOCOL* FindPublishedRecord(const EFI_LOADED_IMAGE_PROTOCOL* Loaded, EFI_HANDLE Image,
                                                 EFI_HANDLE FakeHandle) {
  Step("finding the published record");
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &LegacyRegion2Guid, nullptr, &Count, &Handles);
  // One failed check here ends the search, so fewer checks are counted than in a full pass, which
  // makes four.
  if (!Check(Status == EFI_SUCCESS && Count == 1, "Legacy Region 2 protocol not on exactly one handle")) return nullptr;
  const EFI_HANDLE Published = Handles[0];
  // The firmware allocated the handle buffer for the caller to free, so the one handle is copied
  // out first.
  Bs->FreePool(Handles);
  Check(Published != Image && Published != Self && Published != FakeHandle,
        "Legacy Region 2 protocol not on a new handle of its own");
  EFI_LEGACY_REGION2_PROTOCOL* Record = nullptr;
  Status = Bs->HandleProtocol(Published, &LegacyRegion2Guid, reinterpret_cast<void**>(&Record));
  // Nothing may be read through Record until the call has succeeded and the address is known to
  // start inside the image; the checks below dereference it.
  if (!Check(Status == EFI_SUCCESS && Within(Loaded, Record), "the record does not lie inside the driver image"))
    return nullptr;
  // A failure here, like a wrong handle above, is counted but the record is still returned.
  Check(Within(Loaded, reinterpret_cast<void*>(Record->Decode)) && Within(Loaded, reinterpret_cast<void*>(Record->Lock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->BootLock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->UnLock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->GetInfo)),
        "an operation of the record points outside the driver image");
  Say("  record at ");
  SayHex(reinterpret_cast<UINTN>(Record));
  Say(" on handle ");
  SayHex(reinterpret_cast<UINTN>(Published));
  SayLine();
  return Record;
}

namespace {

// Only prints: the context pointer is unused, and the failure is counted through the tally that
// RunTable receives.
void ReportCaseFailure(void*, const RegionCheckFailure& F) {
  Say("FAIL ");
  Say(OperationName(F.Operation));
  Say("(Start=");
  SayHex(F.Start);
  Say(", Length=");
  SayHex(F.Length);
  Say(") [");
  Say(F.Case);
  Say("], consumed answers ");
  SayStatus(F.Answer);
  Say(", This=");
  Say(F.ThisKind);
  Say(": ");
  Say(F.Check);
  Say(" is ");
  SayHex(F.Got);
  Say(", want ");
  SayHex(F.Want);
  SayLine();
}

}  // namespace

void RunTable(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  Step("the operations table through the located record");
  const RegionTally Tally = RunRegionCases(Record, AllRegionCases, ReportCaseFailure, nullptr);
  // The table's results enter the totals here, in one go after the last case.
  Passed += Tally.Passed;
  Failed += Tally.Failed;
  Say("  ");
  SayDecimal(Tally.Passed);
  Say(" of ");
  SayDecimal(RegionCaseCount(AllRegionCases));
  Say(" cases passed");
  SayLine();
}

UINT32 TableChecks() { return RegionCaseCount(AllRegionCases); }

namespace {

// StartImage runs only after a successful load, so the status returned is that of the first call
// to fail. No check is counted here; that is left to the callers.
EFI_STATUS LoadStartAndSay(const CHAR16* FileName, const char* What) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFromOwnDisk(&Image, FileName);
  if (Status == EFI_SUCCESS) Status = Bs->StartImage(Image, nullptr, nullptr);
  Say("  ");
  Say(What);
  Say(": LoadImage and StartImage -> ");
  SayStatus(Status);
  SayLine();
  return Status;
}

// 1 check: Guid installed, by the firmware already or by FileName loaded now.
bool InstallUnlessResident(const EFI_GUID& Guid, const CHAR16* FileName, const char* What, const char* Missing) {
  if (IsInstalled(Guid)) {
    Say("  ");
    Say(What);
    Say(": installed by the firmware already, not loaded");
    SayLine();
  } else {
    // The status is printed but not judged. What counts is whether the protocol is there
    // afterwards, so a failed load shows up as the missing protocol below.
    LoadStartAndSay(FileName, What);
  }
  return Check(IsInstalled(Guid), Missing);
}

}  // namespace

bool LoadAndStart(const CHAR16* FileName, const char* What) {
  return CheckStatus(LoadStartAndSay(FileName, What), EFI_SUCCESS, What);
}

EFI_LEGACY_REGION2_PROTOCOL* ChainRecord() {
  Step("the QEMU provider and the driver: the firmware's own, or loaded from the disk");
  // The provider comes first because the driver consumes its protocol. If it is missing, the
  // driver is not loaded at all and one check is counted in place of three.
  if (!InstallUnlessResident(LegacyRegionGuid, ProviderFileName, "QEMU Legacy Region provider",
                             "no Legacy Region protocol installed") ||
      !InstallUnlessResident(LegacyRegion2Guid, DriverFileName, "Legacy Region 2 driver",
                             "no Legacy Region 2 protocol installed"))
    return nullptr;
  EFI_LEGACY_REGION2_PROTOCOL* Record = nullptr;
  if (!CheckStatus(Bs->LocateProtocol(&LegacyRegion2Guid, nullptr, reinterpret_cast<void**>(&Record)), EFI_SUCCESS,
                   "LocateProtocol of Legacy Region 2"))
    return nullptr;
  return Record;
}
