#include "check_options.h"

namespace {

bool Is(const CHAR16* Word, UINTN Length, const char* Name) {
  UINTN I = 0;
  for (; I < Length && Name[I] != 0; ++I)
    if (Word[I] != static_cast<CHAR16>(Name[I])) return false;
  // Word has no null of its own, so both must end together: "--ro" stops at I = 4, where Name
  // still has 'm', and does not match "--rom".
  return I == Length && Name[I] == 0;
}

bool IsText(const CHAR16* Text, UINTN Count) {
  for (UINTN I = 0; I < Count && Text[I] != 0; ++I)
    if ((Text[I] < 0x20 || Text[I] > 0x7E) && Text[I] != '\t') return false;
  return true;
}

// A decimal number from Low to High, in at most 4 digits.
bool Seconds(const CHAR16* Word, UINTN Length, UINT32 Low, UINT32 High, UINT32& Value) {
  if (Length == 0 || Length > 4) return false;
  Value = 0;
  for (UINTN I = 0; I < Length; ++I) {
    if (Word[I] < '0' || Word[I] > '9') return false;
    Value = Value * 10 + static_cast<UINT32>(Word[I] - '0');
  }
  return Value >= Low && Value <= High;
}

}  // namespace

bool ParseCheckOptions(const CHAR16* Text, UINTN Size, CheckOptions& Options, const char*& Error) {
  Options.NotText = Options.Help = Options.ProtocolOnly = Options.LockBeforeInit = false;
  Options.DeadlineSeconds = CheckDeadlineDefault;
  Options.HoldSeconds = CheckHoldDefault;
  Options.Rom[0] = Options.Report[0] = 0;
  Error = nullptr;
  if (Text == nullptr || Size == 0) return true;
  const UINTN Count = Size / 2;
  if (Size % 2 != 0 || !IsText(Text, Count)) {
    Options.NotText = true;
    return true;
  }
  CHAR16* PendingPath = nullptr;      // the option waiting for its file
  UINT32* PendingSeconds = nullptr;   // the option waiting for its number
  UINT32 SecondsLow = 0, SecondsHigh = 0;
  const char* SecondsError = nullptr;
  bool First = true;
  for (UINTN At = 0; At < Count && Text[At] != 0;) {
    if (Text[At] == ' ' || Text[At] == '\t') {
      ++At;
      continue;
    }
    UINTN Length = 0;
    while (At + Length < Count && Text[At + Length] != 0 && Text[At + Length] != ' ' && Text[At + Length] != '\t')
      ++Length;
    const CHAR16* Word = Text + At;
    At += Length;
    if (PendingPath != nullptr) {
      if (Length >= CheckPathCapacity) {
        Error = "a file path longer than 127 characters";
        return false;
      }
      for (UINTN I = 0; I < Length; ++I) PendingPath[I] = Word[I];
      PendingPath[Length] = 0;
      PendingPath = nullptr;
    } else if (PendingSeconds != nullptr) {
      if (!Seconds(Word, Length, SecondsLow, SecondsHigh, *PendingSeconds)) {
        Error = SecondsError;
        return false;
      }
      PendingSeconds = nullptr;
    } else if (Is(Word, Length, "--help") || Is(Word, Length, "-h")) {
      Options.Help = true;
    } else if (Is(Word, Length, "--protocol-only")) {
      Options.ProtocolOnly = true;
    } else if (Is(Word, Length, "--lock-before-init")) {
      Options.LockBeforeInit = true;
    } else if (Is(Word, Length, "--rom")) {
      PendingPath = Options.Rom;
    } else if (Is(Word, Length, "--report")) {
      PendingPath = Options.Report;
    } else if (Is(Word, Length, "--deadline")) {
      PendingSeconds = &Options.DeadlineSeconds;
      SecondsLow = 1;
      SecondsHigh = CheckDeadlineMax;
      SecondsError = "--deadline takes a whole number of seconds from 1 to 600";
    } else if (Is(Word, Length, "--hold")) {
      PendingSeconds = &Options.HoldSeconds;
      SecondsLow = 0;
      SecondsHigh = CheckHoldMax;
      SecondsError = "--hold takes a whole number of seconds from 0 to 600";
    } else if (!(First && Word[0] != '-')) {
      Error = "an unknown option";
      return false;
    }
    First = false;
  }
  if (PendingPath != nullptr || PendingSeconds != nullptr) {
    Error = "an option without its value";
    return false;
  }
  return true;
}
