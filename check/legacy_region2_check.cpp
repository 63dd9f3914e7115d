// LegacyRegion2Check: runs a legacy ROM from a shadow made through the Legacy Region 2 protocol,
// the way a legacy-BIOS compatibility layer does, and reports each step. It uses the protocol,
// PCI I/O and the real-mode facility only, never chipset registers, so it runs on any board
// whose firmware publishes the protocol.
//
// Order: Decode on and UnLock the window at 0xC0000, copy the ROM, run its init with the shadow
// still writable (ROMs write into their own image during init), Lock, show a write is ignored,
// then call INT 10h from the locked shadow to set text mode 3 and print a line, and check the
// text buffer. The vector table, BIOS data area and the window's RAM get their bytes back at the
// end; the window is left decoded and locked. The run ends with one verdict line, on the
// firmware's console once it has its display back.
#include "../firmware/efi_boot_services.h"
#include "../firmware/legacy_region2_protocol.h"
#include "../firmware/loaded_image_protocol.h"
#include "../firmware/protocol_guids.h"
#include "../real_mode/real_mode.h"
#include "check_report.h"
#include "check_state.h"
#include "check_verdict.h"

namespace {

// What the protocol answered, with the Granularity it gave.
bool ExpectCall(const char* Call, UINT32 Start, UINT32 Length, EFI_STATUS Status, UINT32 Granularity) {
  Out("  ");
  Out(Call);
  Out("(");
  OutHex(Start);
  Out(", ");
  OutHex(Length);
  Out(") -> ");
  OutStatus(Status);
  Out(", Granularity=");
  OutHex(Granularity);
  OutLine();
  return Expect(Status == EFI_SUCCESS, Call);
}

bool Decode(CheckState& S, UINT32 Length) {
  BOOLEAN On = TRUE;
  UINT32 Granularity = 0;
  return ExpectCall("Decode on", WindowStart, Length,
                    S.Region->Decode(S.Region, WindowStart, Length, &Granularity, &On), Granularity);
}

void ReportInfo(CheckState& S, const char* When) {
  UINT32 Count = 0;
  EFI_LEGACY_REGION_DESCRIPTOR* Descriptors = nullptr;
  const EFI_STATUS Status = S.Region->GetInfo(S.Region, &Count, &Descriptors);
  Out("  GetInfo ");
  Out(When);
  Out(" -> ");
  OutStatus(Status);
  OutLine();
  if (Status != EFI_SUCCESS || Descriptors == nullptr) return;
  static constexpr const char* Names[] = {"decoded", "not decoded", "write enabled", "write disabled", "boot locked",
                                          "not locked"};
  for (UINT32 I = 0; I < Count && I < 64; ++I) {
    const EFI_LEGACY_REGION_DESCRIPTOR& D = Descriptors[I];
    Out("    ");
    OutHex(D.Start);
    Out("+");
    OutHex(D.Length);
    Out(" ");
    Out(D.Attribute < 6 ? Names[D.Attribute] : "attribute unknown");
    Out(", Granularity=");
    OutHex(D.Granularity);
    OutLine();
  }
}

bool ExpectShows(UINT32 Address, const UINT8* Want, UINT32 Length, const char* What) {
  UINT32 First = 0;
  const UINT32 Count = Differences(Address, Want, Length, &First);
  Out("  ");
  OutDecimal(Count);
  Out(" of ");
  OutDecimal(Length);
  Out(" bytes differ");
  if (Count != 0) {
    Out(", the first at ");
    OutHex(First);
  }
  OutLine();
  return Expect(Count == 0, What);
}

// The protocol, or which of the two protocols is missing: without the bridge a Framework provider
// alone gives no Legacy Region 2 protocol.
bool FindProtocol(CheckState& S) {
  Step("the Legacy Region 2 protocol");
  void* Found = nullptr;
  const EFI_STATUS Status = S.Bs->LocateProtocol(&EFI_LEGACY_REGION2_PROTOCOL_GUID, nullptr, &Found);
  Out("  LocateProtocol -> ");
  OutStatus(Status);
  OutLine();
  if (Status == EFI_SUCCESS && Found != nullptr) {
    S.Region = static_cast<EFI_LEGACY_REGION2_PROTOCOL*>(Found);
    return Expect(true, "the Legacy Region 2 protocol");
  }
  void* Framework = nullptr;
  const bool HaveFramework =
      S.Bs->LocateProtocol(&EFI_LEGACY_REGION_PROTOCOL_GUID, nullptr, &Framework) == EFI_SUCCESS && Framework != nullptr;
  Expect(false, HaveFramework ? "no Legacy Region 2 protocol: the Framework's Legacy Region protocol is present, but "
                                "no Legacy Region 2 (the bridge is not loaded)"
                              : "no Legacy Region 2 protocol, and no Framework Legacy Region protocol either: neither "
                                "a provider nor the bridge is loaded");
  return false;
}

// Copies the image into the window and runs what the options ask for; the window's RAM given
// back at the end.
void RunShadow(CheckState& S) {
  const UINT32 Length = S.Rom.Length;
  Step("the shadow: Decode on, UnLock, the window's RAM saved, the image copied and read back");
  // Nothing is written to the window unless the protocol said it now decodes writable RAM.
  if (!Decode(S, Length) || !SetLocked(S, Length, false)) {
    Out("  the window is left as it is: no copy, no legacy code");
    OutLine();
    return;
  }
  for (UINT32 I = 0; I < Length; ++I) S.SavedWindow[I] = At(WindowStart)[I];
  for (UINT32 I = 0; I < Length; ++I) At(WindowStart)[I] = S.Rom.Image[I];
  bool Runnable = ExpectShows(WindowStart, S.Rom.Image, Length, "the shadow does not read back as the image");
  for (UINT32 I = 0; I < Length; ++I) S.Readback[I] = At(WindowStart)[I];
  OptionRomError Error;
  Runnable &= Expect(CheckLegacyImage(S.Readback, Length, Error),
                     "the shadow fails the checks a BIOS makes before running it");

  S.Locked = false;
  if (S.Options.LockBeforeInit) {
    Step("TEST ONLY: Lock before init (the wrong order)");
    S.Locked = SetLocked(S, Length, true);
  }
  if (S.Options.ProtocolOnly || !Runnable) {
    Step(Runnable ? "Lock (protocol checks only: no legacy code run)"
                  : "Lock (no legacy code run from a shadow that is not the image)");
    if (!S.Locked) S.Locked = SetLocked(S, Length, true);
    WritesIgnored(WindowStart, Length);
  } else {
    RunLegacyCode(S);
  }

  Step("the window's RAM given back; the window left decoded and locked");
  SetLocked(S, Length, false);
  for (UINT32 I = 0; I < Length; ++I) At(WindowStart)[I] = S.SavedWindow[I];
  ExpectShows(WindowStart, S.SavedWindow, Length, "the window's RAM did not get its bytes back");
  SetLocked(S, Length, true);
  ReportInfo(S, "after");
}

EFI_STATUS Run(CheckState& S) {
  if (!FindProtocol(S)) return EFI_NOT_FOUND;
  ReportInfo(S, "before");
  if (!FindRom(S)) return EFI_NOT_FOUND;
  RunShadow(S);
  RestoreRomDeviceAttributes(S);
  return EFI_SUCCESS;
}

void Calibrate(CheckState& S) {
  const UINT64 Start = ReadTimeStampCounter();
  S.Bs->Stall(10000);
  const UINT64 Ticks = ReadTimeStampCounter() - Start;
  const UINT64 PerMicrosecond = Divide(Ticks, 10000);
  S.TicksPerMicrosecond = PerMicrosecond == 0 ? 1 : PerMicrosecond;
}

// --report's file, made at the start so that a path that cannot be written is known at once;
// the old file is replaced whole.
void CreateReportFile(CheckState& S) {
  S.ReportFile = nullptr;
  if (S.Options.Report[0] == 0) return;
  EFI_FILE_PROTOCOL* Old = OpenOnOwnVolume(S, S.Options.Report, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, nullptr);
  if (Old != nullptr) Old->Delete(Old);  // closes it
  EFI_STATUS Status = EFI_SUCCESS;
  S.ReportFile = OpenOnOwnVolume(
      S, S.Options.Report, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, &Status);
  Out("  report ");
  OutPath(S.Options.Report);
  if (S.ReportFile != nullptr) {
    Out(": created");
    OutLine();
    return;
  }
  Out(": cannot be created (");
  OutStatus(Status);
  Out(Status == EFI_WRITE_PROTECTED ? ": a read-only volume" : Status == EFI_NOT_FOUND ? ": no such folder" : "");
  Out("); the report reaches the console and the exit data only");
  OutLine();
  Expect(false, "the report file cannot be created");
}

// The report so far and then Verdict, as ASCII, into the report file.
EFI_STATUS WriteReportFile(CheckState& S, const char* Verdict) {
  UINT8* Bytes = S.ReportBytes;
  constexpr UINTN Capacity = sizeof S.ReportBytes;
  UINTN Chars = 0;
  const CHAR16* Text = ReportText(&Chars);
  UINTN Size = 0;
  for (UINTN I = 0; I + 1 < Chars && Size + 2 < Capacity; ++I)
    Bytes[Size++] = Text[I] < 0x80 ? static_cast<UINT8>(Text[I]) : '?';
  for (const char* C = Verdict; *C != 0 && Size + 2 < Capacity; ++C) Bytes[Size++] = static_cast<UINT8>(*C);
  Bytes[Size++] = '\r';
  Bytes[Size++] = '\n';
  const UINTN Want = Size;
  EFI_STATUS Status = S.ReportFile->Write(S.ReportFile, &Size, Bytes);
  if (Status == EFI_SUCCESS && Size != Want) Status = EFI_VOLUME_FULL;
  const EFI_STATUS Closed = S.ReportFile->Close(S.ReportFile);
  S.ReportFile = nullptr;
  return Status != EFI_SUCCESS ? Status : Closed;
}

// The verdict line, composed once for the report file and once for the report: text_format's
// sinks take no context, so its buffer is the one thing outside the run's state.
char VerdictText[160];
UINTN VerdictLength = 0;
void PutVerdict(char C) {
  if (VerdictLength + 1 < sizeof VerdictText) VerdictText[VerdictLength++] = C;
  VerdictText[VerdictLength] = 0;
}
const char* ComposeVerdict(const CheckState& S) {
  VerdictLength = 0;
  VerdictText[0] = 0;
  WriteVerdict(PutVerdict, ChecksPassed(), ChecksFailed(), S.Display.Decoders);
  return VerdictText;
}

// The report file (holding the verdict as it stands), then the verdict line: on the console and
// last in the exit data. A report that cannot be written fails the run.
EFI_STATUS Conclude(CheckState& S, EFI_STATUS Status) {
  if (S.ReportFile != nullptr) {
    const EFI_STATUS Written = WriteReportFile(S, ComposeVerdict(S));
    Out("  report ");
    OutPath(S.Options.Report);
    if (Written == EFI_SUCCESS) {
      Out(" written");
      OutLine();
    } else {
      Out(": could not be written (");
      OutStatus(Written);
      Out(")");
      OutLine();
      Expect(false, "the report file could not be written");
    }
  }
  Out(ComposeVerdict(S));
  OutLine();
  if (Status != EFI_SUCCESS) return Status;
  switch (JudgeRun(ChecksFailed(), S.Display.Decoders)) {
    case Verdict::Passed: return EFI_SUCCESS;
    case Verdict::Ambiguous: return EFI_UNSUPPORTED;
    default: return EFI_DEVICE_ERROR;
  }
}

// The report as exit data, for a program that started this one.
EFI_STATUS ExitWithReport(CheckState& S, EFI_STATUS Status) {
  UINTN Chars = 0;
  const CHAR16* Text = ReportText(&Chars);
  CHAR16* ExitData = nullptr;
  if (S.Bs->AllocatePool(EfiBootServicesData, Chars * 2, reinterpret_cast<void**>(&ExitData)) != EFI_SUCCESS)
    return Status;
  for (UINTN I = 0; I < Chars; ++I) ExitData[I] = Text[I];
  return S.Bs->Exit(S.Self, Status, Chars * 2, ExitData);
}

}  // namespace

