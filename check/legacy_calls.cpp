// Everything that runs real-mode code: the facility's start, the ROM's init with the shadow
// writable, the display services from the locked shadow, and the facility's end.
#include "../real_mode/low_memory.h"
#include "../real_mode/real_mode.h"
#include "../tests/testbed/page_tables.h"
#include "check_report.h"
#include "check_screen.h"
#include "check_state.h"
#include "check_verdict.h"

namespace {

void OutRegisters(const RealModeRegisters& R) {
  Out("  AX=");
  OutHex(R.Eax & 0xFFFF);
  Out(" BX=");
  OutHex(R.Ebx & 0xFFFF);
  Out(" CX=");
  OutHex(R.Ecx & 0xFFFF);
  Out(" DX=");
  OutHex(R.Edx & 0xFFFF);
  Out(" ES=");
  OutHex(R.Es);
  Out(" BP=");
  OutHex(R.Ebp & 0xFFFF);
  Out(" FLAGS=");
  OutHex(R.Flags);
  OutLine();
}

// A call's outcome: its time, stack and ticks when it returned; otherwise a FAIL line that says
// how it ended.
bool ExpectReturned(const CheckState& S, const RealModeCallResult& Result, const RealModeRegisters& R,
                    const char* What) {
  if (Result.Outcome == RealModeOutcome::Returned) {
    Out("  ");
    Out(What);
    Out(": returned after ");
    OutMicroseconds(S, Result.Ticks);
    Out(", ");
    OutDecimal(Result.StackBytes);
    Out(" bytes of stack, ");
    OutDecimal(Result.TimerTicks);
    Out(" timer ticks");
    if ((R.Flags & RealModeInterruptFlag) != 0) Out(", interrupts enabled on return");
    OutLine();
    return Expect(true, What);
  }
  Out("FAIL ");
  Out(What);
  switch (Result.Outcome) {
    case RealModeOutcome::Exception:
      Out(": CPU exception ");
      OutHex(Result.Vector);
      Out(" in real mode at ");
      OutHex(Result.FaultCs);
      Out(":");
      OutHex(Result.FaultIp);
      break;
    case RealModeOutcome::TimedOut:
      Out(" did not return within ");
      OutDecimal(S.Options.DeadlineSeconds);
      Out(" s: ended from the timer tick after ");
      OutDecimal(Result.TimerTicks);
      Out(" ticks, the firmware's interrupt hardware given back; no further legacy code runs");
      break;
    case RealModeOutcome::StackOverflow:
      Out(": stack overflow: ");
      OutDecimal(Result.StackBytes);
      Out(" bytes of stack used, into the guard below the real-mode stack; no further legacy code runs");
      break;
    case RealModeOutcome::BlockOverwritten:
      Out(": the mode-switch code was written over; no further legacy code runs");
      break;
    default:
      Out(RealModeLegacyCodeEnded() ? ": not run: legacy code ended for this session" : ": not started");
      break;
  }
  OutLine();
  CountFailure();
  return false;
}

RealModeCallResult Int10(UINT16 Ax, UINT16 Bx, RealModeRegisters& R) {
  R = {};
  R.Eax = Ax;
  R.Ebx = Bx;
  return RealModeInterrupt(0x10, R);
}

// What the code asked of a BIOS that nobody here provides, and what it printed meanwhile.
void OutUnhandled() {
  Out("  software interrupts that reached no handler:");
  bool Any = false;
  for (UINT32 Vector = 0; Vector < 256; ++Vector) {
    const UINT32 Count = RealModeUnhandledCountOf(static_cast<UINT8>(Vector));
    if (Count == 0) continue;
    Out(Any ? ", INT " : " INT ");
    OutHexByte(static_cast<UINT8>(Vector));
    Out("h x");
    OutDecimal(Count);
    Any = true;
  }
  Out(Any ? "" : " none");
  OutLine();
  const UINT32 Count = RealModeUnhandledCount();
  const RealModeUnhandledCall* Calls = RealModeUnhandledCalls();
  for (UINT32 I = 0; I < Count && I < RM_UNHANDLED_KEPT; ++I) {
    Out("    INT ");
    OutHexByte(Calls[I].Vector);
    Out("h AX=");
    OutHex(Calls[I].Ax);
    OutLine();
  }
  UINT32 Length = 0;
  const char* Text = RealModeTeletype(&Length);
  if (Length == 0) return;
  Out("  printed through INT 10h teletype:");
  OutLine();
  Out("    ");
  for (UINT32 I = 0; I < Length; ++I) {
    const char C = Text[I];
    if (C == '\n') {
      OutLine();
      Out("    ");
    } else if (C >= ' ' && C < 0x7F) {
      const char One[2] = {C, 0};
      Out(One);
    }
  }
  OutLine();
}

UINT32 Vector(UINT32 Number) {
  return RealModeWord(Number * 4) | static_cast<UINT32>(RealModeWord(Number * 4 + 2)) << 16;
}

// The vectors the code changed: what it hooked.
void OutHooked(const UINT32* Before) {
  Out("  vectors changed:");
  bool Any = false;
  for (UINT32 Number = 0; Number < 256; ++Number) {
    const UINT32 Now = Vector(Number);
    if (Now == Before[Number]) continue;
    Out(" INT ");
    OutHexByte(static_cast<UINT8>(Number));
    Out("h->");
    OutHex(Now >> 16);
    Out(":");
    OutHex(Now & 0xFFFF);
    Any = true;
  }
  Out(Any ? "" : " none");
  OutLine();
}

// The ROM's glyph of every character of the line, once each: what the screen must show.
void OutGlyphs(UINT32 Font, UINT32 Height) {
  if (Height != 16 || Font + 256 * 16 > 0x100000) return;
  UINT64 Seen[4] = {0, 0, 0, 0};
  for (const char* C = CheckScreenLine; *C != 0; ++C) {
    const auto Code = static_cast<UINT8>(*C);
    if ((Seen[Code >> 6] >> (Code & 63) & 1) != 0) continue;
    Seen[Code >> 6] |= UINT64{1} << (Code & 63);
    Out("  glyph ");
    OutHexByte(Code);
    Out(":");
    for (UINT32 Row = 0; Row < 16; ++Row) OutHexByte(At(Font + Code * 16 + Row)[0]);
    OutLine();
  }
}

// Firmware that catches null-pointer use maps page 0 not present: writing the vector table would
// fault in long mode.
bool PageZeroWritable() {
  const PagingMode Paging = sizeof(void*) == 8 ? ReadPagingMode() : PagingMode{false, false, false};
  if (!Paging.LongMode4Level) {
    Out("  page 0's mapping not checked (not 4-level long-mode paging)");
    OutLine();
    return true;
  }
  const PageBits Zero = ReadPageBits(0);
  Out(Zero.Present ? (Zero.Writable ? "  page 0 mapped writable" : "  page 0 mapped read-only")
                   : "  page 0 not mapped (the firmware catches null-pointer use)");
  OutLine();
  return Expect(Zero.Present && (Zero.Writable || !Paging.WriteProtect),
                "page 0 is not mapped writable: the vector table cannot be prepared");
}

bool StartFacility(CheckState& S) {
  RealModeSessionInfo Info;
  const bool Started = RealModeStart(S.Bs, S.Options.DeadlineSeconds, Info);
  Out("  free memory from 4 KiB up to ");
  OutHex(Info.FreeLowEnd);
  Out("; the EBDA's page and the mode-switch block (");
  OutDecimal(Info.BlockSize);
  Out(" bytes) at its top: AllocatePages -> ");
  OutStatus(Info.BlockStatus);
  OutLine();
  if (Info.BlockStatus == EFI_SUCCESS) {
    Out("  EBDA at ");
    OutHex(Info.EbdaAddress);
    Out(" (segment ");
    OutHex(Info.EbdaAddress >> 4);
    Out(" at 40:0Eh), block at ");
    OutHex(Info.BlockAddress);
    Out(", base memory at 40:13h ");
    OutDecimal(Info.BaseMemoryKiB);
    Out(" KiB");
    OutLine();
  }
  Out("  page 0 (vector table, BIOS data area): AllocatePages -> ");
  OutStatus(Info.PageZeroStatus);
  Out(Info.PageZeroStatus == EFI_SUCCESS ? ", reserved"
                                         : ": the firmware owns it; used without a reservation, saved and restored");
  OutLine();
  Out(Info.Cr3Below4GiB ? "  CR3 below 4 GiB" : "  CR3 above 4 GiB: the way back cannot load it");
  OutLine();
  Out(Info.Legacy8259Protocol ? "  the 8259's modes switched through the firmware's Legacy 8259 protocol"
                              : "  the 8259 programmed directly, given back in its reset state (no Legacy 8259 "
                                "protocol to say what the firmware programmed)");
  Out("; a call ends after ");
  OutDecimal(S.Options.DeadlineSeconds);
  Out(" s (");
  OutDecimal(Info.DeadlineTicks);
  Out(" ticks)");
  OutLine();
  return Expect(Started, "the real-mode facility could not start");
}

// Whether a write into the shadow lands: the complement of its last byte, taken back at once.
bool ShadowWritable(UINT32 Address) {
  volatile UINT8* Byte = At(Address);
  const UINT8 Before = *Byte;
  *Byte = static_cast<UINT8>(~Before);
  const bool Landed = *Byte != Before;
  *Byte = Before;
  return Landed;
}

// The ROM's init, a far call to C000:0003 with the device's PCI address in AX, and what it did.
RealModeCallResult RunInit(CheckState& S, ScreenObservations& Seen) {
  Step("the ROM's init, with the shadow writable: far call to C000:0003");
  if (IsDisplayRom(S)) GiveScreenToRom(S);
  RealModeRegisters R{};
  R.Eax = S.Rom.HaveDevice ? static_cast<UINT32>(S.Rom.Bus << 8 | S.Rom.Device << 3 | S.Rom.Function) : 0xFFFF;
  Out("  AX=");
  OutHex(R.Eax);
  OutLine();
  for (UINT32 Number = 0; Number < 256; ++Number) S.VectorsBefore[Number] = Vector(Number);
  const UINT16 BaseBefore = RealModeWord(BaseMemoryKiBOffset), EbdaBefore = RealModeWord(EbdaSegmentOffset);
  Seen.ShadowReadOnlyAtInit = !ShadowWritable(WindowStart + S.Rom.Length - 1);
  if (Seen.ShadowReadOnlyAtInit) {
    Out("  a write into the shadow just before the init did not land: the shadow is read-only");
    OutLine();
  }
  const RealModeCallResult Init = RealModeFarCall(static_cast<UINT16>(WindowStart >> 4), 3, R);
  ExpectReturned(S, Init, R, "the ROM's init");
  OutRegisters(R);
  UINT32 First = 0;
  Seen.ShadowBytesWritten = Differences(WindowStart, S.Rom.Image, S.Rom.Length, &First);
  Out("  the init wrote ");
  OutDecimal(Seen.ShadowBytesWritten);
  Out(" bytes of its own shadow");
  if (Seen.ShadowBytesWritten != 0) {
    Out(", the first at ");
    OutHex(First);
  }
  OutLine();
  const UINT16 Int10Offset = RealModeWord(0x40), Int10Segment = RealModeWord(0x42);
  Seen.Int10Hooked = Int10Segment == WindowStart >> 4;
  Out("  INT 10h vector ");
  OutHex(Int10Segment);
  Out(":");
  OutHex(Int10Offset);
  Out("; BIOS data 0x410=");
  OutHex(RealModeWord(0x410));
  Out(" 0x449 (mode)=");
  OutHex(RealModeByte(0x449));
  Out(" 0x489=");
  OutHex(RealModeByte(0x489));
  Out(" 0x4A8=");
  OutHex(RealModeWord(0x4A8) | static_cast<UINT32>(RealModeWord(0x4AA)) << 16);
  OutLine();
  const UINT16 BaseAfter = RealModeWord(BaseMemoryKiBOffset), EbdaAfter = RealModeWord(EbdaSegmentOffset);
  Out("  base memory at 40:13h ");
  OutDecimal(BaseBefore);
  Out(" KiB before the init, ");
  OutDecimal(BaseAfter);
  Out(" after");
  if (BaseAfter < BaseBefore) {
    Out(": the ROM took ");
    OutDecimal(BaseBefore - BaseAfter);
    Out(" KiB at ");
    OutHex(UINT32{BaseAfter} * 1024);
  }
  if (EbdaAfter != EbdaBefore) {
    Out("; the EBDA moved to segment ");
    OutHex(EbdaAfter);
  }
  OutLine();
  OutHooked(S.VectorsBefore);
  OutUnhandled();
  RealModeForgetUnhandled();
  if (IsDisplayRom(S)) Expect(Seen.Int10Hooked, "the display ROM's init did not hook INT 10h into its shadow");
  return Init;
}

// Text mode 3, the font, the line, the text buffer.
void RunDisplayServices(CheckState& S, ScreenObservations& Seen) {
  Step("INT 10h from the locked shadow: mode 3, the 8x16 font, the line through teletype");
  RealModeRegisters R;
  RealModeCallResult Call = Int10(0x0003, 0, R);
  ExpectReturned(S, Call, R, "INT 10h AX=0003h (set mode 3)");
  Call = Int10(0x1130, 0x0600, R);
  if (ExpectReturned(S, Call, R, "INT 10h AX=1130h BH=06h (the 8x16 font)")) {
    OutRegisters(R);
    Out("  font 8x16 at ");
    OutHex((static_cast<UINT32>(R.Es) << 4) + (R.Ebp & 0xFFFF));
    Out(", ");
    OutDecimal(R.Ecx & 0xFFFF);
    Out(" bytes a character");
    OutLine();
    OutGlyphs((static_cast<UINT32>(R.Es) << 4) + (R.Ebp & 0xFFFF), R.Ecx & 0xFFFF);
  }
  UINT64 Slowest = 0, Total = 0;
  RealModeCallResult Failed{RealModeOutcome::Returned, 0, 0, 0, 0, 0, 0};
  for (const char* C = CheckScreenLine; *C != 0 && Failed.Outcome == RealModeOutcome::Returned; ++C) {
    const RealModeCallResult Put = Int10(static_cast<UINT16>(0x0E00 | static_cast<UINT8>(*C)), CheckScreenAttribute, R);
    if (Put.Outcome != RealModeOutcome::Returned) Failed = Put;
    Total += Put.Ticks;
    if (Put.Ticks > Slowest) Slowest = Put.Ticks;
  }
  Out("  teletype of ");
  OutDecimal(sizeof CheckScreenLine - 1);
  Out(" characters: ");
  OutMicroseconds(S, Total);
  Out(" in all, the slowest ");
  OutMicroseconds(S, Slowest);
  OutLine();
  if (Failed.Outcome != RealModeOutcome::Returned) ExpectReturned(S, Failed, R, "an INT 10h teletype call");
  else Expect(true, "an INT 10h teletype call did not return");

  Step("the text buffer at 0xB8000 holds the line");
  bool Holds = true;
  for (UINT32 I = 0; I < sizeof CheckScreenLine - 1; ++I)
    Holds &= At(TextBuffer + 2 * I)[0] == static_cast<UINT8>(CheckScreenLine[I]) &&
             At(TextBuffer + 2 * I + 1)[0] == CheckScreenAttribute;
  Out("  row 0 reads");
  for (UINT32 I = 0; I < sizeof Seen.Row0; ++I) {
    Seen.Row0[I] = At(TextBuffer + I)[0];
    Out(" ");
    OutHexByte(Seen.Row0[I]);
  }
  OutLine();
  if (Holds) {
    Expect(true, "the text buffer holds the line");
    return;
  }
  Out("FAIL ");
  WriteScreenFailure(ReportSink(), Seen);
  OutLine();
  CountFailure();
}

// INT FFh, which nobody hooks, to the mode switch's own handler: the shortest real-mode work there
// is, so the time of a bare round trip.
void MeasureRoundTrip(const CheckState& S) {
  if (RealModeLegacyCodeEnded()) return;
  RealModeRegisters R{};
  UINT64 Total = 0;
  constexpr UINT32 Trips = 16;
  for (UINT32 I = 0; I < Trips; ++I) {
    R = {};
    Total += RealModeInterrupt(0xFF, R).Ticks;
  }
  Out("  a real-mode round trip (INT FFh to the unhandled handler): ");
  OutMicroseconds(S, Divide(Total, Trips));
  Out(" on average of ");
  OutDecimal(Trips);
  OutLine();
}

// The display back to the firmware once the legacy code is done with it: the ROM's screen held
// for its user, the PCI tree as it was, the console's mode set again.
void FinishDisplay(CheckState& S) {
  HoldRomScreen(S);
  GiveBackLegacyVgaTarget(S);
  GiveScreenBack(S);
}

void RunRom(CheckState& S) {
  EFI_EVENT Timer = nullptr;
  const bool TimerSet = S.Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer) == EFI_SUCCESS &&
                        S.Bs->SetTimer(Timer, TimerRelative, 100000) == EFI_SUCCESS;
  ScreenObservations Seen{};
  const RealModeCallResult Init = RunInit(S, Seen);
  if (!S.Locked) {
    Step("Lock after init");
    S.Locked = SetLocked(S, S.Rom.Length, true);
  }
  WritesIgnored(WindowStart, S.Rom.Length);
  if (IsDisplayRom(S) && Init.Outcome == RealModeOutcome::Returned) RunDisplayServices(S, Seen);
  FinishDisplay(S);

