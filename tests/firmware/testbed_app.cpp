// The firmware test application. It plays the platform: it provides a recording fake of the
// consumed protocol and checks the driver as the firmware loaded and relocated it. What it runs
// depends on its boot disk:
//  - with LegacyRegion2Bridge.fv there, it hands that volume to the DXE dispatcher, first
//    without the consumed protocol (the driver must be held back), then with it;
//  - with LegacyRegion2Bridge.unsigned.efi there, it runs under enforced Secure Boot: that image
//    and LegacyRegion2Bridge.tampered.efi must be refused, then the signed image runs as below;
//  - with QemuLegacyRegion.efi there, it loads that provider of the consumed protocol and then
//    the driver, and checks through the Legacy Region 2 protocol alone that the machine's
//    legacy region really switches between RAM and the PCI side;
//  - otherwise it loads LegacyRegion2Bridge.efi from the disk as a boot manager or shell would.
// Results go to the debug port: a "plan N" line first, a "step:" line as each step starts, a
// "FAIL" line per failed check, and "N passed, N failed" last; then the machine powers off.
#include "../../firmware/device_path_protocol.h"
#include "../../firmware/dxe_services.h"
#include "../../firmware/efi_boot_services.h"
#include "../../firmware/efi_runtime_services.h"
#include "../../firmware/efi_system_table.h"
#include "../../firmware/legacy_region2_protocol.h"
#include "../../firmware/loaded_image_protocol.h"
#include "../../firmware/simple_file_system_protocol.h"
#include "../../platform/qemu/pci_config.h"
#include "../cases/protocol_guid_bytes.h"
#include "../cases/recording_legacy_region.h"
#include "../cases/region_cases.h"
#include "testbed_console.h"

namespace {

constexpr EFI_GUID LegacyRegion2Guid = GuidFromBytes(LegacyRegion2GuidBytes);
constexpr EFI_GUID LegacyRegionGuid = GuidFromBytes(LegacyRegionGuidBytes);
constexpr const CHAR16 DriverFileName[] = u"\\LegacyRegion2Bridge.efi";
constexpr const CHAR16 VolumeFileName[] = u"\\LegacyRegion2Bridge.fv";
constexpr const CHAR16 UnsignedDriverFileName[] = u"\\LegacyRegion2Bridge.unsigned.efi";
constexpr const CHAR16 TamperedDriverFileName[] = u"\\LegacyRegion2Bridge.tampered.efi";
constexpr const CHAR16 ProviderFileName[] = u"\\QemuLegacyRegion.efi";

// Checks made by the steps of each run, besides the cases of the shared table.
constexpr UINT32 LoadRunChecks = 14;
constexpr UINT32 DispatchRunChecks = 15;
constexpr UINT32 SecureBootChecks = 5;  // before a load run
constexpr UINT32 ChainRunChecks = 21;   // and no table: the provider is real

EFI_HANDLE Self = nullptr;
EFI_SYSTEM_TABLE* St = nullptr;
EFI_BOOT_SERVICES* Bs = nullptr;
UINT32 Passed = 0;
UINT32 Failed = 0;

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

bool IsInstalled(const EFI_GUID& Guid) {
  void* Interface = nullptr;
  return Bs->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

// The path of a file on the device this application was loaded from: that device's path, a
// file-path node, an end node.
EFI_HANDLE OwnDevice() {
  EFI_LOADED_IMAGE_PROTOCOL* Own = nullptr;
  if (Bs->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Own)) != EFI_SUCCESS)
    return nullptr;
  return Own->DeviceHandle;
}

