// Writing and reading PI firmware files, their sections, firmware volumes (FFS2) and DXE
// dependency expressions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../firmware/pi_firmware_volume.h"

namespace firmware_file {

using Bytes = std::vector<uint8_t>;

uint8_t Sum8(const uint8_t* Data, size_t Size);
uint16_t Sum16(const uint8_t* Data, size_t Size);  // of little-endian 16-bit words

// A dependency expression that holds while the protocol is installed: PUSH Guid, END.
Bytes DependencyOnProtocol(const EFI_GUID& Guid);

Bytes Section(uint8_t Type, const Bytes& Payload);
Bytes Ucs2(const std::string& Ascii);  // null-terminated
Bytes VersionPayload(uint16_t BuildNumber, const std::string& Version);

// A firmware file: header with both checksums (FFS_ATTRIB_CHECKSUM set), then the sections,
// each starting on a 4-byte boundary. The state is written as with erase polarity 0 (header
// and data valid); a volume with erase polarity 1 stores it inverted.
Bytes FirmwareFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections);

inline constexpr uint32_t VolumeAttributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP |
                                             EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                                             EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_8;

// An FFS2 volume with erase polarity 1 holding the files, each on an 8-byte boundary, padded
// with erased bytes to whole blocks.
Bytes FirmwareVolume(const std::vector<Bytes>& Files, uint32_t BlockSize);

struct ParsedSection {
  uint8_t Type = 0;
  uint32_t Offset = 0;  // from the start of the file
  Bytes Payload;
};
struct ParsedFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint32_t Offset = 0;  // from the start of the volume
  uint32_t Size = 0;
  std::vector<ParsedSection> Sections;
};
struct ParsedVolume {
  uint64_t Length = 0;
  uint32_t Attributes = 0;
  uint32_t BlockSize = 0;
  std::vector<ParsedFile> Files;
};

// Readers that refuse what firmware would refuse, saying why in Error.
std::optional<ParsedFile> ReadFirmwareFile(const Bytes& File, bool ErasePolarity, std::string& Error);
std::optional<ParsedVolume> ReadFirmwareVolume(const Bytes& Volume, std::string& Error);

std::string GuidText(const EFI_GUID& Guid);

}  // namespace firmware_file
