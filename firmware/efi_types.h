// Base primitives of the UEFI specification (section 2.3.1, "Data Types"), written for this
// project. The same header builds for both firmware targets (x86-64 and IA32) and for the host
// unit tests, so every width is spelled in terms that mean the same thing under LLP64, ILP32
// and LP64; what differs by architecture is UINTN, pointers and the calling convention.
#pragma once

// The calling convention of every function that crosses the firmware boundary (section 2.3.2
// and 2.3.4): the Microsoft x64 convention on x86-64, also when the host build runs the same
// sources; on IA32 the C convention (cdecl: arguments on the stack, caller cleans up), written
// out rather than left to the target's default. A host build on another machine (arm64) never
// calls firmware: its code only calls itself, in the machine's own convention.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT32 = int;
using INT64 = long long;
#if __SIZEOF_POINTER__ == 8
using UINTN = UINT64;
using INTN = INT64;
#else
using UINTN = UINT32;
using INTN = INT32;
#endif
using CHAR8 = char;
using CHAR16 = char16_t;
using BOOLEAN = UINT8;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);
static_assert(sizeof(UINTN) == sizeof(void*) && sizeof(INTN) == sizeof(void*));
// UEFI requires natural alignment of UINT64 inside records on IA32 too (section 2.3.3), which
// the Windows-style target gives and an ELF i686 target would not.
static_assert(alignof(UINT64) == 8);

// A layout value by architecture: offsets and sizes of records with pointer members are
// asserted with both figures side by side.
constexpr UINTN ByArch(UINTN X64, UINTN Ia32) { return sizeof(void*) == 8 ? X64 : Ia32; }

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;

// Status codes (Appendix D). Errors have the top bit of UINTN set; warnings do not.
inline constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1);
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(__builtin_offsetof(EFI_GUID, Data2) == 4 && __builtin_offsetof(EFI_GUID, Data3) == 6 &&
              __builtin_offsetof(EFI_GUID, Data4) == 8);

constexpr bool EfiGuidEqual(const EFI_GUID& A, const EFI_GUID& B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (UINT32 I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}

// Common header of the system, boot-services and runtime-services tables (section 4.2).
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
