// The resident run: the driver and the QEMU provider sit in the flash image's DXE volume and the
// DXE dispatcher started them during boot, before any boot option ran; the boot disk holds only
// this application. Both protocols must be there before the application does anything; the
// record must lie inside an image loaded from a firmware-volume file with the driver's file
// name; the page tables must show the firmware's protection of that image (code read-only and
// executable, everything else not executable); and through the located record alone the PAM
// exercise must pass.
#include "../../firmware/device_path_protocol.h"
#include "pam_exercise.h"
#include "page_tables.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

// The firmware files' names, as the build packages them.
constexpr EFI_GUID BridgeFileGuid = GuidFromText(BRIDGE_FILE_GUID);
constexpr EFI_GUID ProviderFileGuid = GuidFromText(PROVIDER_FILE_GUID);

constexpr UINT32 ResidentRunChecks = 10;  // and the record's, and the exercise's

// The loaded image whose memory holds Address; null if none does.
EFI_HANDLE ImageHolding(const void* Address, EFI_LOADED_IMAGE_PROTOCOL** Loaded) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_HANDLE Found = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    EFI_LOADED_IMAGE_PROTOCOL* Image = nullptr;
    if (Bs->HandleProtocol(Handles[I], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Image)) ==
            EFI_SUCCESS &&
        Within(Image, Address)) {
      Found = Handles[I];
      *Loaded = Image;
    }
  }
  Bs->FreePool(Handles);
  return Found;
}

// Whether the image's file path is a firmware-volume file node naming File.
bool LoadedFromVolumeFile(const EFI_LOADED_IMAGE_PROTOCOL* Loaded, const EFI_GUID& File) {
  const EFI_DEVICE_PATH_PROTOCOL* Node = Loaded->FilePath;
  if (Node == nullptr || Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(Node) != MEDIA_PIWG_FW_FILE_DP_LENGTH)
    return false;
  EFI_GUID Name;
  const auto* From = reinterpret_cast<const UINT8*>(Node) + 4;
  auto* To = reinterpret_cast<UINT8*>(&Name);
  for (UINT32 I = 0; I < sizeof Name; ++I) To[I] = From[I];
  return EfiGuidEqual(Name, File);
}

// The image that holds Address, checked to come from the named firmware file; null if not.
EFI_LOADED_IMAGE_PROTOCOL* FindResidentImage(const void* Address, const EFI_GUID& File, const char* What,
                                             EFI_HANDLE* Handle) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  *Handle = ImageHolding(Address, &Loaded);
  if (!Check(*Handle != nullptr, What)) return nullptr;
  SayLoadedImage(Loaded);
  Check(LoadedFromVolumeFile(Loaded, File), "the image was not loaded from its firmware-volume file");
  return Loaded;
}

// The section table of an image as the firmware laid it out in memory.
struct LoadedSection {
  char Name[9];
  UINT32 Rva;
  UINT32 Size;
};
UINT32 ReadSections(const EFI_LOADED_IMAGE_PROTOCOL* Loaded, LoadedSection* Sections, UINT32 Capacity) {
  const auto* Base = static_cast<const UINT8*>(Loaded->ImageBase);
  const auto Read16 = [&](UINT32 At) { return static_cast<UINT32>(Base[At] | Base[At + 1] << 8); };
  const auto Read32 = [&](UINT32 At) { return Read16(At) | Read16(At + 2) << 16; };
  if (Loaded->ImageSize < 0x40 || Read16(0) != 0x5A4D) return 0;
  const UINT32 Pe = Read32(0x3C);
  if (Pe > 0x1000 || UINT64{Pe} + 24 > Loaded->ImageSize || Read32(Pe) != 0x00004550) return 0;
  const UINT32 Count = Read16(Pe + 6);
  const UINT32 Table = Pe + 24 + Read16(Pe + 20);
  UINT32 Found = 0;
  for (UINT32 I = 0; I < Count && Found < Capacity && UINT64{Table} + (I + 1) * 40 <= Loaded->ImageSize; ++I) {
    const UINT32 At = Table + I * 40;
    LoadedSection& S = Sections[Found++];
    for (UINT32 C = 0; C < 8; ++C) S.Name[C] = static_cast<char>(Base[At + C]);
    S.Name[8] = 0;
    S.Size = Read32(At + 8);
    S.Rva = Read32(At + 12);
  }
  return Found;
}

