// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL (UEFI specification, sections 13.4
// and 13.5): the test application reads whole files with them, the check application reads a
// ROM file and writes its report.
#pragma once
#include "efi_types.h"

// 964E5B22-6459-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Open mode bits, meant to be combined: the specification accepts read, read with write, or all
// three, so creating a file takes 0x8000000000000003.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

struct EFI_FILE_PROTOCOL;
using EFI_FILE_OPEN = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                          const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_DELETE = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_READ = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_WRITE = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const void* Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, UINT64* Position);
using EFI_FILE_SET_POSITION = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, UINT64 Position);

// Calls go through this table by slot, so the member order is fixed, and members left as plain
// pointers still have to hold their places. Files and directories share the type: Open on a
// directory handle yields another handle, which needs its own Close.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  // BufferSize goes in as the buffer's capacity and comes back as the bytes read; a file read at
  // its end succeeds with 0.
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  void* GetInfo;
  void* SetInfo;
  void* Flush;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == ByArch(8, 8));
// Revision takes 8 bytes and two pointers follow: 8 + 2 * 8 = 24, or 8 + 2 * 4 = 16 with 32-bit
// pointers.
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Delete) == ByArch(24, 16));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == ByArch(32, 20));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Write) == ByArch(40, 24));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetPosition) == ByArch(48, 28));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == ByArch(56, 32));
static_assert(sizeof(EFI_FILE_PROTOCOL) == ByArch(88, 48));

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
using EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                                                       EFI_FILE_PROTOCOL** Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // Gives the root directory's handle, where the first Open starts; the caller closes it.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
// In the 32-bit layout 8 + 4 = 12 is padded to 16, which holds only if UINT64 is aligned to 8
// bytes.
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == ByArch(16, 16));
