/*
 * Sends each character to the debug port at once and also gathers it in Pending, which goes to the
 * firmware console at a newline or when nearly full. Before ConsoleInit and after
 * ConsoleToDebugPortOnly, text reaches the port alone.
 */
#include "testbed_console.h"

#include "../../firmware/simple_text_output_protocol.h"
#include "../../text_format/text_format.h"

namespace {

constexpr UINT16 DebugPort = 0x402;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = nullptr;
CHAR16 Pending[160];
UINT32 PendingLength = 0;

void FlushConsole() {
  Pending[PendingLength] = 0;
  if (ConOut != nullptr && PendingLength > 0) ConOut->OutputString(ConOut, Pending);
  PendingLength = 0;
}

void Put(char C) {
  asm volatile("outb %0, %1" : : "a"(C), "d"(DebugPort));
  if (C == '\n') {
    Pending[PendingLength++] = u'\r';
    Pending[PendingLength++] = u'\n';
    FlushConsole();
    return;
  }
  Pending[PendingLength++] = static_cast<CHAR16>(static_cast<UINT8>(C));
  // Flushing at 157 of 160 leaves room for a later carriage return, line feed and terminator.
  if (PendingLength >= sizeof Pending / sizeof Pending[0] - 3) FlushConsole();
}

}  // namespace

void ConsoleInit(EFI_SYSTEM_TABLE* SystemTable) { ConOut = SystemTable->ConOut; }
void ConsoleToDebugPortOnly() {
  // Flushed while ConOut is still set, or an unfinished line would be missing from the console.
  FlushConsole();
  ConOut = nullptr;
}

void Say(const char* Text) { WriteText(Put, Text); }
void SayHex(UINT64 Value) { WriteHex(Put, Value); }
void SayHexByte(UINT8 Value) { WriteHexByte(Put, Value); }
void SayDecimal(UINT64 Value) { WriteDecimal(Put, Value); }
void SayStatus(EFI_STATUS Status) { WriteStatus(Put, Status); }

void SayLine() { Put('\n'); }