const char* SectionOfPage(const LoadedSection* Sections, UINT32 Count, UINT32 Rva) {
  for (UINT32 I = 0; I < Count; ++I)
    if (Rva >= Sections[I].Rva && Rva - Sections[I].Rva < Sections[I].Size) return Sections[I].Name;
  return Rva == 0 ? "headers" : "(none)";
}

bool SameName(const char* A, const char* B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

struct ProtectionVerdict {
  bool CodeReadOnlyExecutable;  // every page of .text present, not writable, executable
  bool OthersNotExecutable;     // every other page of the image not executable
};

// Pages side by side in one section with the same bits, reported as one line.
struct PageRun {
  UINTN First;
  UINT32 Pages;
  const char* Section;
  PageBits Bits;
};

bool SameBits(const PageBits& A, const PageBits& B) {
  return A.Present == B.Present && A.Writable == B.Writable && A.Executable == B.Executable && A.Level == B.Level;
}

void SayRun(const PageRun& Run) {
  Say(Run.Pages == 1 ? "  page " : "  pages ");
  SayHex(Run.First);
  if (Run.Pages > 1) {
    Say("-");
    SayHex(Run.First + UINTN{Run.Pages - 1} * 0x1000);
  }
  Say(" ");
  Say(Run.Section);
  if (Run.Pages > 1) {
    Say(" (");
    SayDecimal(Run.Pages);
    Say(" pages)");
  }
  Say(": ");
  Say(!Run.Bits.Present ? "not present" : Run.Bits.Writable ? "writable" : "read-only");
  Say(Run.Bits.Executable ? ", executable" : ", not executable");
  Say(Run.Bits.Level == 1 ? ", 4 KiB page" : Run.Bits.Level == 2 ? ", 2 MiB page" : Run.Bits.Level == 3 ? ", 1 GiB page" : "");
  SayLine();
}

// Walks every page of the image and reports its bits, section by section: each page, or a run
// of pages of one section whose bits are all the same.
ProtectionVerdict WalkImage(const EFI_LOADED_IMAGE_PROTOCOL* Loaded) {
  LoadedSection Sections[16];
  const UINT32 Count = ReadSections(Loaded, Sections, 16);
  ProtectionVerdict Verdict{Count != 0, Count != 0};
  bool SawCode = false;
  const UINTN Base = reinterpret_cast<UINTN>(Loaded->ImageBase);
  PageRun Run{0, 0, nullptr, {}};
  for (UINT64 Offset = 0; Offset < Loaded->ImageSize; Offset += 0x1000) {
    const UINT32 Rva = static_cast<UINT32>(Offset);
    const PageBits Bits = ReadPageBits(Base + Rva);
    const char* Section = SectionOfPage(Sections, Count, Rva);
    const bool Code = SameName(Section, ".text");
    SawCode |= Code;
    if (Code) Verdict.CodeReadOnlyExecutable &= Bits.Present && !Bits.Writable && Bits.Executable;
    else Verdict.OthersNotExecutable &= !Bits.Executable;
    if (Run.Pages != 0 && Section == Run.Section && SameBits(Bits, Run.Bits)) {
      ++Run.Pages;
      continue;
    }
    if (Run.Pages != 0) SayRun(Run);
    Run = {Base + Rva, 1, Section, Bits};
  }
  if (Run.Pages != 0) SayRun(Run);
  Verdict.CodeReadOnlyExecutable &= SawCode;
  return Verdict;
}

// Whether any loaded image came from the firmware file named File.
bool AnyImageFromFile(const EFI_GUID& File) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  bool Found = false;
  if (Bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return false;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    EFI_LOADED_IMAGE_PROTOCOL* Image = nullptr;
    Found = Bs->HandleProtocol(Handles[I], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Image)) ==
                EFI_SUCCESS &&
            LoadedFromVolumeFile(Image, File);
  }
  Bs->FreePool(Handles);
  return Found;
}

constexpr UINT32 ResidentRemovedRunChecks = 5;

}  // namespace

