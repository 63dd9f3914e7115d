#include "testbed_console.h"

#include "../../firmware/simple_text_output_protocol.h"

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
  if (PendingLength >= sizeof Pending / sizeof Pending[0] - 3) FlushConsole();
}

// Value / 10, leaving the remainder in Digit. Long division one bit at a time: on IA32 a 64-bit
// division is a call into a compiler helper that firmware images do not have.
UINT64 DivideByTen(UINT64 Value, UINT32* Digit) {
  UINT64 Quotient = 0;
  UINT32 Remainder = 0;
  for (int Bit = 63; Bit >= 0; --Bit) {
    Remainder = Remainder << 1 | static_cast<UINT32>(Value >> Bit & 1);
    Quotient <<= 1;
    if (Remainder >= 10) {
      Remainder -= 10;
      Quotient |= 1;
    }
  }
  *Digit = Remainder;
  return Quotient;
}

}  // namespace

void ConsoleInit(EFI_SYSTEM_TABLE* SystemTable) { ConOut = SystemTable->ConOut; }
void ConsoleToDebugPortOnly() {
  FlushConsole();
  ConOut = nullptr;
}

void Say(const char* Text) {
  while (*Text != 0) Put(*Text++);
}

void SayHex(UINT64 Value) {
  char Digits[19];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = 'x';
  Digits[--At] = '0';
  Say(Digits + At);
}

void SayHexByte(UINT8 Value) {
  const char Digits[3] = {"0123456789ABCDEF"[Value >> 4], "0123456789ABCDEF"[Value & 0xF], 0};
  Say(Digits);
}

void SayDecimal(UINT64 Value) {
  char Digits[21];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    UINT32 Digit;
    Value = DivideByTen(Value, &Digit);
    Digits[--At] = static_cast<char>('0' + Digit);
  } while (Value != 0);
  Say(Digits + At);
}

void SayStatus(EFI_STATUS Status) {
  struct Named {
    EFI_STATUS Status;
    const char* Name;
  };
  static constexpr Named Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  for (const Named& N : Names)
    if (N.Status == Status) return Say(N.Name);
  SayHex(Status);
}

void SayLine() { Put('\n'); }
