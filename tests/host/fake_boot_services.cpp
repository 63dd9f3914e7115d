/*
 * Plays the firmware for a driver entry run on the host. Constructing a FakeFirmware fills its own
 * boot-services table and points Current at the object, and the service functions, which get no
 * context argument, find their chosen answers and record their calls through that pointer. They
 * use Current unchecked, so a FakeFirmware must be alive at each call, and a second one
 * constructed meanwhile takes over the recording.
 */
#include "fake_boot_services.h"

#include "../../region_service/legacy_region2_service.h"

namespace {

// The argument list of an EFIAPI variadic function, in the convention EFIAPI stands for.
#if defined(__x86_64__)
using EfiArguments = __builtin_ms_va_list;
#define EFI_ARGUMENTS_START(List, Last) __builtin_ms_va_start(List, Last)
#define EFI_ARGUMENTS_END(List) __builtin_ms_va_end(List)
#else
using EfiArguments = __builtin_va_list;
#define EFI_ARGUMENTS_START(List, Last) __builtin_va_start(List, Last)
#define EFI_ARGUMENTS_END(List) __builtin_va_end(List)
#endif

FakeFirmware* Current = nullptr;

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  Current->Calls.push_back("LocateProtocol");
  Current->LocateGuid = Protocol;
  Current->LocateRegistration = Registration;
  Current->LocateInterface = Interface;
  *Interface = Current->LocateResult;
  return Current->LocateAnswer;
}

EFI_STATUS EFIAPI FakeInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  Current->Calls.push_back("InstallMultipleProtocolInterfaces");
  Current->InstallHandle = Handle;
  Current->HandleAtInstall = *Handle;
  Current->ConsumedAtInstall = ConsumedLegacyRegion;
  EfiArguments Args;
  // EFIAPI on x86-64 is the Microsoft convention, so the arguments must be walked with its own
  // list type, not the host's va_list.
  EFI_ARGUMENTS_START(Args, Handle);
  for (int Pair = 0; Pair < 4; ++Pair) {  // bounded: a list without its end shows as !ListEnded
    auto* Guid = __builtin_va_arg(Args, const EFI_GUID*);
    if (Guid == nullptr) {
      Current->ListEnded = true;
      break;
    }
    // The interface is read only after a non-null GUID, so the closing null is taken alone.
    Current->Pairs.push_back({Guid, __builtin_va_arg(Args, const void*)});
  }
  EFI_ARGUMENTS_END(Args);
  if (Current->DuringInstall != nullptr) Current->DuringInstall();
  // Written after DuringInstall has run, and only on success, so a failed installation leaves the
  // caller's handle as it was.
  if (Current->InstallAnswer == EFI_SUCCESS) *Handle = Current->NewHandle;
  return Current->InstallAnswer;
}

EFI_STATUS EFIAPI OtherService() {
  Current->Calls.push_back("another boot service");
  return EFI_UNSUPPORTED;
}

}  // namespace

FakeFirmware::FakeFirmware() {
  Current = this;
  // Every slot after the header is 8 bytes: fill them all with the trap first.
  auto** Slot = reinterpret_cast<void**>(reinterpret_cast<char*>(&BootServices) + sizeof(EFI_TABLE_HEADER));
  auto** End = reinterpret_cast<void**>(reinterpret_cast<char*>(&BootServices) + sizeof(EFI_BOOT_SERVICES));
  for (; Slot != End; ++Slot) *Slot = reinterpret_cast<void*>(&OtherService);
  BootServices.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  BootServices.LocateProtocol = FakeLocateProtocol;
  BootServices.InstallMultipleProtocolInterfaces = FakeInstallMultipleProtocolInterfaces;
  SystemTable.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  // Points into this same object: a copy would still lead to the original's table.
  SystemTable.BootServices = &BootServices;
}

FakeFirmware::~FakeFirmware() { Current = nullptr; }
