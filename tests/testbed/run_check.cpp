// The check run: the check application for real boards, started from the boot disk with the
// options the run file gives after the run's name ("check --lock-before-init"), on the bridge
// and provider the firmware has or the disk brings. Its report comes back as its exit data and
// goes into the result log line by line ("  | "), where run_boot.sh's screen checker also finds
// the ROM's glyphs of the printed line. This run checks the application's verdict, that the
// vector table and BIOS data area read as before, when a display ROM ran the text buffer, and
// when the options name \check-report.txt as the report file (on a disk served writable) that
// the file holds the report.
//
// With --help the application must answer with what it is for and its usage, and run nothing.
//
// The ROM's text mode owns the display from the application's start: nothing here writes to the
// firmware console after it, so that the screen shows what the ROM drew.
#include "../../check/check_screen.h"
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr CHAR16 CheckFileName[] = u"\\LegacyRegion2Check.efi";
constexpr UINT32 LowMemoryBytes = 0x500;
constexpr UINT32 TextBuffer = 0xB8000;

constexpr CHAR16 ReportFileName[] = u"\\check-report.txt";

char Line[160];
CHAR16 LoadOptions[160];
UINT8 LowBefore[LowMemoryBytes];
constinit bool DisplayRun = true;
constinit bool ReportRun = false;  // the options name ReportFileName as the report file
constinit bool HelpRun = false;    // --help

volatile UINT8* Linear(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

bool Contains(const char* Text, const char* Word) {
  for (; *Text != 0; ++Text) {
    const char* A = Text;
    const char* B = Word;
    while (*B != 0 && *A == *B) ++A, ++B;
    if (*B == 0) return true;
  }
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

// The run file's line, and the application's options: what follows the run's name.
const char* ReadOptions() {
  if (!ReadOwnTextFile(RunFileName, Line, sizeof Line)) Line[0] = 0;
  const char* C = Line;
  while (*C != 0 && *C != ' ') ++C;
  while (*C == ' ') ++C;
  return C;
}

// The report file as the application wrote it: the exit data up to the line that says so, in ASCII.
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
  if (Report == nullptr || FileSize >= Size / 2) return false;
  for (UINTN I = 0; I < FileSize; ++I)
    if (Report[I] != File[I]) return false;
  const char* Next = "  report ";
  for (UINTN I = 0; Next[I] != 0; ++I)
    if (FileSize + I >= Size / 2 || Report[FileSize + I] != static_cast<CHAR16>(Next[I])) return false;
  return true;
}

// The report, a line at a time; true when it ends in its PASSED verdict.
bool RelayReport(const CHAR16* Report, UINTN Size) {
  bool Passed = false;
  char Out[200];
  UINTN Used = 0;
  for (UINTN I = 0; Report != nullptr && I < Size / 2 && Report[I] != 0; ++I) {
    const CHAR16 C = Report[I];
    if (C == u'\r') continue;
    if (C != u'\n' && Used + 1 < sizeof Out) {
      Out[Used++] = C < 0x80 ? static_cast<char>(C) : '?';
      continue;
    }
    if (C != u'\n') continue;
    Out[Used] = 0;
    Say("  | ");
    Say(Out);
    SayLine();
    if (Out[0] == 'P' && Contains(Out, "PASSED: ")) Passed = true;
    Used = 0;
  }
  return Passed;
}

}  // namespace

UINT32 CheckRunPlan() {
  const char* Options = ReadOptions();
  HelpRun = Contains(Options, "--help");
  DisplayRun = !HelpRun && !Contains(Options, "--protocol-only") && !Contains(Options, "--rom");
  ReportRun = Contains(Options, "--report \\check-report.txt");
  return ChainRecordChecks + 1 + 1 + 1 + (DisplayRun ? 1 : 0) + (ReportRun ? 1 : 0);
}

void RunCheck() {
  if (ChainRecord() == nullptr) return;
  const char* Options = ReadOptions();

  Step("the check application, started from the boot disk");
  UINTN Length = 0;
  for (const char* C = "LegacyRegion2Check.efi "; *C != 0; ++C) LoadOptions[Length++] = static_cast<CHAR16>(*C);
  for (const char* C = Options; *C != 0 && Length + 1 < sizeof LoadOptions / 2; ++C)
    LoadOptions[Length++] = static_cast<CHAR16>(*C);
  LoadOptions[Length] = 0;
  Say("  options: ");
  Say(Options);
  SayLine();
  for (UINT32 I = 0; I < LowMemoryBytes; ++I) LowBefore[I] = Linear(I)[0];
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
  const bool Passed = RelayReport(ExitData, ExitDataSize);
  if (HelpRun)
    Check(Status == EFI_SUCCESS && !Passed && ReportHolds(ExitData, ExitDataSize, "usage: LegacyRegion2Check ") &&
              ReportHolds(ExitData, ExitDataSize, "LegacyRegion2Check(7)") &&
              !ReportHolds(ExitData, ExitDataSize, "== "),
          "--help did not answer with the usage and the manual page alone, and EFI_SUCCESS");
  else
    Check(Status == EFI_SUCCESS && Passed, "the check application did not pass: its FAIL lines are in its report above");
  if (ReportRun) {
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

  if (!DisplayRun) return;
  Step("the text buffer at 0xB8000 holds the application's line");
  bool Holds = true;
  for (UINT32 I = 0; I < sizeof CheckScreenLine - 1; ++I)
    Holds &= Linear(TextBuffer + 2 * I)[0] == static_cast<UINT8>(CheckScreenLine[I]) &&
             Linear(TextBuffer + 2 * I + 1)[0] == CheckScreenAttribute;
  Say("  row 0 reads:");
  for (UINT32 I = 0; I < 8; ++I) {
    Say(" ");
    SayHexByte(Linear(TextBuffer + I)[0]);
  }
  SayLine();
  Say("screen line: ");
  Say(CheckScreenLine);
  SayLine();
  Check(Holds, "the text buffer at 0xB8000 does not hold the line: the screen shows garbage");
}
