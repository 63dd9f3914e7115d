// The shadow run: the job a legacy-BIOS compatibility layer gives the Legacy Region 2 protocol.
// Every PCI device whose option ROM, as the PCI bus driver read it, holds a legacy image gets that
// image copied into 0xC0000-0xDFFFF the way a PC BIOS lays them out: the display controller's at
// 0xC0000, every other one at the next 2 KiB boundary after the one before, in bus order; one that
// does not fit is reported and skipped. For each: Decode on, UnLock, copy, Lock; then the shadow
// compared byte for byte with the image and checked as a BIOS checks it before running it,
// writes shown to be ignored, Decode off showing the PCI side again and Decode on the shadow
// again, the PAM registers checked after every step against what the calls must have set. At
// the end the window's RAM and the PAM registers get back what the firmware left.
//
// Every change to the legacy region goes through the located Legacy Region 2 record; the PAM
// registers are only read, to report and check them. The run file says how many ROMs the run
// must shadow ("shadow 2"), so that the plan is known before any device is looked at.
#include "../../firmware/pci_io_protocol.h"
#include "../../tools/lib/option_rom/option_rom.h"
#include "boot_disk.h"
#include "host_bridge_pam.h"
#include "pam_exercise.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr UINT32 WindowStart = 0xC0000;
constexpr UINT32 WindowEnd = 0xE0000;  // exclusive
constexpr UINT32 WindowSize = WindowEnd - WindowStart;
constexpr UINT32 SegmentSize = 0x4000;
constexpr UINT32 PlacementAlignment = 0x800;
constexpr UINT32 MaxRoms = 8;

constexpr UINT32 SetUpChecks = 1 + ChainRecordChecks + 4;  // bridge, record, two calls and their PAM values
constexpr UINT32 PerRomChecks = 14;
constexpr UINT32 RefusedRangeChecks = 2 * RangeRefusedChecks;
constexpr UINT32 ClosingChecks = 1 + 1 + RefusedRangeChecks + 2;  // count, intact, refused ranges, restore

struct ShadowRom {
  UINTN Bus, Device, Function;
  UINT16 VendorId, DeviceId;
  UINT32 ClassCode;    // base class << 16 | subclass << 8 | programming interface
  const UINT8* Image;  // the legacy image, inside the device's RomImage
  UINT32 Length;
  UINT32 Address;  // in the shadow; 0 when it did not fit
};

constinit bool CountStated = false;
constinit UINT32 StatedCount = 0;
ShadowRom Roms[MaxRoms];
constinit UINT32 RomCount = 0;
OptionRom Parsed;
PamSnapshot FirmwarePam;
PamSnapshot ExpectedPam;
// The window with every segment decoding to the PCI side, and its RAM as the firmware left it.
UINT8 PciSide[WindowSize];
UINT8 FirmwareRam[WindowSize];
UINT8 Readback[WindowSize];

volatile UINT8* At(UINT32 Address) { return reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(Address)); }

// "shadow N": N after the run's name, at most MaxRoms.
void ReadStatedCount() {
  char Line[32];
  CountStated = false;
  if (!ReadOwnTextFile(RunFileName, Line, sizeof Line)) return;
  const char* C = Line;
  while (*C != 0 && *C != ' ') ++C;
  while (*C == ' ') ++C;
  UINT32 Count = 0;
  const char* Digits = C;
  while (*C >= '0' && *C <= '9' && Count <= MaxRoms) Count = Count * 10 + static_cast<UINT32>(*C++ - '0');
  if (C == Digits || *C != 0 || Count > MaxRoms) return;
  StatedCount = Count;
  CountStated = true;
}