alignas(8) UINT8 PathBuffer[512];
EFI_DEVICE_PATH_PROTOCOL* FileOnOwnDevice(const CHAR16* Name) {
  EFI_DEVICE_PATH_PROTOCOL* Device = nullptr;
  if (Bs->HandleProtocol(OwnDevice(), &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&Device)) !=
      EFI_SUCCESS)
    return nullptr;
  UINT32 NameBytes = 2;
  for (const CHAR16* C = Name; *C != 0; ++C) NameBytes += 2;
  UINT32 Used = 0;
  const auto* Node = reinterpret_cast<const UINT8*>(Device);
  for (;;) {
    const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node);
    const UINT16 Length = DevicePathNodeLength(Header);
    if (Header->Type == END_DEVICE_PATH_TYPE) break;
    if (Length < 4 || Used + Length + 4 + NameBytes + 4 > sizeof PathBuffer) return nullptr;
    for (UINT16 I = 0; I < Length; ++I) PathBuffer[Used++] = Node[I];
    Node += Length;
  }
  const UINT32 FileNodeLength = 4 + NameBytes;
  PathBuffer[Used++] = MEDIA_DEVICE_PATH;
  PathBuffer[Used++] = MEDIA_FILEPATH_DP;
  PathBuffer[Used++] = static_cast<UINT8>(FileNodeLength);
  PathBuffer[Used++] = static_cast<UINT8>(FileNodeLength >> 8);
  for (const CHAR16* C = Name;; ++C) {
    PathBuffer[Used++] = static_cast<UINT8>(*C);
    PathBuffer[Used++] = static_cast<UINT8>(*C >> 8);
    if (*C == 0) break;
  }
  PathBuffer[Used++] = END_DEVICE_PATH_TYPE;
  PathBuffer[Used++] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  PathBuffer[Used++] = 4;
  PathBuffer[Used++] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(PathBuffer);
}

EFI_STATUS LoadDriver(EFI_HANDLE* Image, const CHAR16* FileName = DriverFileName) {
  EFI_DEVICE_PATH_PROTOCOL* Path = FileOnOwnDevice(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  *Image = nullptr;
  return Bs->LoadImage(FALSE, Self, Path, nullptr, 0, Image);
}

bool Within(const EFI_LOADED_IMAGE_PROTOCOL* Image, const void* Address) {
  const UINT64 Base = reinterpret_cast<UINT64>(Image->ImageBase);
  const UINT64 At = reinterpret_cast<UINT64>(Address);
  return At >= Base && At - Base < Image->ImageSize;
}

void SayCase(const RegionCheckFailure& F) {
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
}

void ReportCaseFailure(void*, const RegionCheckFailure& F) {
  Say("FAIL ");
  SayCase(F);
  Say(": ");
  Say(F.Check);
  Say(" is ");
  SayHex(F.Got);
  Say(", want ");
  SayHex(F.Want);
  SayLine();
}

void SayConsumedCall() {
  if (Recording.Calls == 0) {
    Say("; the consumed record was not called");
    return;
  }
  static const char* const SlotNames[] = {"?", "Decode", "Lock", "BootLock", "UnLock"};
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

void CheckNothingInstalled() {
  Step("nothing installed before any load");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol present before the driver was loaded");
  Check(!IsInstalled(LegacyRegionGuid), "the platform already provides the consumed protocol");
}

bool InstallFake(EFI_HANDLE* FakeHandle) {
  Step("installing the recording fake of the consumed protocol");
  *FakeHandle = nullptr;
  const EFI_STATUS Status = Bs->InstallProtocolInterface(FakeHandle, &LegacyRegionGuid, EFI_NATIVE_INTERFACE,
                                                         RecordingLegacyRegionRecord());
  return CheckStatus(Status, EFI_SUCCESS, "InstallProtocolInterface of the fake");
}

// The one handle with the Legacy Region 2 protocol, and its record; both must be new.
EFI_LEGACY_REGION2_PROTOCOL* FindPublishedRecord(const EFI_LOADED_IMAGE_PROTOCOL* Loaded, EFI_HANDLE Image,
                                                 EFI_HANDLE FakeHandle) {
  Step("finding the published record");
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &LegacyRegion2Guid, nullptr, &Count, &Handles);
  if (!Check(Status == EFI_SUCCESS && Count == 1, "Legacy Region 2 protocol not on exactly one handle")) return nullptr;
  const EFI_HANDLE Published = Handles[0];
  Bs->FreePool(Handles);
  Check(Published != Image && Published != Self && Published != FakeHandle,
        "Legacy Region 2 protocol not on a new handle of its own");
  EFI_LEGACY_REGION2_PROTOCOL* Record = nullptr;
  Status = Bs->HandleProtocol(Published, &LegacyRegion2Guid, reinterpret_cast<void**>(&Record));
  if (!Check(Status == EFI_SUCCESS && Within(Loaded, Record), "the record does not lie inside the driver image"))
    return nullptr;
  Check(Within(Loaded, reinterpret_cast<void*>(Record->Decode)) && Within(Loaded, reinterpret_cast<void*>(Record->Lock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->BootLock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->UnLock)) &&
            Within(Loaded, reinterpret_cast<void*>(Record->GetInfo)),
        "an operation of the record points outside the driver image");
  Say("  record at ");
  SayHex(reinterpret_cast<UINT64>(Record));
  Say(" on handle ");
  SayHex(reinterpret_cast<UINT64>(Published));
  SayLine();
  return Record;
}

void SayLoadedImage(const EFI_LOADED_IMAGE_PROTOCOL* Loaded) {
  Say("  loaded at ");
  SayHex(reinterpret_cast<UINT64>(Loaded->ImageBase));
  Say(", size ");
  SayHex(Loaded->ImageSize);
  Say(", code type ");
  SayHex(Loaded->ImageCodeType);
  Say(", data type ");
  SayHex(Loaded->ImageDataType);
  SayLine();
}

void RunTable(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  Step("the operations table through the located record");
  const RegionTally Tally = RunRegionCases(Record, AllRegionCases, ReportCaseFailure, nullptr);
  Passed += Tally.Passed;
  Failed += Tally.Failed;
  Say("  ");
  SayDecimal(Tally.Passed);
  Say(" of ");
  SayDecimal(RegionCaseCount(AllRegionCases));
  Say(" cases passed");
  SayLine();
}

// The driver loaded from a file on the boot disk, as a shell or boot manager loads it.
void RunLoad() {
  CheckNothingInstalled();

  Step("driver started without the consumed protocol");
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadDriver(&Image);
  Say("  LoadImage -> ");
  SayStatus(Status);
  SayLine();
  if (!CheckStatus(Status, EFI_SUCCESS, "LoadImage of the driver")) return;
  Status = Bs->StartImage(Image, nullptr, nullptr);
  Say("  StartImage -> ");
  SayStatus(Status);
  SayLine();
  CheckStatus(Status, EFI_NOT_FOUND, "StartImage without the consumed protocol");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol published although the lookup failed");

  EFI_HANDLE FakeHandle;
  if (!InstallFake(&FakeHandle)) return;

  Step("driver started with the consumed protocol");
  Status = LoadDriver(&Image);
  Say("  LoadImage -> ");
  SayStatus(Status);
  SayLine();
  if (!CheckStatus(Status, EFI_SUCCESS, "LoadImage of the driver")) return;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Status = Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded));
  if (!CheckStatus(Status, EFI_SUCCESS, "Loaded Image protocol of the driver")) return;
  SayLoadedImage(Loaded);
  Check(Loaded->ImageCodeType == EfiBootServicesCode && Loaded->ImageDataType == EfiBootServicesData,
        "driver not loaded as boot-services code and data");
  Status = Bs->StartImage(Image, nullptr, nullptr);
  Say("  StartImage -> ");
  SayStatus(Status);
  SayLine();
  if (!CheckStatus(Status, EFI_SUCCESS, "StartImage with the consumed protocol")) return;

  EFI_LEGACY_REGION2_PROTOCOL* Record = FindPublishedRecord(Loaded, Image, FakeHandle);
  if (Record == nullptr) return;
  Step("each operation once");
  Demonstrate(Record);
  RunTable(Record);
}

