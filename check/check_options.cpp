#include "check_options.h"

namespace {

bool Is(const CHAR16* Word, UINTN Length, const char* Name) {
  UINTN I = 0;
  for (; I < Length && Name[I] != 0; ++I)
    if (Word[I] != static_cast<CHAR16>(Name[I])) return false;
  return I == Length && Name[I] == 0;
}

bool IsText(const CHAR16* Text, UINTN Count) {
  for (UINTN I = 0; I < Count && Text[I] != 0; ++I)
    if ((Text[I] < 0x20 || Text[I] > 0x7E) && Text[I] != '\t') return false;
  return true;
}

}  // namespace

bool ParseCheckOptions(const CHAR16* Text, UINTN Size, CheckOptions& Options, const char*& Error) {
  Options.NotText = Options.Help = Options.ProtocolOnly = Options.LockBeforeInit = false;
  Options.Rom[0] = Options.Report[0] = 0;
  Error = nullptr;
  if (Text == nullptr || Size == 0) return true;
  const UINTN Count = Size / 2;
  if (Size % 2 != 0 || !IsText(Text, Count)) {
    Options.NotText = true;
    return true;
  }
  CHAR16* Pending = nullptr;  // the option waiting for its file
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
    if (Pending != nullptr) {
      if (Length >= CheckPathCapacity) {
        Error = "a file path longer than 127 characters";
        return false;
      }
      for (UINTN I = 0; I < Length; ++I) Pending[I] = Word[I];
      Pending[Length] = 0;
      Pending = nullptr;
    } else if (Is(Word, Length, "--help") || Is(Word, Length, "-h")) {
      Options.Help = true;
    } else if (Is(Word, Length, "--protocol-only")) {
      Options.ProtocolOnly = true;
    } else if (Is(Word, Length, "--lock-before-init")) {
      Options.LockBeforeInit = true;
    } else if (Is(Word, Length, "--rom")) {
      Pending = Options.Rom;
    } else if (Is(Word, Length, "--report")) {
      Pending = Options.Report;
    } else if (!(First && Word[0] != '-')) {
      Error = "an unknown option";
      return false;
    }
    First = false;
  }
  if (Pending != nullptr) {
    Error = "an option without its file";
    return false;
  }
  return true;
}
