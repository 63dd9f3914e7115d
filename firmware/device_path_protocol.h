// EFI_DEVICE_PATH_PROTOCOL (UEFI specification, chapter 10): a packed series of nodes, each
// starting with this header and ending with an end-of-path node.
#pragma once
#include "efi_types.h"

// 09576E91-6D3F-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // of the whole node, header included; little-endian
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;  // followed by a null-terminated CHAR16 path
// A firmware file in a firmware volume (UEFI specification 10.3.5.6, defined by the PI
// specification): followed by the file's name GUID. An image the DXE dispatcher loads from a
// volume has this node as its file path, relative to the volume's handle.
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT16 MEDIA_PIWG_FW_FILE_DP_LENGTH = 4 + 16;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}
