// Firmware volumes, firmware files and their sections, and DXE dependency expressions, as the
// UEFI Platform Initialization specification (volume 3) defines them. Shared by the host tool
// that writes them and by the firmware test that hands them to the DXE dispatcher.
#pragma once
#include "efi_types.h"

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the FFS2 file system
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// EFI_FVB_ATTRIBUTES_2
inline constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT = 0x001F0000;  // log2 of the base alignment, at bit 16
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_8 = 0x00030000;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;  // the header's 16-bit words sum to zero
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // as many as needed, then a {0, 0} entry
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

// Firmware file types and attributes
inline constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;  // the file checksum when FFS_ATTRIB_CHECKSUM is clear

// File states, as set bits with erase polarity 0; a volume with EFI_FVB2_ERASE_POLARITY stores
// them inverted.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;  // EFI_FFS_INTEGRITY_CHECK.Checksum.Header
  UINT8 FileChecksum;    // EFI_FFS_INTEGRITY_CHECK.Checksum.File
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];  // of the whole file, header included
  UINT8 State;
};
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 16);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

// Section types
inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr UINT8 EFI_SECTION_VERSION = 0x14;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // of the whole section, header included
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// Dependency expression opcodes
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;  // followed by a 16-byte GUID
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_END = 0x08;
