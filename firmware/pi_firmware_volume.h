// Firmware volumes, firmware files and their sections, and DXE dependency expressions, as the
// UEFI Platform Initialization specification (volume 3) defines them. Shared by the host tool
// that writes them and by the firmware test that hands them to the DXE dispatcher.
#pragma once
#include "efi_types.h"

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the FFS2 file system
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: FFS3, the same file system with files of 16 MiB and more
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// 7A9354D9-0468-444A-81CE-0BF617D890DF: FFS1, the file system of the Framework volume layout
// that came before PI (its volumes have revision 1 and no extended header)
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM_GUID = {
    0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}};

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;
inline constexpr UINT8 EFI_FVH_REVISION_FRAMEWORK = 0x01;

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

// At ExtHeaderOffset from the volume's start when that is not zero; entries follow it.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;  // this header and its entries
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// Firmware file types
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr UINT8 EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr UINT8 EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr UINT8 EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr UINT8 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr UINT8 EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr UINT8 EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// Firmware file attributes
inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;        // EFI_FFS_FILE_HEADER2, in FFS3 volumes only
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;  // FFS_ATTRIB_DATA_ALIGNMENT counts from 128 KiB
inline constexpr UINT8 FFS_ATTRIB_FIXED = 0x04;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;  // an index into the alignments below, at bit 3
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;  // the file checksum when FFS_ATTRIB_CHECKSUM is clear
// In FFS1 files: bit 0 says a 16-bit tail, the IntegrityCheck inverted, ends the file; bit 1
// marks a recovery file; the fixed file checksum is another value.
inline constexpr UINT8 FFS_ATTRIB_TAIL_PRESENT = 0x01;
inline constexpr UINT8 FFS_ATTRIB_RECOVERY = 0x02;
inline constexpr UINT8 FFS1_FIXED_CHECKSUM = 0x5A;
inline constexpr UINT32 FFS1_FILE_TAIL_SIZE = 2;

// The alignment of a file's data (the byte after its header), by FFS_ATTRIB_DATA_ALIGNMENT, and
// with FFS_ATTRIB_DATA_ALIGNMENT_2 set.
inline constexpr UINT32 FFS_DATA_ALIGNMENTS[8] = {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024};
inline constexpr UINT32 FFS_DATA_ALIGNMENTS_2[8] = {128 * 1024,       256 * 1024,       512 * 1024,
                                                    1024 * 1024,      2 * 1024 * 1024,  4 * 1024 * 1024,
                                                    8 * 1024 * 1024, 16 * 1024 * 1024};

// File states, as set bits with erase polarity 0; a volume with EFI_FVB2_ERASE_POLARITY stores
// them inverted.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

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

// The header of a file with FFS_ATTRIB_LARGE_FILE: Size is zero and ExtendedSize holds the size.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
  UINT64 ExtendedSize;  // of the whole file, header included
};
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER2, State) == 23);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// Section types
inline constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
inline constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr UINT8 EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_PIC = 0x11;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr UINT8 EFI_SECTION_VERSION = 0x14;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr UINT8 EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr UINT8 EFI_SECTION_MM_DEPEX = 0x1C;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // of the whole section, header included
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// A section of 16 MiB or more: Size is 0xFFFFFF and ExtendedSize holds the size.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  UINT8 Type;
  UINT32 ExtendedSize;
};
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

// An encapsulation whose content is read as SectionDefinitionGuid says, from DataOffset (from
// the section's start) to the section's end.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, SectionDefinitionGuid) == 8);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, Attributes) == 26);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);

// An encapsulation of a section stream, compressed as CompressionType says; UncompressedLength
// is the stream's. Packed: the compressed data follows the type byte at offset 9 (13).
#pragma pack(push, 1)
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
struct EFI_COMPRESSION_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
#pragma pack(pop)
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) == 4);
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION2, UncompressedLength) == 8);
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION2, CompressionType) == 12);
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);

// EFI_COMPRESSION_SECTION CompressionType
inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

// EFI_GUID_DEFINED_SECTION Attributes
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

// Dependency expression opcodes
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;  // followed by a 16-byte GUID
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;   // followed by a 16-byte GUID
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;    // followed by a 16-byte GUID
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;
