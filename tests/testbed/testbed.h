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
#include "../../firmware/guid_text.h"
#include "../../firmware/protocol_guids.h"

inline constexpr const EFI_GUID& LegacyRegion2Guid = EFI_LEGACY_REGION2_PROTOCOL_GUID;
inline constexpr const EFI_GUID& LegacyRegionGuid = EFI_LEGACY_REGION_PROTOCOL_GUID;

// A firmware file's name as the build hands it over, as text; anything but a GUID does not
// compile (NotAGuid is not constexpr, so reaching it stops the compiler).
int NotAGuid();
consteval EFI_GUID GuidFromText(const char (&Text)[37]) {
  EFI_GUID Guid{};
  if (!ParseGuidText(Text, 36, Guid)) NotAGuid();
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
