// The check run: the check application for real boards, started from the boot disk once for each
// line of the run file that names it, on the bridge and provider the firmware has or the disk
// brings. The run file's lines, in order:
//
//   check OPTIONS [=> EXPECTED]   a run of the application with OPTIONS
//   load FILE                     a driver of the boot disk loaded and started
//   fake-8259                     a Legacy 8259 protocol installed (fake_legacy_8259.h): the next
//                                 run must switch the 8259's modes through it, once each way a call
//
// Without a load line the provider and the driver are loaded (or found resident) before the first
// run; the first line is a check line, whose first word names the run. EXPECTED is what the
// run must end with: nothing for EFI_SUCCESS and a PASSED verdict, "fails TEXT" for
// EFI_DEVICE_ERROR with a FAIL line holding TEXT, "not-found TEXT" for EFI_NOT_FOUND with such a
// line, "ambiguous TEXT" for EFI_UNSUPPORTED with an AMBIGUOUS verdict holding TEXT. With --help
// the application must answer with what it is for and its usage, and run nothing.
//
// Each run's report comes back as its exit data and goes into the result log line by line
// ("  | "), where run_boot.sh's screen checker finds the ROM's glyphs of the printed line (and,
// first in the log, the line), and its verdict line goes there too ("console verdict: ..."), for run_boot.sh to find on the
// firmware's console. After each run: the vector table and BIOS data area read as before, the
// 8259's masks and the local APIC's task priority, timer and LINT0 entries are as before and
// nothing is in service at either (a vector left in service at the local APIC blocks the
// firmware's timer); when the options name \check-report.txt as the report file (on a disk
// served writable), that the file holds the report.
//
// The ROM's text mode owns the display from the application's first start: nothing here writes
// to the firmware console after it, so that the screen shows what the application left there.
#include "../../check/check_screen.h"
#include "../../real_mode/cpu_io.h"
#include "boot_disk.h"
#include "fake_legacy_8259.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr CHAR16 CheckFileName[] = u"\\LegacyRegion2Check.efi";
constexpr UINT32 LowMemoryBytes = 0x500;
constexpr char ReportOption[] = "--report \\check-report.txt";
constexpr CHAR16 ReportFileName[] = u"\\check-report.txt";
constexpr UINTN MaxLine = 200;
constexpr UINTN MaxReportLine = 512;

CHAR16 LoadOptions[MaxLine];
UINT8 LowBefore[LowMemoryBytes];
char RunFile[4096];  // the run file, null-terminated
constinit bool RunFileRead = false;

