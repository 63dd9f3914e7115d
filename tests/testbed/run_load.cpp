// The load run: the driver loaded from a file on the boot disk, as a shell or boot manager
// loads it, first without the consumed protocol (the entry must fail and publish nothing), then
// with the recording fake installed; then one narrated call of each operation and the shared
// table of cases through the record the firmware handed back.
#include "../cases/recording_legacy_region.h"
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

// Counts the checks made in RunLoad itself and in the helpers it calls, apart from RunTable's;
// Demonstrate only reports and adds none. A check added to or taken from that path must change
// this number too.
constexpr UINT32 LoadRunChecks = 14;

void SayConsumedCall() {
  if (Recording.Calls == 0) {
    Say("; the consumed record was not called");
    return;
  }
  static const char* const SlotNames[] = {"?", "Decode", "Lock", "BootLock", "UnLock"};
  // A slot number above 4 would index past the names, so it falls back to the "?" of slot 0.
  Say("; consumed ");
  Say(SlotNames[Recording.Last.Slot <= 4 ? Recording.Last.Slot : 0]);
  Say("(This=");
  Say(Recording.Last.This == RecordingLegacyRegionRecord() ? "the fake" : "another record");
  Say(", Start=");
  SayHex(Recording.Last.Start);
  Say(", Length=");
  SayHex(Recording.Last.Length);
  Say(")");
}

// One call of each operation, told as a firmware engineer would want to read it.
void Demonstrate(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  UINT32 Granularity;
  BOOLEAN On = TRUE;
  // Granularity comes as a pointer because the operation is itself an argument of Tell: the value
  // is read in the body, after the call has stored it, where a copy could have been taken before.
  const auto Tell = [](const char* Call, EFI_STATUS Status, const UINT32* Granularity) {
    Say("  ");
    Say(Call);
    Say(" -> ");
    SayStatus(Status);
    if (Granularity != nullptr) {
      Say(", Granularity=");
      SayHex(*Granularity);
    }
    SayConsumedCall();
    SayLine();
  };
  // Reset before each operation, so that the line tells of this call alone; otherwise one that
  // forwards nothing would show the call before it.
  ResetRecording(EFI_SUCCESS, 0x4000);
  Granularity = 0xFFFF;
  Tell("Decode(Start=0xC0000, Length=0x8000, On=TRUE)", Record->Decode(Record, 0xC0000, 0x8000, &Granularity, &On),
       &Granularity);
  ResetRecording(EFI_SUCCESS, 0x4000);
  Tell("UnLock(Start=0xC0000, Length=0x8000)", Record->UnLock(Record, 0xC0000, 0x8000, &Granularity), &Granularity);
  ResetRecording(EFI_DEVICE_ERROR, 0x4000);
  Tell("Lock(Start=0xC0000, Length=0x8000), consumed Lock failing", Record->Lock(Record, 0xC0000, 0x8000, &Granularity),
       &Granularity);
  ResetRecording(EFI_SUCCESS, 0x4000);
  // The range starts one byte below 0xC0000 and ends at 0xC000E. With 0xFFFF put back, the printed
  // line shows whether the call stored a granularity.
  Granularity = 0xFFFF;
  Tell("Lock(Start=0xBFFFF, Length=0x10)", Record->Lock(Record, 0xBFFFF, 0x10, &Granularity), &Granularity);
  ResetRecording(EFI_SUCCESS, 0x4000);
  Tell("BootLock(Start=0xF0000, Length=0x10000)", Record->BootLock(Record, 0xF0000, 0x10000, &Granularity),
       &Granularity);
  UINT32 Count = 0;
  EFI_LEGACY_REGION_DESCRIPTOR* Descriptor = nullptr;
  ResetRecording(EFI_SUCCESS, 0x4000);
  Tell("GetInfo()", Record->GetInfo(Record, &Count, &Descriptor), nullptr);
}

}  // namespace

UINT32 LoadRunPlan() { return LoadRunChecks + TableChecks(); }

// Loads the same driver file twice, and the order matters: the first start needs the consumed
// protocol absent, the second needs the fake in place. Most failed steps return early, since what
// follows would have no image or record to work on.
void RunLoad() {
  CheckNothingInstalled();

  Step("driver started without the consumed protocol");
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFromOwnDisk(&Image, DriverFileName);
  SayCall("LoadImage", Status);
  if (!CheckStatus(Status, EFI_SUCCESS, "LoadImage of the driver")) return;
  Status = Bs->StartImage(Image, nullptr, nullptr);
  SayCall("StartImage", Status);
  CheckStatus(Status, EFI_NOT_FOUND, "StartImage without the consumed protocol");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol published although the lookup failed");

  EFI_HANDLE FakeHandle;
  if (!InstallFake(&FakeHandle)) return;

  Step("driver started with the consumed protocol");
  // Loaded afresh because the firmware unloads an image whose entry point returns an error, so the
  // first handle is no longer usable.
  Status = LoadFromOwnDisk(&Image, DriverFileName);
  SayCall("LoadImage", Status);
  if (!CheckStatus(Status, EFI_SUCCESS, "LoadImage of the driver")) return;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Status = Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded));
  if (!CheckStatus(Status, EFI_SUCCESS, "Loaded Image protocol of the driver")) return;
  SayLoadedImage(Loaded);
  // These memory types are the mark of a boot-services driver; one built as a runtime driver would
  // get the runtime types and fail here.
  Check(Loaded->ImageCodeType == EfiBootServicesCode && Loaded->ImageDataType == EfiBootServicesData,
        "driver not loaded as boot-services code and data");
  Status = Bs->StartImage(Image, nullptr, nullptr);
  SayCall("StartImage", Status);
  if (!CheckStatus(Status, EFI_SUCCESS, "StartImage with the consumed protocol")) return;

  EFI_LEGACY_REGION2_PROTOCOL* Record = FindPublishedRecord(Loaded, Image, FakeHandle);
  if (Record == nullptr) return;
  Step("each operation once");
  // Comes before the table so that the log opens with one readable line per operation.
  Demonstrate(Record);
  RunTable(Record);
}
