// Numbers and statuses as text, freestanding, onto a sink of characters: what the check
// application's report and the test application's console print with.
#pragma once
#include "../firmware/efi_types.h"

using CharSink = void (*)(char C);

void WriteText(CharSink Put, const char* Text);
void WriteHex(CharSink Put, UINT64 Value);    // 0x1F
void WriteHexByte(CharSink Put, UINT8 Value);  // 1F
void WriteDecimal(CharSink Put, UINT64 Value);
void WriteStatus(CharSink Put, EFI_STATUS Status);  // its name, else its value in hexadecimal