volatile UINT8* Linear(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

bool StartsWith(const char* Text, const char* Prefix) {
  while (*Prefix != 0 && *Text == *Prefix) ++Text, ++Prefix;
  return *Prefix == 0;
}

bool Contains(const char* Text, const char* Word) {
  for (; *Text != 0; ++Text)
    if (StartsWith(Text, Word)) return true;
  return false;
}

// Whether the UCS-2 report holds Word (ASCII).
bool ReportHolds(const CHAR16* Report, UINTN Size, const char* Word) {
  for (UINTN At = 0; Report != nullptr && At < Size / 2 && Report[At] != 0; ++At) {
    UINTN I = 0;
    while (Word[I] != 0 && At + I < Size / 2 && Report[At + I] == static_cast<CHAR16>(Word[I])) ++I;
    if (Word[I] == 0) return true;
  }
  return false;
}

// A line of the run file, as the application's runs and the loads see it.
struct RunLine {
  enum Kind { Check, Load, Fake8259, Other } What;
  char Options[MaxLine];   // check: the options; load: the file
  EFI_STATUS Status;       // check: the status expected
  char Expected[MaxLine];  // check: the text a FAIL line must hold, empty for a pass
};

// The Index-th line of the run file; false past its end.
bool ReadRunLine(UINTN Index, RunLine& Line) {
  const char* C = RunFile;
  for (UINTN Skipped = 0; *C != 0 && Skipped < Index; ++C)
    if (*C == '\n') ++Skipped;
  if (*C == 0) return false;
  char Text[MaxLine];
  UINTN Length = 0;
  while (*C != 0 && *C != '\n' && *C != '\r' && Length + 1 < sizeof Text) Text[Length++] = *C++;
  Text[Length] = 0;
  Line.Options[0] = Line.Expected[0] = 0;
  Line.What = StartsWith(Text, "check") && (Text[5] == 0 || Text[5] == ' ') ? RunLine::Check
              : StartsWith(Text, "load ")                                   ? RunLine::Load
              : StartsWith(Text, "fake-8259")                               ? RunLine::Fake8259
                                                                            : RunLine::Other;
  const char* Rest = Text + (Line.What == RunLine::Check || Line.What == RunLine::Load ? 5 : 0);
  while (*Rest == ' ' && !StartsWith(Rest, " => ")) ++Rest;
  UINTN Used = 0;
  while (*Rest != 0 && !StartsWith(Rest, " => ") && Used + 1 < sizeof Line.Options) Line.Options[Used++] = *Rest++;
  Line.Options[Used] = 0;
  Line.Status = EFI_SUCCESS;
  if (StartsWith(Rest, " => ")) {
    Rest += 4;
    if (StartsWith(Rest, "fails ")) {
      Line.Status = EFI_DEVICE_ERROR;
      Rest += 6;
    } else if (StartsWith(Rest, "not-found ")) {
      Line.Status = EFI_NOT_FOUND;
      Rest += 10;
    } else if (StartsWith(Rest, "ambiguous ")) {
      Line.Status = EFI_UNSUPPORTED;
      Rest += 10;
    }
    Used = 0;
    while (*Rest != 0 && Used + 1 < sizeof Line.Expected) Line.Expected[Used++] = *Rest++;
    Line.Expected[Used] = 0;
  }
  return true;
}

bool HelpRun(const RunLine& Line) { return Contains(Line.Options, "--help"); }
bool ReportRun(const RunLine& Line) { return Contains(Line.Options, ReportOption) && Line.Status == EFI_SUCCESS; }

bool HasLoadLines() {
  RunLine Line;
  for (UINTN I = 0; ReadRunLine(I, Line); ++I)
    if (Line.What == RunLine::Load) return true;
  return false;
}

// The report file as the application wrote it: the exit data without its line that says the
// file was written, in ASCII.
bool ReportFileHoldsReport(const CHAR16* Report, UINTN Size) {
  UINTN FileSize = 0;
  const UINT8* File = ReadOwnFile(ReportFileName, &FileSize);
  Say("  \\check-report.txt: ");
  if (File == nullptr) {
    Say("not there");
    SayLine();
    return false;
  }
  SayDecimal(FileSize);
  Say(" bytes");
  SayLine();
  const UINTN Chars = Size / 2;
  // The exit data's own line, which the file cannot hold.
  constexpr char Written[] = "  report \\check-report.txt written\r\n";
  UINTN In = 0, Matched = 0;
  while (Report != nullptr && In < Chars && Report[In] != 0) {
    if (In == 0 || Report[In - 1] == u'\n') {
      UINTN I = 0;
      while (Written[I] != 0 && In + I < Chars && Report[In + I] == static_cast<CHAR16>(Written[I])) ++I;
      if (Written[I] == 0) {
        In += I;
        continue;
      }
    }
    if (Matched >= FileSize || File[Matched] != Report[In]) return false;
    ++Matched;
    ++In;
  }
  return Matched == FileSize;
}

// The report, a line at a time; the last verdict line into Verdict, and whether a FAIL line
// holds Expected (when it is not empty).
bool RelayReport(const CHAR16* Report, UINTN Size, const char* Expected, char* Verdict, UINTN Capacity) {
  char Out[MaxReportLine];
  UINTN Used = 0;
  bool Found = false;
  Verdict[0] = 0;
  for (UINTN I = 0; Report != nullptr && I < Size / 2 && Report[I] != 0; ++I) {
    const CHAR16 C = Report[I];
    if (C == u'\r') continue;
    if (C != u'\n') {
      if (Used + 1 < sizeof Out) Out[Used++] = C < 0x80 ? static_cast<char>(C) : '?';
      continue;
    }
    Out[Used] = 0;
    Say("  | ");
    Say(Out);
    SayLine();
    if (Expected[0] != 0 && StartsWith(Out, "FAIL ") && Contains(Out, Expected)) Found = true;
    if (StartsWith(Out, "PASSED: ") || StartsWith(Out, "FAILED: ") || StartsWith(Out, "AMBIGUOUS: ")) {
      UINTN K = 0;
      for (; Out[K] != 0 && K + 1 < Capacity; ++K) Verdict[K] = Out[K];
      Verdict[K] = 0;
    }
    Used = 0;
  }
  return Found;
}

// What of the interrupt hardware the application must leave as it found it.
struct InterruptState {
  UINT8 MasterMask, SlaveMask, MasterInService, SlaveInService;
  UINT32 TaskPriority, LvtTimer, LvtLint0;
  bool ApicInService;  // a vector in service at the local APIC, outside any interrupt handler
};

UINT8 InService(UINT16 Command) {
  Out8(Command, 0x0B);
  const UINT8 Value = In8(Command);
  Out8(Command, 0x0A);
  return Value;
}

InterruptState ReadInterruptState() {
  InterruptState S{In8(0x21), In8(0xA1), InService(0x20), InService(0xA0), 0, 0, 0, false};
  const UINT64 ApicBase = ReadMsr(0x1B);
  if ((ApicBase & 1u << 11) == 0) return S;
  // The x2APIC's MSRs are its MMIO offsets / 16 from 800h.
  const bool X2 = (ApicBase & 1u << 10) != 0;
  const auto Base = static_cast<UINTN>(ApicBase & 0xFFFFF000u);
  auto Read = [&](UINT32 Offset) {
    return X2 ? static_cast<UINT32>(ReadMsr(0x800 + Offset / 16)) : *reinterpret_cast<volatile UINT32*>(Base + Offset);
  };
  S.TaskPriority = Read(0x80);
  S.LvtTimer = Read(0x320);
  S.LvtLint0 = Read(0x350);
  for (UINT32 Offset = 0x100; Offset < 0x180; Offset += 0x10) S.ApicInService |= Read(Offset) != 0;
  return S;
}

void SayInterruptState(const InterruptState& S) {
  Say("  8259 masks ");
  SayHexByte(S.MasterMask);
  Say(" ");
  SayHexByte(S.SlaveMask);
  Say(", in service ");
  SayHexByte(S.MasterInService);
  Say(" ");
  SayHexByte(S.SlaveInService);
  Say("; local APIC task priority ");
  SayHex(S.TaskPriority);
  Say(", timer ");
  SayHex(S.LvtTimer);
  Say(", LINT0 ");
  SayHex(S.LvtLint0);
  Say(S.ApicInService ? ", a vector in service" : ", nothing in service");
  SayLine();
}

// One run of the application with the line's options, judged as the line expects; 4 checks, 5
// with the report file.
void RunApplication(const RunLine& Line) {
  Step("the check application, started from the boot disk");
  UINTN Length = 0;
  for (const char* C = "LegacyRegion2Check.efi "; *C != 0; ++C) LoadOptions[Length++] = static_cast<CHAR16>(*C);
  for (const char* C = Line.Options; *C != 0 && Length + 1 < MaxLine; ++C) LoadOptions[Length++] = static_cast<CHAR16>(*C);
  LoadOptions[Length] = 0;
  Say("  options: ");
  Say(Line.Options);
  if (Line.Expected[0] != 0) {
    Say("; expected: ");
    SayStatus(Line.Status);
    Say(", ");
    Say(Line.Expected);
  }
  SayLine();
  for (UINT32 I = 0; I < LowMemoryBytes; ++I) LowBefore[I] = Linear(I)[0];
  const InterruptState Before = ReadInterruptState();
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFromOwnDisk(&Image, CheckFileName);
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (Status == EFI_SUCCESS)
    Status = Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded));
  if (!CheckStatus(Status, EFI_SUCCESS, "LoadImage of the check application")) return;
  Loaded->LoadOptions = LoadOptions;
  Loaded->LoadOptionsSize = static_cast<UINT32>((Length + 1) * 2);
  ConsoleToDebugPortOnly();
  UINTN ExitDataSize = 0;
  CHAR16* ExitData = nullptr;
  Status = Bs->StartImage(Image, &ExitDataSize, &ExitData);
  SayCall("StartImage of the check application", Status);
  char Verdict[MaxReportLine];
  const bool FailLine = RelayReport(ExitData, ExitDataSize, Line.Expected, Verdict, sizeof Verdict);
  if (HelpRun(Line)) {
    Check(Status == EFI_SUCCESS && Verdict[0] == 0 &&
              ReportHolds(ExitData, ExitDataSize, "usage: LegacyRegion2Check ") &&
              ReportHolds(ExitData, ExitDataSize, "LegacyRegion2Check(7)") &&
              !ReportHolds(ExitData, ExitDataSize, "== "),
          "--help did not answer with the usage and the manual page alone, and EFI_SUCCESS");
  } else {
    if (Verdict[0] != 0) {
      Say("console verdict: ");
      Say(Verdict);
      SayLine();
    }
    if (Line.Status == EFI_SUCCESS) {
      Check(Status == EFI_SUCCESS && StartsWith(Verdict, "PASSED: "),
            "the check application did not pass: its FAIL lines are in its report above");
    } else if (Line.Status == EFI_UNSUPPORTED) {
      Check(Status == Line.Status && StartsWith(Verdict, "AMBIGUOUS: ") && Contains(Verdict, Line.Expected),
            "the check application did not end ambiguous as the run file expects: its report is above");
    } else {
      Check(Status == Line.Status && StartsWith(Verdict, "FAILED: ") && FailLine,
            "the check application did not end as the run file expects: its report is above");
    }
  }
  if (ReportRun(Line)) {
    Step("the report file holds the report");
    Check(ReportFileHoldsReport(ExitData, ExitDataSize), "the report file is not the report the application gave back");
  }
  if (ExitData != nullptr) Bs->FreePool(ExitData);

  Step("the vector table and BIOS data area read as before the application");
  UINT32 Changed = 0;
  for (UINT32 I = 0; I < LowMemoryBytes; ++I) Changed += Linear(I)[0] != LowBefore[I] ? 1 : 0;
  Say("  ");
  SayDecimal(Changed);
  Say(" bytes of 0-0x4FF differ");
  SayLine();
  Check(Changed == 0, "the check application left the vector table or BIOS data area changed");

  Step("the 8259 and the local APIC as before the application, nothing in service at either");
  const InterruptState After = ReadInterruptState();
  SayInterruptState(Before);
  SayInterruptState(After);
  Check(After.MasterMask == Before.MasterMask && After.SlaveMask == Before.SlaveMask && After.MasterInService == 0 &&
            After.SlaveInService == 0 && After.TaskPriority == Before.TaskPriority &&
            After.LvtTimer == Before.LvtTimer && After.LvtLint0 == Before.LvtLint0 && !After.ApicInService,
        "the check application left the 8259 or the local APIC changed, or an interrupt in service");
}