  Step("UEFI still runs: a timer set before the legacy calls fires after them");
  bool Fired = false;
  UINT32 Waited = 0;
  for (; TimerSet && Waited < 1000 && !Fired; ++Waited) {
    Fired = S.Bs->CheckEvent(Timer) == EFI_SUCCESS;
    if (!Fired) S.Bs->Stall(1000);
  }
  if (Timer != nullptr) S.Bs->CloseEvent(Timer);
  Out(Fired ? "  fired; waited " : "  not fired; waited ");
  OutDecimal(Waited);
  Out(" ms after the calls");
  OutLine();
  Expect(Fired, "the UEFI timer event did not fire after the legacy calls");
  MeasureRoundTrip(S);
}

}  // namespace

UINT64 Divide(UINT64 N, UINT64 D) {
  UINT64 Quotient = 0, Remainder = 0;
  for (int Bit = 63; Bit >= 0; --Bit) {
    Remainder = Remainder << 1 | (N >> Bit & 1);
    Quotient <<= 1;
    if (Remainder >= D) {
      Remainder -= D;
      Quotient |= 1;
    }
  }
  return Quotient;
}

void OutMicroseconds(const CheckState& S, UINT64 Ticks) {
  OutDecimal(Divide(Ticks, S.TicksPerMicrosecond));
  Out(" us");
}

void RunLegacyCode(CheckState& S) {
  if (IsDisplayRom(S) && S.Rom.HaveDevice) MakeSoleLegacyVgaTarget(S);
  Step("the real-mode facility");
  if (PageZeroWritable() && StartFacility(S)) {
    RunRom(S);
    Step("the vector table and BIOS data area given back");
    RealModeEnd();
    Expect(RealModeLowMemoryRestored(), "the vector table or BIOS data area did not get its bytes back");
  }
  FinishDisplay(S);
}
