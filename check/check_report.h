// The check application's report: every line kept in memory for the report file and the exit
// data, and shown on the UEFI console for as long as the console owns the display.
#pragma once
#include "../firmware/efi_system_table.h"
#include "../text_format/text_format.h"

void ReportInit(EFI_SYSTEM_TABLE* SystemTable);
// Off once legacy code drives the display: console output would draw over its text mode. Back
// on, the console first gets the FAIL lines written while it was off.
void ReportToConsole(bool On);
void Out(const char* Text);
void OutHex(UINT64 Value);  // 0x-prefixed, upper case
void OutDecimal(UINT64 Value);
void OutHexByte(UINT8 Value);
void OutStatus(EFI_STATUS Status);
void OutLine();
void OutPath(const CHAR16* Path);
// The sink Out writes through, for the text_format writers of whole lines.
CharSink ReportSink();

// A check: counted, and a FAIL line with What when it fails.
bool Expect(bool Ok, const char* What);
// A failed check whose FAIL line the caller has written.
void CountFailure();
UINT32 ChecksPassed();
UINT32 ChecksFailed();

// The report so far, as UCS-2 text with its null; Length in characters, the null included.
const CHAR16* ReportText(UINTN* Length);