UINT32 ChecksOf(const RunLine& Line) {
  if (Line.What == RunLine::Load) return 1;
  if (Line.What == RunLine::Fake8259) return 2;
  if (Line.What != RunLine::Check) return 0;
  return 4 + (ReportRun(Line) ? 1 : 0);
}

void ReadRunFile() {
  if (RunFileRead) return;
  RunFileRead = true;
  UINTN Size = 0;
  const UINT8* Bytes = ReadOwnFile(RunFileName, &Size);
  UINTN Used = 0;
  for (; Bytes != nullptr && Used < Size && Used + 1 < sizeof RunFile; ++Used) RunFile[Used] = static_cast<char>(Bytes[Used]);
  RunFile[Used] = 0;
}

}  // namespace

UINT32 CheckRunPlan() {
  ReadRunFile();
  UINT32 Plan = HasLoadLines() ? 0 : ChainRecordChecks;
  RunLine Line;
  for (UINTN I = 0; ReadRunLine(I, Line); ++I) Plan += ChecksOf(Line);
  return Plan;
}

void RunCheck() {
  ReadRunFile();
  // For run_boot.sh's screen check: what the application prints through the ROM.
  Say("screen line: ");
  Say(CheckScreenLine);
  SayLine();
  if (!HasLoadLines() && ChainRecord() == nullptr) return;
  RunLine Line;
  bool JudgeFake8259 = false;
  for (UINTN I = 0; ReadRunLine(I, Line); ++I) {
    if (Line.What == RunLine::Fake8259) {
      Step("a Legacy 8259 protocol installed, as firmware that drives the 8259 has one");
      Check(InstallFakeLegacy8259(), "the Legacy 8259 protocol could not be installed");
      JudgeFake8259 = true;
    } else if (Line.What == RunLine::Load) {
      CHAR16 File[MaxLine];
      UINTN K = 0;
      for (const char* C = Line.Options; *C != 0 && K + 1 < MaxLine; ++C) File[K++] = static_cast<CHAR16>(*C);
      File[K] = 0;
      Step("a driver of the boot disk loaded and started");
      LoadAndStart(File, Line.Options);
    } else if (Line.What == RunLine::Check) {
      RunApplication(Line);
      if (!JudgeFake8259) continue;
      JudgeFake8259 = false;
      Step("the 8259's modes switched through the Legacy 8259 protocol, the masks it gave given back");
      const FakeLegacy8259Calls& Calls = FakeLegacy8259Record();
      Say("  SetMode: ");
      SayDecimal(Calls.ToLegacy);
      Say(" to legacy mode, ");
      SayDecimal(Calls.ToProtected);
      Say(" back to protected mode");
      SayLine();
      Check(Calls.ToLegacy != 0 && Calls.ToLegacy == Calls.ToProtected && Calls.InOrder && Calls.MasksGivenBack,
            "the application did not switch the 8259 through the protocol, once each way a call, masks given back");
    }
  }
}
