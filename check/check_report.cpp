#include "check_report.h"

#include "../firmware/simple_text_output_protocol.h"
#include "../text_format/text_format.h"

namespace {

constexpr UINTN Capacity = 48 * 1024;
CHAR16 Text[Capacity];
constinit UINTN Length = 0;
constinit UINTN LineStart = 0;
constinit bool Truncated = false;
constinit EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = nullptr;
constinit bool ToConsole = true;
constinit UINTN HiddenFrom = 0;  // where the lines the console has not shown begin
constinit UINT32 Passed = 0, Failed = 0;

void Put(CHAR16 C) {
  // The last character accepted goes to index 49148, so the CR, LF and null after it take 49149 to
  // 49151, the end of the array.
  if (Length + 3 >= Capacity) {
    Truncated = true;
    return;
  }
  Text[Length++] = C;
}

// The report's sink for text_format: ASCII into the report.
void PutChar(char C) { Put(static_cast<CHAR16>(static_cast<UINT8>(C))); }

}  // namespace

void ReportInit(EFI_SYSTEM_TABLE* SystemTable) { ConOut = SystemTable->ConOut; }
void ReportToConsole(bool On) {
  if (On == ToConsole) return;
  ToConsole = On;
  if (!On) {
    HiddenFrom = Length;
    return;
  }
  if (ConOut == nullptr) return;
  // Each hidden line that starts with FAIL, one at a time through a null put at its end.
  for (UINTN Line = HiddenFrom; Line < Length;) {
    UINTN End = Line;
    while (End < Length && Text[End] != u'\n') ++End;
    if (End < Length) ++End;
    if (End - Line > 4 && Text[Line] == u'F' && Text[Line + 1] == u'A' && Text[Line + 2] == u'I' &&
        Text[Line + 3] == u'L') {
      const CHAR16 Saved = Text[End];
      Text[End] = 0;
      ConOut->OutputString(ConOut, Text + Line);
      Text[End] = Saved;
    }
    Line = End;
  }
}

CharSink ReportSink() { return PutChar; }

void Out(const char* T) { WriteText(PutChar, T); }

void OutPath(const CHAR16* Path) {
  while (*Path != 0) Put(*Path++);
}

void OutHex(UINT64 Value) { WriteHex(PutChar, Value); }
void OutHexByte(UINT8 Value) { WriteHexByte(PutChar, Value); }
void OutDecimal(UINT64 Value) { WriteDecimal(PutChar, Value); }
void OutStatus(EFI_STATUS Status) { WriteStatus(PutChar, Status); }

void OutLine() {
  // After a dropped character no line is ended or shown any more; Expect still counts.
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