void Step(const char* Name) {
  Out("== ");
  Out(Name);
  OutLine();
}

void OutDevice(UINTN Bus, UINTN Device, UINTN Function) {
  OutHexByte(static_cast<UINT8>(Bus));
  Out(":");
  OutHexByte(static_cast<UINT8>(Device));
  Out(".");
  OutDecimal(Function);
}

// Returns how many bytes differ from Want. First is written only at the first difference, so it
// keeps the caller's value when there is none; callers look at the count before they print it.
UINT32 Differences(UINT32 Address, const UINT8* Want, UINT32 Length, UINT32* First) {
  UINT32 Count = 0;
  for (UINT32 I = 0; I < Length; ++I)
    if (At(Address + I)[0] != Want[I] && Count++ == 0) *First = Address + I;
  return Count;
}

bool SetLocked(CheckState& S, UINT32 Length, bool Locked) {
  UINT32 Granularity = 0;
  const EFI_STATUS Status = Locked ? S.Region->Lock(S.Region, WindowStart, Length, &Granularity)
                                   : S.Region->UnLock(S.Region, WindowStart, Length, &Granularity);
  return ExpectCall(Locked ? "Lock" : "UnLock", WindowStart, Length, Status, Granularity);
}

// The complement written at the first and last byte: both must read as before; a write that did
// land is taken back.
bool WritesIgnored(UINT32 Start, UINT32 Length) {
  bool Ignored = true;
  Out("  writes after Lock at");
  const UINT32 Addresses[] = {Start, Start + Length - 1};
  for (const UINT32 Address : Addresses) {
    volatile UINT8* Byte = At(Address);
    // The complement differs from the old value in every bit, 0x55 against 0xAA, so a write that
    // lands cannot be mistaken for one that was ignored, whatever the byte was. Both addresses are
    // tried even if the first fails, and the failure is counted once.
    const UINT8 Before = *Byte;
    *Byte = static_cast<UINT8>(~Before);
    const bool Held = *Byte == Before;
    *Byte = Before;
    Ignored &= Held;
    Out(" ");
    OutHex(Address);
    Out(Held ? " ignored" : " REACHED RAM");
  }
  OutLine();
  return Expect(Ignored, "a write after Lock reached the shadow");
}

