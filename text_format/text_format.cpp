#include "text_format.h"

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Value / 10, leaving the remainder in Digit. Long division one bit at a time: on IA32 a 64-bit
// division is a call into a compiler helper that firmware images do not have.
UINT64 DivideByTen(UINT64 Value, UINT32* Digit) {
  UINT64 Quotient = 0;
  UINT32 Remainder = 0;
  // The remainder is below 10 before each shift, so it is at most 19 after it and one subtraction
  // is enough. For 23, binary 10111, it runs 1, 2, 5, 11 less 10, 3, leaving quotient 2 and digit
  // 3.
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

void WriteText(CharSink Put, const char* Text) {
  while (*Text != 0) Put(*Text++);
}

void WriteHex(CharSink Put, UINT64 Value) {
  // Room for 0x, 16 digits and the terminator. The loop runs at least once, so zero prints as 0x0.
  char Digits[19];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = HexDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = 'x';
  Digits[--At] = '0';
  WriteText(Put, Digits + At);
}

void WriteHexByte(CharSink Put, UINT8 Value) {
  Put(HexDigits[Value >> 4]);
  Put(HexDigits[Value & 0xF]);
}

void WriteDecimal(CharSink Put, UINT64 Value) {
  // The largest 64-bit value has 20 decimal digits, plus the terminator.
  char Digits[21];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    UINT32 Digit;
    Value = DivideByTen(Value, &Digit);
    Digits[--At] = static_cast<char>('0' + Digit);
  } while (Value != 0);
  WriteText(Put, Digits + At);
}

void WriteStatus(CharSink Put, EFI_STATUS Status) {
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
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  for (const Named& N : Names)
    if (N.Status == Status) return WriteText(Put, N.Name);
  WriteHex(Put, Status);
}