// A file of the boot disk, open for reading; null if it is not there.
EFI_FILE_PROTOCOL* OpenOwnFile(const CHAR16* Name) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  EFI_FILE_PROTOCOL* File = nullptr;
  if (Bs->HandleProtocol(OwnDevice(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&Fs)) !=
          EFI_SUCCESS ||
      Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS)
    return nullptr;
  const EFI_STATUS Opened = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  return Opened == EFI_SUCCESS ? File : nullptr;
}

bool OwnFileExists(const CHAR16* Name) {
  EFI_FILE_PROTOCOL* File = OpenOwnFile(Name);
  if (File != nullptr) File->Close(File);
  return File != nullptr;
}

// A whole file of the boot disk, in pages that stay allocated; null if it is not there.
UINT8* ReadOwnFile(const CHAR16* Name, UINTN* Size) {
  EFI_FILE_PROTOCOL* File = OpenOwnFile(Name);
  if (File == nullptr) return nullptr;
  UINT64 End = 0;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINT8* Data = nullptr;
  if (File->SetPosition(File, ~0ULL) == EFI_SUCCESS && File->GetPosition(File, &End) == EFI_SUCCESS &&
      File->SetPosition(File, 0) == EFI_SUCCESS &&
      Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, (End + 0xFFF) / 0x1000, &Pages) == EFI_SUCCESS) {
    *Size = End;
    if (File->Read(File, Size, reinterpret_cast<void*>(Pages)) == EFI_SUCCESS && *Size == End)
      Data = reinterpret_cast<UINT8*>(Pages);
  }
  File->Close(File);
  return Data;
}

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