EFI_FILE_PROTOCOL* OpenOnOwnVolume(CheckState& S, const CHAR16* Path, UINT64 Mode, EFI_STATUS* Status) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  EFI_FILE_PROTOCOL* File = nullptr;
  EFI_STATUS Opened = S.Bs->HandleProtocol(S.Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded));
  if (Opened == EFI_SUCCESS)
    Opened = S.Bs->HandleProtocol(Loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                  reinterpret_cast<void**>(&Fs));
  if (Opened == EFI_SUCCESS) Opened = Fs->OpenVolume(Fs, &Root);
  if (Opened == EFI_SUCCESS) {
    Opened = Root->Open(Root, &File, Path, Mode, 0);
    Root->Close(Root);
  }
  if (Status != nullptr) *Status = Opened;
  return Opened == EFI_SUCCESS ? File : nullptr;
}

extern "C" EFI_STATUS EFIAPI CheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // The run's state: one record, in static storage for its large buffers, handed to every step.
  static CheckState S;
  S.Self = ImageHandle;
  S.St = SystemTable;
  S.Bs = SystemTable->BootServices;
  ReportInit(SystemTable);
  Out("LegacyRegion2Check " LR2_VERSION);
  OutLine();
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  const char* Error = nullptr;
  if (S.Bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded)) !=
          EFI_SUCCESS ||
      !ParseCheckOptions(static_cast<const CHAR16*>(Loaded->LoadOptions), Loaded->LoadOptionsSize, S.Options,
                         Error)) {
    Out("LegacyRegion2Check: ");
    Out(Error != nullptr ? Error : "no loaded image");
    OutLine();
    Out(CheckUsage);
    OutLine();
    return EFI_INVALID_PARAMETER;
  }
  if (S.Options.Help) {
    for (const char* Line : CheckHelp) {
      Out(Line);
      OutLine();
    }
    return ExitWithReport(S, EFI_SUCCESS);
  }
  if (S.Options.NotText) {
    Out("  load options that are no text (a boot manager's data): ignored");
    OutLine();
  }
  CreateReportFile(S);
  Calibrate(S);
  const EFI_STATUS Status = Run(S);
  return ExitWithReport(S, Conclude(S, Status));
}
