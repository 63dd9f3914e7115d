#include "check_report.h"

#include "../firmware/simple_text_output_protocol.h"

namespace {

constexpr UINTN Capacity = 48 * 1024;
CHAR16 Text[Capacity];
constinit UINTN Length = 0;
constinit UINTN LineStart = 0;
constinit bool Truncated = false;
constinit EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = nullptr;
constinit bool ToConsole = true;
constinit UINT32 Passed = 0, Failed = 0;

void Put(CHAR16 C) {
  if (Length + 3 >= Capacity) {
    Truncated = true;
    return;
  }
  Text[Length++] = C;
}

// Value / 10, leaving the remainder in Digit: IA32 has no 64-bit division without a helper.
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

void ReportInit(EFI_SYSTEM_TABLE* SystemTable) { ConOut = SystemTable->ConOut; }
void ReportToConsole(bool On) { ToConsole = On; }

void Out(const char* T) {
  while (*T != 0) Put(static_cast<CHAR16>(static_cast<UINT8>(*T++)));
}

void OutPath(const CHAR16* Path) {
  while (*Path != 0) Put(*Path++);
}

void OutHex(UINT64 Value) {
  char Digits[19];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = 'x';
  Digits[--At] = '0';
  Out(Digits + At);
}

void OutHexByte(UINT8 Value) {
  const char Digits[3] = {"0123456789ABCDEF"[Value >> 4], "0123456789ABCDEF"[Value & 0xF], 0};
  Out(Digits);
}

void OutDecimal(UINT64 Value) {
  char Digits[21];
  int At = sizeof Digits - 1;
  Digits[At] = 0;
  do {
    UINT32 Digit;
    Value = DivideByTen(Value, &Digit);
    Digits[--At] = static_cast<char>('0' + Digit);
  } while (Value != 0);
  Out(Digits + At);
}

void OutStatus(EFI_STATUS Status) {
  struct Named {
    EFI_STATUS Status;
    const char* Name;
  };
  static constexpr Named Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},   {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"}, {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},       {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
  };
  for (const Named& N : Names)
    if (N.Status == Status) return Out(N.Name);
  OutHex(Status);
}

void OutLine() {
  if (Truncated) return;
  Text[Length++] = u'\r';
  Text[Length++] = u'\n';
  if (ToConsole && ConOut != nullptr) {
    const CHAR16 Saved = Text[Length];
    Text[Length] = 0;
    ConOut->OutputString(ConOut, Text + LineStart);
    Text[Length] = Saved;
  }
  LineStart = Length;
}

bool Expect(bool Ok, const char* What) {
  if (Ok) {
    ++Passed;
    return true;
  }
  ++Failed;
  Out("FAIL ");
  Out(What);
  OutLine();
  return false;
}

void CountFailure() { ++Failed; }

UINT32 ChecksPassed() { return Passed; }
UINT32 ChecksFailed() { return Failed; }

const CHAR16* ReportText(UINTN* Chars) {
  Text[Length] = 0;
  *Chars = Length + 1;
  return Text;
}