// The driver packaged as a firmware file in a volume and started by the DXE dispatcher, which
// must hold it back until the consumed protocol is installed.
void RunDispatch(UINT8* Volume, UINTN VolumeSize) {
  Step("finding the DXE services table");
  EFI_DXE_SERVICES* Dxe = FindDxeServices();
  if (!Check(Dxe != nullptr, "no DXE services table in the configuration table")) return;
  Say("  volume of ");
  SayHex(VolumeSize);
  Say(" bytes at ");
  SayHex(reinterpret_cast<UINT64>(Volume));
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
  Say("  ProcessFirmwareVolume -> ");
  SayStatus(Status);
  SayLine();
  if (!CheckStatus(Status, EFI_SUCCESS, "ProcessFirmwareVolume")) return;
  Status = Dxe->Dispatch();
  Say("  Dispatch -> ");
  SayStatus(Status);
  SayLine();
  UINT32 Loads = 0;
  Check(ImageLoadedFrom(VolumeHandle, &Loads) == nullptr, "the dispatcher loaded the driver before its dependency held");
  Check(!IsInstalled(LegacyRegion2Guid), "Legacy Region 2 protocol published without the consumed protocol");

  EFI_HANDLE FakeHandle;
  if (!InstallFake(&FakeHandle)) return;

  Step("dispatching again with the consumed protocol");
  Status = Dxe->Dispatch();
  Say("  Dispatch -> ");
  SayStatus(Status);
  SayLine();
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

// An image the firmware must refuse under Secure Boot. LoadImage has two refusals: not loaded
// at all (EFI_ACCESS_DENIED, what OVMF answers), or loaded but never to be started
// (EFI_SECURITY_VIOLATION). Any other answer is a failure; an image that was loaded all the
// same is unloaded again without being started.
void CheckRefused(const CHAR16* FileName, const char* What) {
  EFI_HANDLE Image = nullptr;
  const EFI_STATUS Status = LoadDriver(&Image, FileName);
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

// Under enforced Secure Boot: unsigned and altered images refused, then the signed one runs.
void RunSecureBoot() {
  Step("Secure Boot enforced");
  UINT8 SecureBoot = 0;
  UINTN Size = sizeof SecureBoot;
  const EFI_STATUS Status = St->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &Size, &SecureBoot);
  Say("  SecureBoot variable -> ");
  SayStatus(Status);
  Say(", value ");
  SayHex(SecureBoot);
  SayLine();
  Check(Status == EFI_SUCCESS && Size == 1 && SecureBoot == 1, "Secure Boot is not enforced");
  Step("refusing the unsigned driver image");
  CheckRefused(UnsignedDriverFileName, "unsigned driver image");
  Step("refusing the driver image altered after signing");
  CheckRefused(TamperedDriverFileName, "driver image altered after signing");
  RunLoad();
}

// The PAM registers as this test knows them, independently of the provider: PAM0 to PAM6 at
// these configuration offsets of the host bridge.
struct KnownBridge {
  UINT32 Id;  // device << 16 | vendor
  const char* Machine;
  UINT8 Pam0;
};
constexpr KnownBridge KnownBridges[] = {{0x29C08086, "q35", 0x90}, {0x12378086, "pc (i440FX)", 0x59}};

// The window the test owns: 0xC8000-0xCBFFF, the low field of PAM2; the high field of PAM2
// (0xCC000-0xCFFFF) is the test's too, and together with PAM2's reserved bits it is set to a
// known pattern that every operation must leave alone.
constexpr UINT32 WindowStart = 0xC8000;
constexpr UINT32 WindowSize = 0x4000;
constexpr UINT32 WindowRegister = 2;
constexpr UINT8 PamReadEnable = 0x1, PamWriteEnable = 0x2;
constexpr UINT8 WindowOthers = 0xCC | 0x10;  // reserved bits of both fields, and reads from RAM at 0xCC000

const KnownBridge* Bridge = nullptr;
UINT8 SavedPam[7];
UINT8 BeforeWindow[WindowSize];

UINT8 Pam(UINT32 Register) { return HostBridgePorts.Read8(static_cast<UINT8>(Bridge->Pam0 + Register)); }

void SayPam(const char* When) {
  Say("  PAM0-6 ");
  Say(When);
  Say(":");
  for (UINT32 I = 0; I < 7; ++I) {
    Say(" ");
    SayHexByte(Pam(I));
  }
  SayLine();
}

// PAM2 must hold WindowOthers plus Field in its low field, and every other register what it held
// before the test.
void CheckPam(const char* When, UINT8 Field) {
  SayPam(When);
  bool Same = Pam(WindowRegister) == (WindowOthers | Field);
  for (UINT32 I = 0; I < 7; ++I)
    if (I != WindowRegister) Same &= Pam(I) == SavedPam[I];
  if (!Check(Same, "PAM registers not as the operations must leave them")) {
    Say("  (");
    Say(When);
    Say(": PAM2 should be ");
    SayHexByte(static_cast<UINT8>(WindowOthers | Field));
    Say(", the others as before)");
    SayLine();
  }
}

volatile UINT8* Window() { return reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(WindowStart)); }
UINT8 Pattern(UINT32 Offset, UINT32 Which) { return static_cast<UINT8>(Offset * 7 + 0x5A + Which * 0x81); }

