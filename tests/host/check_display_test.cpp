// The check application's judgement of a display: which PCI functions it turns away from legacy
// VGA so that the ROM's card alone decodes it, how many decode it then, and the lines that say
// what the run saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../check/check_verdict.h"
#include "../../check/legacy_vga.h"

namespace {

PciFunctionView Display(UINT8 Bus, UINT8 Device, UINT32 Class, UINT16 Command) {
  return {0, Bus, Device, 0, 0x00, Class, Command, 0, 0, 0};
}
PciFunctionView Bridge(UINT8 Bus, UINT8 Device, UINT8 Secondary, UINT8 Subordinate, UINT16 Control) {
  return {0, Bus, Device, 0, 0x01, 0x060400, 0x0007, Secondary, Subordinate, Control};
}
constexpr UINT32 Vga = 0x030000, OtherDisplay = 0x038000, Network = 0x020000;
constexpr UINT16 IoMemMaster = 0x0007, VgaEnable = 0x0008;

TEST(LegacyVga, TheRomsCardAloneDecodesIt) {
  struct Case {
    const char* What;
    std::vector<PciFunctionView> Functions;
    UINT32 Target;
    std::vector<UINT16> Want;  // each function's register afterwards (command, or bridge control)
    UINT32 DecodersBefore;
  } Cases[] = {
      {"two VGA cards on the root bus",
       {Display(0, 2, Vga, IoMemMaster), Display(0, 3, Vga, IoMemMaster)},
       0,
       {IoMemMaster, 0x0004},
       2},
      {"a third behind a bridge with VGA Enable, a network card left alone",
       {Display(0, 4, Vga, IoMemMaster), Display(0, 5, Vga, 0x0003), Bridge(0, 6, 1, 1, VgaEnable | 0x0003),
        Display(1, 0, Vga, IoMemMaster), Display(0, 7, Network, IoMemMaster)},
       0,
       {IoMemMaster, 0x0000, 0x0003, 0x0004, IoMemMaster},
       3},
      {"the ROM's card behind a bridge: the bridge above it keeps VGA Enable",
       {Bridge(0, 1, 2, 3, VgaEnable), Bridge(2, 0, 3, 3, VgaEnable), Display(3, 0, Vga, IoMemMaster),
        Bridge(0, 2, 4, 4, VgaEnable), Display(4, 0, Vga, IoMemMaster)},
       2,
       {VgaEnable, VgaEnable, IoMemMaster, 0x0000, 0x0004},
       2},
      {"a display controller that is no VGA is turned off, but never counted",
       {Display(0, 2, Vga, IoMemMaster), Display(0, 3, OtherDisplay, IoMemMaster)},
       0,
       {IoMemMaster, 0x0004},
       1},
      {"a card already off stays; one behind a bridge without VGA Enable is turned off all the same",
       {Display(0, 2, Vga, IoMemMaster), Display(0, 3, Vga, 0x0004), Bridge(0, 4, 1, 1, 0x0003),
        Display(1, 0, Vga, IoMemMaster)},
       0,
       {IoMemMaster, 0x0004, 0x0003, 0x0004},
       1},
  };
  for (Case& C : Cases) {
    const UINT32 Count = static_cast<UINT32>(C.Functions.size());
    EXPECT_EQ(LegacyVgaDecoders(C.Functions.data(), Count), C.DecodersBefore) << C.What;
    bool ChangeArray[16];
    std::vector<UINT16> Values(Count);
    PlanSoleLegacyVgaDecoder(C.Functions.data(), Count, C.Target, ChangeArray, Values.data());
    for (UINT32 I = 0; I < Count; ++I) {
      PciFunctionView& F = C.Functions[I];
      UINT16& Register = IsBridge(F) ? F.BridgeControl : F.Command;
      if (ChangeArray[I]) Register = Values[I];
      EXPECT_EQ(Register, C.Want[I]) << C.What << ", function " << I;
      if (!ChangeArray[I]) {
        EXPECT_EQ(Values[I], 0) << C.What << ", function " << I;
      }
    }
    EXPECT_EQ(LegacyVgaDecoders(C.Functions.data(), Count), 1u) << C.What << ": after the plan";
  }
}

TEST(LegacyVga, BridgesForwardOnlyTheirOwnBusRange) {
  const PciFunctionView Above = Bridge(0, 1, 2, 5, VgaEnable);
  EXPECT_TRUE(IsAbove(Above, Display(2, 0, Vga, 0)));
  EXPECT_TRUE(IsAbove(Above, Display(5, 0, Vga, 0)));
  EXPECT_FALSE(IsAbove(Above, Display(0, 3, Vga, 0)));
  EXPECT_FALSE(IsAbove(Above, Display(6, 0, Vga, 0)));
  PciFunctionView OtherSegment = Display(3, 0, Vga, 0);
  OtherSegment.Segment = 1;
  EXPECT_FALSE(IsAbove(Above, OtherSegment));
  // A bridge whose bus numbers were never assigned forwards nothing.
  EXPECT_FALSE(IsAbove(Bridge(0, 1, 0, 0, VgaEnable), Display(0, 3, Vga, 0)));
}

std::string Written;
void Keep(char C) { Written += C; }

TEST(CheckVerdict, SaysWhatTheRunSaw) {
  struct Case {
    UINT32 Passed, Failed, Decoders;
    const char* Want;
    Verdict Judged;
  } Cases[] = {
      {21, 0, 1, "PASSED: 21 passed, 0 failed", Verdict::Passed},
      {21, 0, 0, "PASSED: 21 passed, 0 failed", Verdict::Passed},  // no display ROM
      {19, 2, 1, "FAILED: 19 passed, 2 failed", Verdict::Failed},
      {21, 0, 2, "AMBIGUOUS: 2 display controllers decode legacy VGA; 21 passed, 0 failed", Verdict::Ambiguous},
      {20, 1, 3, "FAILED: 20 passed, 1 failed", Verdict::Failed},  // a failure is a failure
  };
  for (const Case& C : Cases) {
    Written.clear();
    WriteVerdict(Keep, C.Passed, C.Failed, C.Decoders);
    EXPECT_EQ(Written, C.Want);
    EXPECT_EQ(JudgeRun(C.Failed, C.Decoders), C.Judged) << C.Want;
  }
}

TEST(CheckVerdict, TheScreenFailureNamesACauseOnlyWhenTheRunShowedIt) {
  const std::string Observed = "the text buffer at 0xB8000 does not hold the line printed through INT 10h: the screen "
                               "shows garbage (row 0 reads ";
  const std::string Cause = ": the shadow was read-only during the init, so the ROM could not write its own shadow";
  struct Case {
    ScreenObservations Seen;
    std::string Want;
  } Cases[] = {
      // The wrong order: the shadow locked at the init, which wrote nothing and lost its data.
      {{0, true, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       Observed + "FF FF FF FF FF FF FF FF; the init wrote 0 bytes of its own shadow and hooked INT 10h into it)" +
           Cause},
      // A shadow written and INT 10h hooked, the line on another card: nothing to blame on the shadow.
      {{817, true, false, {0x00, 0x07, 0x00, 0x07, 0x00, 0x07, 0x00, 0x07}},
       Observed + "00 07 00 07 00 07 00 07; the init wrote 817 bytes of its own shadow and hooked INT 10h into it)"},
      // Read-only, but the init wrote its shadow all the same: the lock did not stop it.
      {{12, false, true, {0x20, 0x07, 0x20, 0x07, 0x20, 0x07, 0x20, 0x07}},
       Observed + "20 07 20 07 20 07 20 07; the init wrote 12 bytes of its own shadow and did not hook INT 10h into it)"},
  };
  for (const Case& C : Cases) {
    Written.clear();
    WriteScreenFailure(Keep, C.Seen);
    EXPECT_EQ(Written, C.Want);
  }
}

}  // namespace