// The flash image with the driver taken out again: the provider still starts at boot, the
// Legacy Region 2 protocol is nowhere, and no image came from the driver's file.
UINT32 ResidentRemovedRunPlan() { return ResidentRemovedRunChecks; }
void RunResidentRemoved() {
  Step("the provider's protocol installed at boot, the Legacy Region 2 protocol absent");
  Check(IsInstalled(LegacyRegionGuid), "no Legacy Region protocol at boot");
  Check(!IsInstalled(LegacyRegion2Guid), "a Legacy Region 2 protocol is installed, though its driver was removed");

  Step("the provider's image, loaded from its firmware file; none from the driver's");
  void* Consumed = nullptr;
  Bs->LocateProtocol(&LegacyRegionGuid, nullptr, &Consumed);
  EFI_HANDLE ProviderImage = nullptr;
  if (FindResidentImage(Consumed, ProviderFileGuid, "the consumed record lies inside no loaded image", &ProviderImage) ==
      nullptr)
    Check(false, "the provider's image was not found");
  Check(!AnyImageFromFile(BridgeFileGuid), "an image was loaded from the removed driver's firmware file");
}

UINT32 ResidentRunPlan() { return ResidentRunChecks + FindPublishedRecordChecks + PamExerciseChecks; }

// The same from a flash image whose boot runs under enforced Secure Boot: the resident drivers
// carry no signature, the application does.
UINT32 ResidentSecureBootRunPlan() { return SecureBootEnforcedChecks + ResidentRunPlan(); }
void RunResidentSecureBoot() {
  CheckSecureBootEnforced();
  RunResident();
}

void RunResident() {
  Step("both protocols installed before the application did anything");
  const bool Both = Check(IsInstalled(LegacyRegion2Guid), "no Legacy Region 2 protocol at boot") &&
                    Check(IsInstalled(LegacyRegionGuid), "no Legacy Region protocol at boot");
  if (!Both) return;

  Step("the provider's image, loaded from its firmware file");
  void* Consumed = nullptr;
  Bs->LocateProtocol(&LegacyRegionGuid, nullptr, &Consumed);
  EFI_HANDLE ProviderImage = nullptr;
  FindResidentImage(Consumed, ProviderFileGuid, "the consumed record lies inside no loaded image", &ProviderImage);

  Step("the driver's image, loaded from its firmware file");
  EFI_LEGACY_REGION2_PROTOCOL* Located = nullptr;
  Bs->LocateProtocol(&LegacyRegion2Guid, nullptr, reinterpret_cast<void**>(&Located));
  EFI_HANDLE BridgeImage = nullptr;
  const EFI_LOADED_IMAGE_PROTOCOL* Loaded =
      FindResidentImage(Located, BridgeFileGuid, "the Legacy Region 2 record lies inside no loaded image", &BridgeImage);
  if (Loaded == nullptr) return;
  EFI_LEGACY_REGION2_PROTOCOL* Record = FindPublishedRecord(Loaded, BridgeImage, nullptr);
  if (Record == nullptr) return;

  Step("page protection of the driver's image, from the page tables");
  const PagingMode Mode = ReadPagingMode();
  Say("  paging: ");
  Say(Mode.LongMode4Level ? "4-level long mode" : "not 4-level long mode");
  Say(Mode.WriteProtect ? ", CR0.WP set" : ", CR0.WP clear");
  Say(Mode.NoExecute ? ", EFER.NXE set" : ", EFER.NXE clear");
  SayLine();
  if (!Check(Mode.LongMode4Level && Mode.WriteProtect && Mode.NoExecute,
             "paging is not 4-level long mode with write protection and no-execute"))
    return;
  const ProtectionVerdict Verdict = WalkImage(Loaded);
  Check(Verdict.CodeReadOnlyExecutable, "a page of the driver's code is not present, read-only and executable");
  Check(Verdict.OthersNotExecutable, "a page of the driver's image outside its code is executable");

  Step("for comparison, the same walk over this application, loaded from disk");
  EFI_LOADED_IMAGE_PROTOCOL* Own = nullptr;
  if (Check(Bs->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Own)) == EFI_SUCCESS,
            "no Loaded Image protocol for this application"))
    WalkImage(Own);

  ExercisePam(Record);
}
