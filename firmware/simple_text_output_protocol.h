// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (UEFI specification, section 12.4); only OutputString and
// ClearScreen are called in this project.
#pragma once
#include "efi_types.h"

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  EFI_TEXT_STRING OutputString;
  void* TestString;
  void* QueryMode;
  void* SetMode;
  void* SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  void* SetCursorPosition;
  void* EnableCursor;
  void* Mode;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == ByArch(48, 24));
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == ByArch(80, 40));
