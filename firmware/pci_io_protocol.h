// EFI_PCI_IO_PROTOCOL (UEFI specification, section 14.4), every member in order: the PCI bus
// driver installs one on the handle of each PCI function it finds. Members somebody in this
// project calls carry their full type; the rest are plain pointers.
#pragma once
#include "efi_types.h"

// 4CF5B200-68B8-4CA5-9EEC-B23E3F50029A
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_WIDTH = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint8 = 0;
inline constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint16 = 1;
inline constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint32 = 2;

using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION = UINT32;  // a C enum in the specification: int-sized
inline constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationGet = 0;
inline constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationSet = 1;
inline constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationEnable = 2;
inline constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationSupported = 4;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 = 0x40000;  // VGA_IO with 16-bit port decode

using EFI_PCI_IO_PROTOCOL_ATTRIBUTES = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64* Result);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                                             UINTN* BusNumber, UINTN* DeviceNumber,
                                                             UINTN* FunctionNumber);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  void* Read;
  void* Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void* PollMem;
  void* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  void* GetBarAttributes;
  void* SetBarAttributes;
  // The device's option ROM as the bus driver read it: the whole chain of images, in memory that
  // stays allocated; RomSize 0 when the device has none.
  UINT64 RomSize;
  void* RomImage;
};
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == ByArch(0x08, 0x04));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Mem) == ByArch(0x10, 0x08));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Io) == ByArch(0x20, 0x10));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == ByArch(0x30, 0x18));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == ByArch(0x40, 0x20));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == ByArch(0x70, 0x38));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == ByArch(0x78, 0x3C));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == ByArch(0x88, 0x44));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == ByArch(0x90, 0x48));
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == ByArch(0x98, 0x50));
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == ByArch(0xA0, 0x58));