void SayHex16(UINT16 Value) {
  SayHexByte(static_cast<UINT8>(Value >> 8));
  SayHexByte(static_cast<UINT8>(Value));
}
void SayDevice(const ShadowRom& Rom) {
  SayHexByte(static_cast<UINT8>(Rom.Bus));
  Say(":");
  SayHexByte(static_cast<UINT8>(Rom.Device));
  const char Function[3] = {'.', "0123456789ABCDEF"[Rom.Function & 0xF], 0};
  Say(Function);
  Say(" ");
  SayHex16(Rom.VendorId);
  Say(":");
  SayHex16(Rom.DeviceId);
  Say(" class ");
  SayHexByte(static_cast<UINT8>(Rom.ClassCode >> 16));
  SayHexByte(static_cast<UINT8>(Rom.ClassCode >> 8));
  SayHexByte(static_cast<UINT8>(Rom.ClassCode));
}

void SayBytesAt(const char* When, UINT32 Address) {
  Say("  ");
  SayHex(Address);
  Say(" ");
  Say(When);
  Say(":");
  for (UINT32 I = 0; I < 16; ++I) {
    Say(" ");
    SayHexByte(At(Address)[I]);
  }
  SayLine();
}

// Bytes of [Address, Address + Length) that differ from Want; the first one's address in *First.
UINT32 Differences(UINT32 Address, const UINT8* Want, UINT32 Length, UINT32* First) {
  UINT32 Count = 0;
  for (UINT32 I = 0; I < Length; ++I)
    if (At(Address + I)[0] != Want[I] && Count++ == 0) *First = Address + I;
  return Count;
}

bool CheckShows(UINT32 Address, const UINT8* Want, UINT32 Length, const char* What) {
  UINT32 First = 0;
  const UINT32 Count = Differences(Address, Want, Length, &First);
  if (Count != 0) {
    Say("  ");
    SayDecimal(Count);
    Say(" of ");
    SayDecimal(Length);
    Say(" bytes differ, the first at ");
    SayHex(First);
    SayLine();
  }
  return Check(Count == 0, What);
}

// The PAM registers must hold what the calls so far must have set.
bool CheckPam(const char* When) {
  const PamSnapshot Now = SavePam();
  SayPamValues(When, Now);
  if (SamePamSnapshot(Now, ExpectedPam)) return Check(true, When);
  SayPamValues("expected", ExpectedPam);
  return Check(false, "PAM registers not as the calls must have set them");
}

bool CheckCall(const char* Call, UINT32 Start, UINT32 Length, EFI_STATUS Status, UINT32 Granularity,
               bool CheckGranularity) {
  SayRangeCall(Call, Start, Length, Status);
  Say(", Granularity=");
  SayHex(Granularity);
  SayLine();
  return Check(Status == EFI_SUCCESS && (!CheckGranularity || Granularity == SegmentSize), Call);
}

EFI_STATUS Decode(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Start, UINT32 Length, bool On, bool Report = true) {
  BOOLEAN Value = On ? TRUE : FALSE;
  UINT32 Granularity = 0xFFFF;
  const EFI_STATUS Status = Record->Decode(Record, Start, Length, &Granularity, &Value);
  if (Report) CheckCall(On ? "Decode on" : "Decode off", Start, Length, Status, Granularity, false);
  SetPamFields(ExpectedPam, Start, Length, PamFieldReadEnable, On);
  return Status;
}

EFI_STATUS Lock(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Start, UINT32 Length, bool Locked, bool Report = true) {
  UINT32 Granularity = 0xFFFF;
  const EFI_STATUS Status = Locked ? Record->Lock(Record, Start, Length, &Granularity)
                                   : Record->UnLock(Record, Start, Length, &Granularity);
  if (Report) CheckCall(Locked ? "Lock" : "UnLock", Start, Length, Status, Granularity, true);
  SetPamFields(ExpectedPam, Start, Length, PamFieldWriteEnable, !Locked);
  return Status;
}

