// EFI_BOOT_SERVICES (UEFI specification, section 4.4), every member in the specification's
// order. Services somebody in this project calls carry their full type; the rest are plain
// pointers so that the slot offsets stay right without declaring what nobody uses.
#pragma once
#include "efi_types.h"

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_MEMORY_DESCRIPTOR;  // firmware/memory_map.h

// IN-only pointer parameters are declared const: the ABI is the same and callers can pass
// read-only GUIDs and records without a cast.
using EFI_INTERFACE_TYPE = UINT32;  // C enums in the specification: int-sized
// The interface type accepted by InstallProtocolInterface: the interface pointer is used directly,
// in the processor's own calling convention.
inline constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;
using EFI_LOCATE_SEARCH_TYPE = UINT32;
// Searches by protocol GUID; the SearchKey argument of LocateHandle and LocateHandleBuffer plays
// no part in this mode.
inline constexpr EFI_LOCATE_SEARCH_TYPE ByProtocol = 2;

using EFI_ALLOCATE_TYPE = UINT32;
// The firmware picks the address here, so the value in *Memory on entry is ignored and the chosen
// address is written back to it.
inline constexpr EFI_ALLOCATE_TYPE AllocateAnyPages = 0;
// *Memory is both input and output: on entry it holds the highest acceptable address, on return
// the start of the pages. It must be set before the call.
inline constexpr EFI_ALLOCATE_TYPE AllocateMaxAddress = 1;
// *Memory must already hold the exact start address wanted; the call fails if those pages are not
// free.
inline constexpr EFI_ALLOCATE_TYPE AllocateAddress = 2;
// An event-type bit, combined with the notify bit by OR when a timer should also run a function:
// 0x80000000 | 0x00000200 gives 0x80000200.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
using EFI_TIMER_DELAY = UINT32;
// TriggerTime counts from now in units of 100 ns, so one second is 10,000,000. Stall, by contrast,
// takes microseconds.
inline constexpr EFI_TIMER_DELAY TimerRelative = 2;
// SearchKey must be the registration value that RegisterProtocolNotify stored, not a GUID.
// Register first, then search with that value to get the newly arrived handles one at a time.
inline constexpr EFI_LOCATE_SEARCH_TYPE ByRegisterNotify = 1;
// The notify function is queued when the event is signalled; CreateEvent then needs a function and
// a valid notify priority.
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Notify functions at this level are held back while code runs at the same level or higher, and
// run once the priority drops below it.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
// The highest level, at which interrupts are masked. Code should stay here briefly and call few
// services, since many of them, the memory services included, are restricted to lower levels.
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT Event, void* Context);
using EFI_RAISE_TPL = EFI_TPL(EFIAPI*)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = void(EFIAPI*)(EFI_TPL OldTpl);
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             void* NotifyContext, EFI_EVENT* Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                         void** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(void* Buffer);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI*)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(UINT32 PoolType, UINTN Size, void** Buffer);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI*)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_EXIT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData);
using EFI_STALL = EFI_STATUS(EFIAPI*)(UINTN Microseconds);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, void* Interface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                             void* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI*)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, void* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                                     void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, void* Registration, void** Interface);
// Handle, then (const EFI_GUID*, void*) pairs, then a null pointer.
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, ...);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  // For buffers from AllocatePool, and for the handle array LocateHandleBuffer allocates; pages
  // from AllocatePages go back through FreePages instead.
  EFI_FREE_POOL FreePool;
  // Events and timers
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  void* WaitForEvent;
  void* SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handlers
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  void* ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Occupies a real slot: without it RegisterProtocolNotify and the members behind it would sit
  // one pointer too early.
  void* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  // The caller supplies the buffer and BufferSize counts bytes, not handles. If it is too small,
  // the call fails with EFI_BUFFER_TOO_SMALL and stores the size needed.
  EFI_LOCATE_HANDLE LocateHandle;
  void* LocateDevicePath;
  void* InstallConfigurationTable;
  // Images
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  void* ExitBootServices;
  // Miscellaneous
  void* GetNextMonotonicCount;
  EFI_STALL Stall;
  void* SetWatchdogTimer;
  // Driver support (EFI 1.1)
  void* ConnectController;
  void* DisconnectController;
  // Open and close protocol (EFI 1.1)
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  // Library (EFI 1.1)
  void* ProtocolsPerHandle;
  // Allocates the array itself and counts handles, not bytes. The caller owns the array and
  // releases it with FreePool.
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  // Returns the first matching interface without naming its handle; a null Registration means a
  // plain search by GUID.
  EFI_LOCATE_PROTOCOL LocateProtocol;
  // The compiler cannot check the variadic arguments, so a missing final null pointer or an
  // incomplete pair goes unnoticed until the call reads past the list.
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  // CRC (EFI 1.1)
  void* CalculateCrc32;
  // Memory utilities (EFI 1.1)
  void* CopyMem;
  void* SetMem;
  // UEFI 2.0
  void* CreateEventEx;
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == ByArch(24, 24));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == ByArch(128, 76));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == ByArch(200, 112));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == ByArch(40, 32));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == ByArch(72, 48));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePages) == ByArch(48, 36));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == ByArch(56, 40));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == ByArch(64, 44));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetTimer) == ByArch(88, 56));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CheckEvent) == ByArch(120, 72));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == ByArch(216, 120));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == ByArch(248, 136));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == ByArch(80, 52));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == ByArch(112, 68));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == ByArch(168, 96));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandle) == ByArch(176, 100));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == ByArch(144, 84));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == ByArch(152, 88));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == ByArch(208, 116));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == ByArch(224, 124));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == ByArch(280, 152));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == ByArch(312, 168));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == ByArch(320, 172));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == ByArch(328, 176));
static_assert(sizeof(EFI_BOOT_SERVICES) == ByArch(376, 200));
