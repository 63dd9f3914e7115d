#include "check_verdict.h"

void WriteScreenFailure(CharSink Put, const ScreenObservations& Seen) {
  WriteText(Put, "the text buffer at 0xB8000 does not hold the line printed through INT 10h: the screen shows garbage "
                 "(row 0 reads");
  for (const UINT8 Byte : Seen.Row0) {
    Put(' ');
    WriteHexByte(Put, Byte);
  }
  WriteText(Put, "; the init wrote ");
  WriteDecimal(Put, Seen.ShadowBytesWritten);
  WriteText(Put, Seen.Int10Hooked ? " bytes of its own shadow and hooked INT 10h into it)"
                                  : " bytes of its own shadow and did not hook INT 10h into it)");
  if (Seen.ShadowReadOnlyAtInit && Seen.ShadowBytesWritten == 0)
    WriteText(Put, ": the shadow was read-only during the init, so the ROM could not write its own shadow");
}

Verdict JudgeRun(UINT32 Failed, UINT32 LegacyVgaDecoders) {
  if (Failed != 0) return Verdict::Failed;
  return LegacyVgaDecoders > 1 ? Verdict::Ambiguous : Verdict::Passed;
}

void WriteVerdict(CharSink Put, UINT32 Passed, UINT32 Failed, UINT32 LegacyVgaDecoders) {
  const Verdict V = JudgeRun(Failed, LegacyVgaDecoders);
  WriteText(Put, V == Verdict::Passed ? "PASSED: " : V == Verdict::Failed ? "FAILED: " : "AMBIGUOUS: ");
  if (V == Verdict::Ambiguous) {
    WriteDecimal(Put, LegacyVgaDecoders);
    WriteText(Put, " display controllers decode legacy VGA; ");
  }
  WriteDecimal(Put, Passed);
  WriteText(Put, " passed, ");
  WriteDecimal(Put, Failed);
  WriteText(Put, " failed");
}