// The legacy image of the device behind PciIo, if it has one that the reader accepts.
void ConsiderDevice(EFI_PCI_IO_PROTOCOL* PciIo, UINT32* Found) {
  if (PciIo->RomSize == 0 || PciIo->RomImage == nullptr) return;
  ShadowRom Rom{};
  UINTN Segment = 0;
  PciIo->GetLocation(PciIo, &Segment, &Rom.Bus, &Rom.Device, &Rom.Function);
  UINT32 Id = 0, Class = 0;
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x00, 1, &Id);
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x08, 1, &Class);
  Rom.VendorId = static_cast<UINT16>(Id);
  Rom.DeviceId = static_cast<UINT16>(Id >> 16);
  Rom.ClassCode = Class >> 8;
  Say("  ");
  SayDevice(Rom);
  Say(": ROM of ");
  SayHex(PciIo->RomSize);
  Say(" bytes");
  if (PciIo->RomSize > ~UINTN{0}) {
    Say(", more than this firmware can address: skipped");
    SayLine();
    return;
  }
  OptionRomError Error;
  const auto* Bytes = static_cast<const UINT8*>(PciIo->RomImage);
  if (!ParseOptionRom(Bytes, static_cast<UINTN>(PciIo->RomSize), Parsed, Error)) {
    Say(", refused: ");
    Say(OptionRomRefusalText(Error.Refusal));
    Say(" (image at +");
    SayHex(Error.ImageOffset);
    Say(")");
    SayLine();
    return;
  }
  for (UINTN I = 0; I < Parsed.ImageCount; ++I) {
    const OptionRomImage& Image = Parsed.Images[I];
    Say(I == 0 ? ", images:" : ",");
    Say(Image.CodeType == OptionRomCodeTypeLegacy ? " legacy "
        : Image.CodeType == OptionRomCodeTypeEfi  ? " EFI "
                                                  : " other ");
    SayHex(Image.Length);
    Say(" at +");
    SayHex(Image.Offset);
  }
  if (Parsed.LegacyImage == Parsed.ImageCount) {
    Say("; no legacy image");
    SayLine();
    return;
  }
  SayLine();
  const OptionRomImage& Legacy = Parsed.Images[Parsed.LegacyImage];
  ++*Found;
  if (RomCount == MaxRoms) {
    Say("  more legacy ROMs than this run keeps: this one is left out");
    SayLine();
    return;
  }
  Rom.Image = Bytes + Legacy.Offset;
  Rom.Length = static_cast<UINT32>(Legacy.Length);  // at most 255 units: the size byte matched
  Roms[RomCount++] = Rom;
}

// The display controller's ROM first, then the rest in bus order.
bool PlacedBefore(const ShadowRom& A, const ShadowRom& B) {
  const bool DisplayA = A.ClassCode >> 16 == 0x03, DisplayB = B.ClassCode >> 16 == 0x03;
  if (DisplayA != DisplayB) return DisplayA;
  if (A.Bus != B.Bus) return A.Bus < B.Bus;
  if (A.Device != B.Device) return A.Device < B.Device;
  return A.Function < B.Function;
}

void FindAndPlaceRoms() {
  Step("finding the PCI devices whose ROM holds a legacy image");
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  UINT32 Found = 0;
  if (Bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
      if (Bs->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&PciIo)) == EFI_SUCCESS)
        ConsiderDevice(PciIo, &Found);
    }
    Bs->FreePool(Handles);
  }
  Say("  ");
  SayDecimal(Count);
  Say(" PCI functions, ");
  SayDecimal(Found);
  Say(" with a legacy image");
  SayLine();

  for (UINT32 I = 1; I < RomCount; ++I)
    for (UINT32 J = I; J > 0 && PlacedBefore(Roms[J], Roms[J - 1]); --J) {
      const ShadowRom Earlier = Roms[J - 1];
      Roms[J - 1] = Roms[J];
      Roms[J] = Earlier;
    }
  UINT32 Next = WindowStart;
  for (UINT32 I = 0; I < RomCount; ++I) {
    ShadowRom& Rom = Roms[I];
    Say("  ");
    SayDevice(Rom);
    Say(": legacy image of ");
    SayHex(Rom.Length);
    Say(" bytes ");
    if (Rom.Length <= WindowEnd - Next) {
      Rom.Address = Next;
      Next = (Next + Rom.Length + PlacementAlignment - 1) & ~(PlacementAlignment - 1);
      Say("goes to ");
      SayHex(Rom.Address);
      Say("-");
      SayHex(Rom.Address + Rom.Length - 1);
    } else {
      Rom.Address = 0;
      Say("does not fit after ");
      SayHex(Next);
      Say(": skipped");
    }
    SayLine();
  }
}

