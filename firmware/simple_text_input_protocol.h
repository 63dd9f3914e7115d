// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (UEFI specification, section 12.3): the check application reads
// a key to let its user end a wait early. Only ReadKeyStroke is called.
#pragma once
#include "efi_types.h"

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
using EFI_INPUT_READ_KEY = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  void* Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == ByArch(8, 4));
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == ByArch(24, 12));