void WritePattern(UINT32 Which) {
  for (UINT32 I = 0; I < WindowSize; ++I) Window()[I] = Pattern(I, Which);
}
bool WindowShowsPattern(UINT32 Which) {
  for (UINT32 I = 0; I < WindowSize; ++I)
    if (Window()[I] != Pattern(I, Which)) return false;
  return true;
}
bool WindowShowsWhatItShowedBefore() {
  for (UINT32 I = 0; I < WindowSize; ++I)
    if (Window()[I] != BeforeWindow[I]) return false;
  return true;
}

void SayWindow(const char* When) {
  Say("  window ");
  SayHex(WindowStart);
  Say(" ");
  Say(When);
  Say(":");
  for (UINT32 I = 0; I < 8; ++I) {
    Say(" ");
    SayHexByte(Window()[I]);
  }
  Say(" ...");
  SayLine();
}

bool CheckCall(const char* Call, EFI_STATUS Status, UINT32 Granularity, UINT32 WantGranularity) {
  Say("  ");
  Say(Call);
  Say(" -> ");
  SayStatus(Status);
  Say(", Granularity=");
  SayHex(Granularity);
  SayLine();
  return Check(Status == EFI_SUCCESS && Granularity == WantGranularity, Call);
}

bool LoadAndStart(const CHAR16* FileName, const char* What) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadDriver(&Image, FileName);
  if (Status == EFI_SUCCESS) Status = Bs->StartImage(Image, nullptr, nullptr);
  Say("  ");
  Say(What);
  Say(": LoadImage and StartImage -> ");
  SayStatus(Status);
  SayLine();
  return CheckStatus(Status, EFI_SUCCESS, What);
}

