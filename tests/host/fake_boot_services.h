// A fake boot-services table for the driver entry: LocateProtocol and
// InstallMultipleProtocolInterfaces record what they were given, in order, and answer what
// the test chose. Every other slot points at a trap that records the call, so any firmware
// service the entry should not use shows up.
#pragma once
#include <string>
#include <vector>

#include "../../firmware/efi_boot_services.h"
#include "../../firmware/efi_system_table.h"

struct InstalledPair {
  const EFI_GUID* Guid;
  const void* Interface;
};

struct FakeFirmware {
  // Chosen answers
  EFI_STATUS LocateAnswer = EFI_SUCCESS;
  void* LocateResult = nullptr;  // stored through Interface
  EFI_STATUS InstallAnswer = EFI_SUCCESS;
  EFI_HANDLE NewHandle = reinterpret_cast<EFI_HANDLE>(0x4E4E4E4E);
  void (*DuringInstall)() = nullptr;  // runs inside the installation, as a notification would

  // What was seen
  std::vector<std::string> Calls;  // service names, in call order
  const EFI_GUID* LocateGuid = nullptr;
  void* LocateRegistration = reinterpret_cast<void*>(1);
  void** LocateInterface = nullptr;
  EFI_HANDLE* InstallHandle = nullptr;
  EFI_HANDLE HandleAtInstall = reinterpret_cast<EFI_HANDLE>(1);
  std::vector<InstalledPair> Pairs;
  bool ListEnded = false;
  const void* ConsumedAtInstall = nullptr;

  EFI_BOOT_SERVICES BootServices{};
  EFI_SYSTEM_TABLE SystemTable{};

  FakeFirmware();
  ~FakeFirmware();
};
