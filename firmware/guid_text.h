// A GUID read from its registry form, 8-4-4-4-12 hexadecimal digits: for the tools' arguments
// and, at compile time, for the firmware files' names the build hands over as text.
#pragma once
#include "efi_types.h"

constexpr bool ParseGuidText(const char* Text, UINT64 Length, EFI_GUID& Guid) {
  if (Length != 36) return false;
  UINT8 Nibbles[32] = {};
  UINT32 N = 0;
  for (UINT32 I = 0; I < 36; ++I) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') return false;
    } else if (C >= '0' && C <= '9') {
      Nibbles[N++] = static_cast<UINT8>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Nibbles[N++] = static_cast<UINT8>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Nibbles[N++] = static_cast<UINT8>(C - 'A' + 10);
    } else {
      return false;
    }
  }
  const auto Field = [&](UINT32 First, UINT32 Count) {
    UINT32 Value = 0;
    for (UINT32 I = First; I < First + Count; ++I) Value = Value << 4 | Nibbles[I];
    return Value;
  };
  Guid = {Field(0, 8), static_cast<UINT16>(Field(8, 4)), static_cast<UINT16>(Field(12, 4)), {}};
  for (UINT32 I = 0; I < 8; ++I) Guid.Data4[I] = static_cast<UINT8>(Field(16 + 2 * I, 2));
  return true;
}
