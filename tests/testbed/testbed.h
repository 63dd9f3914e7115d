// What every run of the firmware test application shares: the firmware's tables, the tally of
// checks, and the checks and steps that more than one run makes.
//
// Results go to the debug port: a "plan N" line first, a "step:" line as each step starts, a
// "FAIL" line per failed check, and "N passed, N failed" last.
#pragma once
#include "../../firmware/efi_boot_services.h"
#include "../../firmware/efi_system_table.h"
#include "../../firmware/legacy_region2_protocol.h"
#include "../../firmware/loaded_image_protocol.h"
#include "../../firmware/protocol_guids.h"

inline constexpr const EFI_GUID& LegacyRegion2Guid = EFI_LEGACY_REGION2_PROTOCOL_GUID;
inline constexpr const EFI_GUID& LegacyRegionGuid = EFI_LEGACY_REGION_PROTOCOL_GUID;

// A GUID written 8-4-4-4-12 in hexadecimal, as the build hands the firmware files' names over;
// anything else does not compile (NotAGuid is not constexpr, so reaching it stops the compiler).
int NotAGuid();
consteval EFI_GUID GuidFromText(const char (&Text)[37]) {
  UINT8 Nibbles[32] = {};
  UINT32 N = 0;
  for (UINT32 I = 0; I < 36; ++I) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') NotAGuid();
      continue;
    }
    Nibbles[N++] = static_cast<UINT8>(C >= '0' && C <= '9'   ? C - '0'
                                      : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                      : C >= 'a' && C <= 'f' ? C - 'a' + 10
                                                             : NotAGuid());
  }
  const auto Field = [&](UINT32 First, UINT32 Count) {
    UINT32 Value = 0;
    for (UINT32 I = First; I < First + Count; ++I) Value = Value << 4 | Nibbles[I];
    return Value;
  };
  EFI_GUID Guid{Field(0, 8), static_cast<UINT16>(Field(8, 4)), static_cast<UINT16>(Field(12, 4)), {}};
  for (UINT32 I = 0; I < 8; ++I) Guid.Data4[I] = static_cast<UINT8>(Field(16 + 2 * I, 2));
  return Guid;
}

extern EFI_HANDLE Self;  // this application's image handle
extern EFI_SYSTEM_TABLE* St;
extern EFI_BOOT_SERVICES* Bs;
extern UINT32 Passed;
extern UINT32 Failed;

// A run of the application: what it is called in the log, how many checks it plans, its body.
struct TestRun {
  const char* Name;  // as named in the boot disk's run file
  const char* Description;
  UINT32 (*Plan)();
  void (*Run)();
};

void Step(const char* Name);
bool Check(bool Ok, const char* What);
bool CheckStatus(EFI_STATUS Got, EFI_STATUS Want, const char* What);

bool IsInstalled(const EFI_GUID& Guid);
bool Within(const EFI_LOADED_IMAGE_PROTOCOL* Image, const void* Address);
void SayLoadedImage(const EFI_LOADED_IMAGE_PROTOCOL* Loaded);
// A status, told as "  What -> STATUS".
void SayCall(const char* What, EFI_STATUS Status);
// "  Call(Start, Length) -> Status", without the line end.
void SayRangeCall(const char* Call, UINT32 Start, UINT32 Length, EFI_STATUS Status);

// 2 checks: neither protocol is installed yet.
void CheckNothingInstalled();
// 1 check: the recording fake of the consumed protocol installed on a new handle.
bool InstallFake(EFI_HANDLE* FakeHandle);
// 4 checks: the one handle with the Legacy Region 2 protocol, new, its record inside the loaded
// image, and the record's five operations inside it; null when not found.
inline constexpr UINT32 FindPublishedRecordChecks = 4;
EFI_LEGACY_REGION2_PROTOCOL* FindPublishedRecord(const EFI_LOADED_IMAGE_PROTOCOL* Loaded, EFI_HANDLE Image,
                                                 EFI_HANDLE FakeHandle);
// The shared table of cases through the record, against the recording fake; as many checks as
// the table has cases.
void RunTable(EFI_LEGACY_REGION2_PROTOCOL* Record);
UINT32 TableChecks();
// 1 check: the firmware's SecureBoot variable is 1.
inline constexpr UINT32 SecureBootEnforcedChecks = 1;
void CheckSecureBootEnforced();
// 1 check: a driver file of the boot disk loaded and started.
bool LoadAndStart(const CHAR16* FileName, const char* What);
// 3 checks: the consumed protocol and the Legacy Region 2 protocol installed, each by the
// firmware already (flash-resident) or else by the QEMU provider or the driver loaded from the
// boot disk, and the Legacy Region 2 record located; null when one is missing.
inline constexpr UINT32 ChainRecordChecks = 3;
EFI_LEGACY_REGION2_PROTOCOL* ChainRecord();
