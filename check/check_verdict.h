// The lines that judge a run: the one verdict it ends with, and the FAIL line of a text buffer
// that does not hold the printed line. Each says what the run observed and names a cause only
// where those observations show it. Written onto a character sink, so that the host tests read
// them as the report would.
#pragma once
#include "../text_format/text_format.h"

// What the run saw of the display ROM, for a text buffer that does not hold the line.
struct ScreenObservations {
  UINT32 ShadowBytesWritten;  // by the ROM's init, of its own shadow
  bool Int10Hooked;           // INT 10h pointed into the shadow after the init
  bool ShadowReadOnlyAtInit;  // a write into the shadow just before the init did not land
  UINT8 Row0[8];              // the first 4 cells of the text buffer: character, attribute
};

void WriteScreenFailure(CharSink Put, const ScreenObservations& Seen);

enum class Verdict : UINT8 { Passed, Failed, Ambiguous };
// FAILED with any failed check; AMBIGUOUS with none but more than one display controller that
// decodes legacy VGA (its screen cannot be told from another's); PASSED otherwise.
Verdict JudgeRun(UINT32 Failed, UINT32 LegacyVgaDecoders);
// "PASSED: 21 passed, 0 failed", "FAILED: 19 passed, 2 failed",
// "AMBIGUOUS: 2 display controllers decode legacy VGA; 21 passed, 0 failed".
void WriteVerdict(CharSink Put, UINT32 Passed, UINT32 Failed, UINT32 LegacyVgaDecoders);