// Writes of the complement of what reads back, at the first byte, the first byte of every further
// segment and the last byte; each must leave the byte as it was. A byte a write did change gets
// its value back.
bool WritesIgnored(const ShadowRom& Rom) {
  bool Ignored = true;
  Say("  writes after Lock at");
  for (UINT32 Offset = 0;;) {
    volatile UINT8* Byte = At(Rom.Address + Offset);
    const UINT8 Before = *Byte;
    *Byte = static_cast<UINT8>(~Before);
    const bool Held = *Byte == Before;
    *Byte = Before;
    Ignored &= Held;
    Say(" ");
    SayHex(Rom.Address + Offset);
    Say(Held ? " ignored" : " REACHED RAM");
    if (Offset == Rom.Length - 1) break;
    const UINT32 NextSegment = ((Rom.Address + Offset) & ~(SegmentSize - 1)) + SegmentSize - Rom.Address;
    Offset = NextSegment < Rom.Length ? NextSegment : Rom.Length - 1;
  }
  SayLine();
  return Check(Ignored, "a write after Lock reached the shadow");
}

void ShadowOne(EFI_LEGACY_REGION2_PROTOCOL* Record, const ShadowRom& Rom, UINT32 Number) {
  Step("shadowing a ROM");
  const UINT32 FailedBefore = Failed;
  const UINT32 A = Rom.Address, L = Rom.Length;
  Say("  ROM ");
  SayDecimal(Number);
  Say(": ");
  SayDevice(Rom);
  Say(", legacy image of ");
  SayHex(L);
  Say(" bytes, at ");
  SayHex(A);
  SayLine();
  SayBytesAt("before", A);
  SayPam("before");

  Decode(Record, A, L, true);
  Lock(Record, A, L, false);
  CheckPam("after Decode on and UnLock");
  for (UINT32 I = 0; I < L; ++I) At(A)[I] = Rom.Image[I];
  SayBytesAt("after the copy", A);
  Lock(Record, A, L, true);
  CheckPam("after Lock");
  CheckShows(A, Rom.Image, L, "the shadow is not the image, byte for byte");
  for (UINT32 I = 0; I < L; ++I) Readback[I] = At(A)[I];
  OptionRomError Error;
  const bool Runnable = CheckLegacyImage(Readback, L, Error);
  Say("  in the shadow: signature ");
  SayHexByte(Readback[0]);
  SayHexByte(Readback[1]);
  Say(", size byte ");
  SayHexByte(Readback[2]);
  Say(Runnable ? ", sum 0" : ", refused: ");
  if (!Runnable) Say(OptionRomRefusalText(Error.Refusal));
  SayLine();
  Check(Runnable, "the shadow fails the checks a BIOS makes before running it");
  WritesIgnored(Rom);

  Decode(Record, A, L, false);
  CheckPam("after Decode off");
  SayBytesAt("after Decode off", A);
  CheckShows(A, PciSide + (A - WindowStart), L, "after Decode off the window does not show the PCI side");
  Decode(Record, A, L, true);
  CheckPam("after Decode on");
  CheckShows(A, Rom.Image, L, "after Decode on the shadow is not back");

  Say("  outcome: ");
  if (Failed == FailedBefore) {
    Say("shadowed and locked at ");
    SayHex(A);
  } else {
    SayDecimal(Failed - FailedBefore);
    Say(" checks failed");
  }
  SayLine();
}

// Ranges that run past 0xFFFFF, one of them only when its end is computed without 32-bit wrap:
// each operation refuses them and changes nothing.
void CheckRangesRefused(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  Step("ranges past 0xFFFFF are refused and change nothing");
  CheckRangeRefused(Record, WindowStart, 0x40001);
  CheckRangeRefused(Record, 0xDF800, 0xFFFFFFFF);
}

