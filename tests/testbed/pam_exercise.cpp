/*
 * Switches one 16 KiB window of the legacy region between RAM and the PCI side with Decode, UnLock
 * and Lock, and judges the results by the PAM registers read back and by the bytes the window
 * shows. ExercisePam first saves the registers and the window's bytes, and the helpers compare
 * against those copies. The steps build on one another: the pattern written while the window is
 * unlocked is what the later steps look for. A failed check does not end the run, so the restore
 * at the end is still reached.
 */
#include "pam_exercise.h"

#include "host_bridge_pam.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

// The window the test owns: 0xC8000-0xCBFFF, the low field of PAM2; the high field of PAM2
// (0xCC000-0xCFFFF) is the test's too, and together with PAM2's reserved bits it is set to a
// known pattern that every operation must leave alone.
constexpr UINT32 WindowStart = 0xC8000;
constexpr UINT32 WindowSize = 0x4000;
constexpr UINT32 WindowRegister = 2;
// 0xDC in all, with the low field's two bits clear, so PAM2 should read 0xDC with the window's
// field off, 0xDD with reads only and 0xDF with reads and writes.
constexpr UINT8 WindowOthers = 0xCC | 0x10;  // reserved bits of both fields, and reads from RAM at 0xCC000

// Must be filled before the first register write: CheckPam measures the other registers against
// it, and RestorePam gets it at the end.
PamSnapshot SavedPam;
UINT8 BeforeWindow[WindowSize];

// PAM2 must hold WindowOthers plus Field in its low field, and every other register what it held
// before the test.
void CheckPam(const char* When, UINT8 Field) {
  SayPam(When);
  bool Same = ReadPam(WindowRegister) == (WindowOthers | Field);
  for (UINT32 I = 0; I < PamRegisters; ++I)
    if (I != WindowRegister) Same &= ReadPam(I) == SavedPam.Registers[I];
  if (!Check(Same, "PAM registers not as the operations must leave them")) {
    Say("  (");
    Say(When);
    Say(": PAM2 should be ");
    SayHexByte(static_cast<UINT8>(WindowOthers | Field));
    Say(", the others as before)");
    SayLine();
  }
}

// volatile makes every load and store happen; without it the compiler could assume that a byte
// reads back as written, and the lock check would prove nothing.
volatile UINT8* Window() { return reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(WindowStart)); }
// The odd factor 7 gives 256 different bytes before the sequence repeats. Patterns 1 and 2 differ
// at every offset (0xDB and 0x5C at offset 0), so one byte of the second write getting through is
// enough to fail the comparison with the first.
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

}  // namespace

void ExercisePam(EFI_LEGACY_REGION2_PROTOCOL* Record) {
  if (!IdentifyHostBridge()) return;
  SavedPam = SavePam();
  SayPam("as the firmware left them");
  for (UINT32 I = 0; I < WindowSize; ++I) BeforeWindow[I] = Window()[I];
  SayWindow("before the test");
  // The window's own two bits keep the firmware's value, so its routing does not change yet:
  // firmware bits of 0 give 0xDC.
  WritePam(WindowRegister, static_cast<UINT8>(WindowOthers | (SavedPam.Registers[WindowRegister] & 0x03)));
  CheckPam("with the test's own bits of PAM2 set", SavedPam.Registers[WindowRegister] & 0x03);

  BOOLEAN On = TRUE;
  // Not a value any call should return, so the 0 wanted from the first Decode must have been
  // stored by it.
  UINT32 Granularity = 0xFFFF;
  EFI_STATUS Status;
  Step("Decode on and UnLock: writes reach RAM and read back");
  Status = Record->Decode(Record, WindowStart, WindowSize, &Granularity, &On);
  CheckCall("Decode(0xC8000, 0x4000, On=TRUE)", Status, Granularity, 0);
  Status = Record->UnLock(Record, WindowStart, WindowSize, &Granularity);
  CheckCall("UnLock(0xC8000, 0x4000)", Status, Granularity, 0x4000);
  CheckPam("after Decode on and UnLock", PamFieldReadEnable | PamFieldWriteEnable);
  WritePattern(1);
  SayWindow("after writing the first pattern");
  Check(WindowShowsPattern(1), "the first pattern does not read back from RAM");

  Step("Lock: a second write leaves the first pattern");
  Status = Record->Lock(Record, WindowStart, WindowSize, &Granularity);
  CheckCall("Lock(0xC8000, 0x4000)", Status, Granularity, 0x4000);
  CheckPam("after Lock", PamFieldReadEnable);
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
  // Passes only if the RAM kept the first pattern through both the locked write and the time reads
  // went elsewhere.
  Check(WindowShowsPattern(1), "the first pattern is not back");

  Step("a range past 0xFFFFF is refused and changes nothing");
  // 0xFC000 + 0x4001 is 0x100001, so only the range's last byte, 0x100000, lies past the limit; a
  // length of 0x4000 would still fit.
  CheckRangeRefused(Record, 0xFC000, 0x4001);

  Step("restoring the PAM registers");
  const bool Restored = RestorePam(SavedPam);
  SayPam("restored");
  Check(Restored, "the PAM registers could not be restored");
}

void CheckRangeRefused(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Start, UINT32 Length) {
  const PamSnapshot Before = SavePam();
  for (UINT32 Operation = 0; Operation < RangeRefusedChecks; ++Operation) {
    static const char* const Names[] = {"Decode off", "UnLock", "Lock"};
    // Set anew for each operation, so that a value stored by one is not blamed on the next.
    UINT32 Granularity = 0xFFFF;
    BOOLEAN Off = FALSE;
    const EFI_STATUS Status = Operation == 0 ? Record->Decode(Record, Start, Length, &Granularity, &Off)
                              : Operation == 1 ? Record->UnLock(Record, Start, Length, &Granularity)
                                               : Record->Lock(Record, Start, Length, &Granularity);
    SayRangeCall(Names[Operation], Start, Length, Status);
    SayLine();
    Check(Status == EFI_INVALID_PARAMETER && Granularity == 0xFFFF && SamePamSnapshot(Before, SavePam()),
          "a range past 0xFFFFF was not refused, or changed something");
  }
}