// The whole chain on a machine whose chipset switches the legacy region: the test application
// calls the Legacy Region 2 protocol only, the driver forwards to the QEMU provider, and the
// provider programs the host bridge.
void RunChain() {
  CheckNothingInstalled();

  Step("identifying the host bridge");
  const UINT32 Id = HostBridgePorts.Read32(0);
  for (const KnownBridge& Known : KnownBridges)
    if (Known.Id == Id) Bridge = &Known;
  Say("  host bridge ");
  SayHex(Id & 0xFFFF);
  Say(":");
  SayHex(Id >> 16);
  SayLine();
  if (!Check(Bridge != nullptr, "not a q35 or pc host bridge")) return;
  Say("  machine ");
  Say(Bridge->Machine);
  Say(", PAM0 at configuration offset ");
  SayHex(Bridge->Pam0);
  SayLine();
  for (UINT32 I = 0; I < 7; ++I) SavedPam[I] = Pam(I);
  SayPam("as the firmware left them");
  for (UINT32 I = 0; I < WindowSize; ++I) BeforeWindow[I] = Window()[I];
  SayWindow("before the test");
  HostBridgePorts.Write8(static_cast<UINT8>(Bridge->Pam0 + WindowRegister),
                         static_cast<UINT8>(WindowOthers | (SavedPam[WindowRegister] & 0x03)));
  CheckPam("with the test's own bits of PAM2 set", SavedPam[WindowRegister] & 0x03);

  Step("loading the QEMU provider, then the driver");
  if (!LoadAndStart(ProviderFileName, "QEMU Legacy Region provider")) return;
  Check(IsInstalled(LegacyRegionGuid), "the provider did not install the consumed protocol");
  if (!LoadAndStart(DriverFileName, "Legacy Region 2 driver")) return;
  EFI_LEGACY_REGION2_PROTOCOL* Record = nullptr;
  if (!CheckStatus(Bs->LocateProtocol(&LegacyRegion2Guid, nullptr, reinterpret_cast<void**>(&Record)), EFI_SUCCESS,
                   "LocateProtocol of Legacy Region 2"))
    return;

  BOOLEAN On = TRUE;
  UINT32 Granularity = 0xFFFF;
  EFI_STATUS Status;
  Step("Decode on and UnLock: writes reach RAM and read back");
  Status = Record->Decode(Record, WindowStart, WindowSize, &Granularity, &On);
  CheckCall("Decode(0xC8000, 0x4000, On=TRUE)", Status, Granularity, 0);
  Status = Record->UnLock(Record, WindowStart, WindowSize, &Granularity);
  CheckCall("UnLock(0xC8000, 0x4000)", Status, Granularity, 0x4000);
  CheckPam("after Decode on and UnLock", PamReadEnable | PamWriteEnable);
  WritePattern(1);
  SayWindow("after writing the first pattern");
  Check(WindowShowsPattern(1), "the first pattern does not read back from RAM");

  Step("Lock: a second write leaves the first pattern");
  Status = Record->Lock(Record, WindowStart, WindowSize, &Granularity);
  CheckCall("Lock(0xC8000, 0x4000)", Status, Granularity, 0x4000);
  CheckPam("after Lock", PamReadEnable);
  WritePattern(2);
  SayWindow("after writing the second pattern");
  Check(WindowShowsPattern(1), "a write reached the locked RAM");

  Step("Decode off: reads go to the PCI side again");
  On = FALSE;
  Status = Record->Decode(Record, WindowStart, WindowSize, &Granularity, &On);
  CheckCall("Decode(0xC8000, 0x4000, On=FALSE)", Status, Granularity, 0);
  CheckPam("after Decode off", 0);
  SayWindow("after Decode off");
  Check(WindowShowsWhatItShowedBefore(), "the window does not show what it showed before the test");

  Step("Decode on: the pattern is back");
  On = TRUE;
  Status = Record->Decode(Record, WindowStart, WindowSize, &Granularity, &On);
  CheckCall("Decode(0xC8000, 0x4000, On=TRUE)", Status, Granularity, 0);
  SayWindow("after Decode on");
  Check(WindowShowsPattern(1), "the first pattern is not back");

  Step("restoring the PAM registers");
  bool Restored = true;
  for (UINT32 I = 0; I < 7; ++I) {
    HostBridgePorts.Write8(static_cast<UINT8>(Bridge->Pam0 + I), SavedPam[I]);
    Restored &= Pam(I) == SavedPam[I];
  }
  SayPam("restored");
  Check(Restored, "the PAM registers could not be restored");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestBedMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  Self = ImageHandle;
  St = SystemTable;
  Bs = SystemTable->BootServices;
  ConsoleInit(SystemTable);
  UINTN VolumeSize = 0;
  UINT8* Volume = ReadOwnFile(VolumeFileName, &VolumeSize);
  const bool SecureBoot = Volume == nullptr && OwnFileExists(UnsignedDriverFileName);
  const bool Chain = Volume == nullptr && !SecureBoot && OwnFileExists(ProviderFileName);
  SayLine();
  Say("Legacy Region 2 driver test bed: ");
  Say(Volume != nullptr ? "dispatched from a firmware volume"
      : SecureBoot      ? "loaded from a file under Secure Boot"
      : Chain           ? "on the QEMU chipset provider"
                        : "loaded from a file");
  SayLine();
  Say("plan ");
  SayDecimal(Volume != nullptr ? DispatchRunChecks + RegionCaseCount(AllRegionCases)
             : SecureBoot      ? SecureBootChecks + LoadRunChecks + RegionCaseCount(AllRegionCases)
             : Chain           ? ChainRunChecks
                               : LoadRunChecks + RegionCaseCount(AllRegionCases));
  SayLine();

  if (Volume != nullptr) RunDispatch(Volume, VolumeSize);
  else if (SecureBoot) RunSecureBoot();
  else if (Chain) RunChain();
  else RunLoad();

  Step("done");
  SayDecimal(Passed);
  Say(" passed, ");
  SayDecimal(Failed);
  Say(" failed");
  SayLine();
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