void CheckAllIntact() {
  Step("every shadowed ROM still in place");
  bool Intact = true;
  for (UINT32 I = 0; I < RomCount; ++I) {
    UINT32 First = 0;
    if (Roms[I].Address != 0 && Differences(Roms[I].Address, Roms[I].Image, Roms[I].Length, &First) != 0) {
      Intact = false;
      Say("  the ROM at ");
      SayHex(Roms[I].Address);
      Say(" changed, first at ");
      SayHex(First);
      SayLine();
    }
  }
  Check(Intact, "a shadowed ROM changed after its own steps");
}

// Through the record again: RAM made writable and given its bytes back, then each segment's
// field set as the firmware left it.
void Restore(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  Step("restoring the window's RAM and the PAM registers");
  bool Calls = Decode(Record, WindowStart, WindowSize, true, false) == EFI_SUCCESS &&
               Lock(Record, WindowStart, WindowSize, false, false) == EFI_SUCCESS;
  for (UINT32 I = 0; I < WindowSize; ++I) At(WindowStart)[I] = FirmwareRam[I];
  UINT32 First = 0;
  const bool Ram = Differences(WindowStart, FirmwareRam, WindowSize, &First) == 0;
  Check(Calls && Ram, "the window's RAM could not be restored");
  for (UINT32 Segment = WindowStart; Segment < WindowEnd; Segment += SegmentSize) {
    const UINT8 Field = PamFieldAt(FirmwarePam, Segment);
    Calls &= Decode(Record, Segment, SegmentSize, (Field & PamFieldReadEnable) != 0, false) == EFI_SUCCESS;
    Calls &= Lock(Record, Segment, SegmentSize, (Field & PamFieldWriteEnable) == 0, false) == EFI_SUCCESS;
  }
  SayPam("restored");
  SayPamValues("as the firmware left them", FirmwarePam);
  Check(Calls && SamePamSnapshot(SavePam(), FirmwarePam), "the PAM registers did not get back what the firmware left");
}

}  // namespace

UINT32 ShadowRunPlan() {
  ReadStatedCount();
  return SetUpChecks + StatedCount * PerRomChecks + ClosingChecks;
}

void RunShadow() {
  if (!IdentifyHostBridge()) return;
  EFI_LEGACY_REGION2_PROTOCOL* Record = ChainRecord();
  if (Record == nullptr) return;

  Step("the window 0xC0000-0xDFFFF: its PCI side, then its RAM as the firmware left it");
  FirmwarePam = SavePam();
  ExpectedPam = FirmwarePam;
  SayPamValues("as the firmware left them", FirmwarePam);
  SayBytesAt("as the firmware left it", WindowStart);
  Decode(Record, WindowStart, WindowSize, false);
  CheckPam("after Decode off");
  for (UINT32 I = 0; I < WindowSize; ++I) PciSide[I] = At(WindowStart)[I];
  SayBytesAt("PCI side", WindowStart);
  Decode(Record, WindowStart, WindowSize, true);
  CheckPam("after Decode on");
  for (UINT32 I = 0; I < WindowSize; ++I) FirmwareRam[I] = At(WindowStart)[I];
  SayBytesAt("RAM", WindowStart);

  FindAndPlaceRoms();
  UINT32 Shadowed = 0;
  for (UINT32 I = 0; I < RomCount; ++I)
    if (Roms[I].Address != 0) ShadowOne(Record, Roms[I], ++Shadowed);
  Step("as many ROMs shadowed as the run file says");
  Say("  ");
  SayDecimal(Shadowed);
  Say(" shadowed; the run file says ");
  if (CountStated) SayDecimal(StatedCount);
  else Say("nothing readable (want \"shadow N\")");
  SayLine();
  Check(CountStated && Shadowed == StatedCount, "not as many ROMs shadowed as the run file says");

  CheckRangesRefused(Record);
  CheckAllIntact();
  Restore(Record);
}
