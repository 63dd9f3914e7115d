// Output of the firmware test application: every byte goes to the debug port (0x402), which
// the test bed captures as its result log, and each line also goes to the firmware console.
#pragma once
#include "../../firmware/efi_system_table.h"

void ConsoleInit(EFI_SYSTEM_TABLE* SystemTable);
// From now on the debug port only: legacy code owns the display.
void ConsoleToDebugPortOnly();
void Say(const char* Text);
void SayHex(UINT64 Value);  // 0x-prefixed, upper case
void SayDecimal(UINT64 Value);
void SayHexByte(UINT8 Value);  // two digits, no prefix
void SayStatus(EFI_STATUS Status);  // the status's name where it has one here, else hex
void SayLine();                     // ends the line
