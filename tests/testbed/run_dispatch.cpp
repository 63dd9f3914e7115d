// The dispatch run: the driver packaged as a firmware file in a volume, handed to the DXE
// dispatcher, which must hold it back until the consumed protocol is installed; then the shared
// table of cases through the record it published.
#include "../../firmware/dxe_services.h"
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr const CHAR16 VolumeFileName[] = u"\\LegacyRegion2Bridge.fv";
constexpr UINT32 DispatchRunChecks = 16;

EFI_DXE_SERVICES* FindDxeServices() {
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& Entry = St->ConfigurationTable[I];
    if (EfiGuidEqual(Entry.VendorGuid, EFI_DXE_SERVICES_TABLE_GUID))
      return static_cast<EFI_DXE_SERVICES*>(Entry.VendorTable);
  }
  return nullptr;
}

// Every image load, seen from a Loaded Image protocol notification while the image is still
// loaded: an image whose entry fails is unloaded again and leaves nothing else behind.
struct SeenImage {
  EFI_HANDLE Image;
  EFI_HANDLE Device;
};
SeenImage SeenImages[64];
UINT32 SeenCount = 0;
void* LoadRegistration = nullptr;
bool Watching = false;  // off while the first look passes over the images loaded before

void EFIAPI OnImageLoaded(EFI_EVENT, void*) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof Handle;
    if (Bs->LocateHandle(ByRegisterNotify, nullptr, LoadRegistration, &Size, &Handle) != EFI_SUCCESS) return;
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
    if (Watching && SeenCount < sizeof SeenImages / sizeof SeenImages[0] &&
        Bs->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded)) == EFI_SUCCESS)
      SeenImages[SeenCount++] = {Handle, Loaded->DeviceHandle};
  }
}

// The image loaded from Device, or null.
EFI_HANDLE ImageLoadedFrom(EFI_HANDLE Device, UINT32* Loads) {
  EFI_HANDLE Found = nullptr;
  *Loads = 0;
  for (UINT32 I = 0; I < SeenCount; ++I)
    if (SeenImages[I].Device == Device) {
      Found = SeenImages[I].Image;
      ++*Loads;
    }
  return Found;
}

}  // namespace

UINT32 DispatchRunPlan() { return DispatchRunChecks + TableChecks(); }

void RunDispatch() {
  Step("reading the volume and finding the DXE services table");
  UINTN VolumeSize = 0;
  UINT8* Volume = ReadOwnFile(VolumeFileName, &VolumeSize);
  if (!Check(Volume != nullptr, "no LegacyRegion2Bridge.fv on the boot disk")) return;
  EFI_DXE_SERVICES* Dxe = FindDxeServices();
  if (!Check(Dxe != nullptr, "no DXE services table in the configuration table")) return;
  Say("  volume of ");
  SayHex(VolumeSize);
  Say(" bytes at ");
  SayHex(reinterpret_cast<UINTN>(Volume));
  SayLine();
  CheckNothingInstalled();

  Step("watching image loads");
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnImageLoaded, nullptr, &Event);
  if (Status == EFI_SUCCESS) Status = Bs->RegisterProtocolNotify(&EFI_LOADED_IMAGE_PROTOCOL_GUID, Event, &LoadRegistration);
  if (!CheckStatus(Status, EFI_SUCCESS, "Loaded Image notification")) return;
  OnImageLoaded(Event, nullptr);  // the first look returns the images loaded so far
  Watching = true;

  Step("dispatching the volume without the consumed protocol");
  EFI_HANDLE VolumeHandle = nullptr;
  Status = Dxe->ProcessFirmwareVolume(Volume, VolumeSize, &VolumeHandle);
  SayCall("ProcessFirmwareVolume", Status);
  if (!CheckStatus(Status, EFI_SUCCESS, "ProcessFirmwareVolume")) return;
  Status = Dxe->Dispatch();
  SayCall("Dispatch", Status);
  UINT32 Loads = 0;
  Check(ImageLoadedFrom(VolumeHandle, &Loads) == nullptr, "the dispatcher loaded the driver before its dependency held");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol published without the consumed protocol");

  EFI_HANDLE FakeHandle;
  if (!InstallFake(&FakeHandle)) return;

  Step("dispatching again with the consumed protocol");
  Status = Dxe->Dispatch();
  SayCall("Dispatch", Status);
  CheckStatus(Status, EFI_SUCCESS, "Dispatch with the consumed protocol");
  const EFI_HANDLE Image = ImageLoadedFrom(VolumeHandle, &Loads);
  if (!Check(Image != nullptr && Loads == 1, "the driver was not loaded from the volume exactly once")) return;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Status = Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded));
  if (!CheckStatus(Status, EFI_SUCCESS, "Loaded Image protocol of the dispatched driver")) return;
  SayLoadedImage(Loaded);

  EFI_LEGACY_REGION2_PROTOCOL* Record = FindPublishedRecord(Loaded, Image, FakeHandle);
  if (Record == nullptr) return;
  RunTable(Record);
  Bs->CloseEvent(Event);
}
