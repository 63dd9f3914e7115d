// A platform's flash image read down to its firmware volumes, through firmware-volume-image
// files and LZMA-compressed sections, and firmware files inserted into the volume that holds its
// DXE drivers: the rest of the image stays where it was, what encloses the volume is
// recompressed and refitted, and the result is read back before it is handed out.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_file_format.h"

namespace firmware_image {

using firmware_file::Bytes;
using firmware_file::ByteSpan;

// EE4E5898-3914-4259-9D6E-DC7BD79403CF: a GUID-defined section whose data is an LZMA stream.
inline constexpr EFI_GUID LzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259,
                                             {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// What one walk may cost, whatever its input.
struct Limits {
  uint64_t MaxStreamSize = uint64_t{64} << 20;  // decompressed bytes of one LZMA stream
  uint64_t MaxTotalSize = uint64_t{256} << 20;  // decompressed bytes of all streams together
  unsigned MaxDepth = 8;                        // volumes and compressed sections inside each other
};

// An LZMA stream starts with 13 bytes: the properties byte (lc, lp, pb), the dictionary size and
// the uncompressed size, all ones when it is left to an end marker.
inline constexpr size_t LzmaHeaderSize = 13;
inline constexpr uint64_t LzmaUnknownSize = ~uint64_t{0};
struct LzmaHeader {
  uint8_t Properties = 0;
  uint32_t DictionarySize = 0;
  uint64_t UncompressedSize = 0;
};
std::optional<LzmaHeader> ReadLzmaHeader(ByteSpan Stream, std::string& Error);
// Refuses a stream that declares or yields more than MaxSize bytes, yields other than the size
// it declares, is cut short or corrupt, or has bytes after its end.
std::optional<Bytes> DecompressLzma(ByteSpan Stream, uint64_t MaxSize, std::string& Error);
// With the properties and dictionary size of Like where liblzma can use them (else those of its
// preset 6), and the real uncompressed size in the header.
std::optional<Bytes> CompressLzma(ByteSpan Data, const LzmaHeader& Like, std::string& Error);

// How to reach a volume: the offset of the outermost volume in the image, then for each volume
// further in the file that holds it (its offset in the enclosing volume) and the sections down
// to its firmware-volume-image section: an offset in the file, then one in the decompressed
// content of each LZMA section on the way.
struct Step {
  uint64_t FileOffset = 0;
  std::vector<uint64_t> Sections;
  bool operator==(const Step&) const = default;
};
struct Location {
  uint64_t ImageOffset = 0;
  std::vector<Step> Steps;
  bool operator==(const Location&) const = default;
};

struct VolumeInfo {
  Location Where;
  std::string Description;  // the path to it, for messages
  firmware_file::ParsedVolume Parsed;
  Bytes Header;  // its first HeaderLength bytes
  uint64_t Hash = 0;  // of all its bytes
  unsigned Compressed = 0;  // how many LZMA sections it is inside
  size_t DriverFiles = 0;
  bool HoldsDxeCore = false;
};
struct LzmaStream {
  Location Where;  // the last step's sections end at the LZMA section
  std::string Description;
  LzmaHeader Header;
  uint64_t CompressedSize = 0;
  Bytes Content;
};
struct ImageMap {
  std::vector<VolumeInfo> Volumes;  // in the order the walk met them, each after the one it is in
  std::vector<LzmaStream> Streams;
  std::vector<std::string> Unopened;  // encapsulations the walk could not look into
  std::vector<std::string> Skipped;   // what looked like a volume header in the image but was not one
  std::chrono::nanoseconds DecompressionTime{0};
};

// Walks the image: volumes are found by their signature and header checksum on 8-byte
// boundaries; inside them, every file is checked, and firmware-volume-image files are read
// through their volume-image and LZMA sections.
std::optional<ImageMap> MapImage(ByteSpan Image, const Limits& Limit, std::string& Error);

// The bytes of the volume at Where, in Image or in a decompressed stream of Map.
std::optional<ByteSpan> VolumeBytes(ByteSpan Image, const ImageMap& Map, const Location& Where);

// The volume that takes DXE drivers: the one whose extended header has FvName Name, or else the
// one that holds the DXE core and DRIVER files, else the one that holds DRIVER files, else the
// one that holds the DXE core; each only if there is exactly one such.
std::optional<size_t> FindDxeVolume(const ImageMap& Map, const std::optional<EFI_GUID>& Name, std::string& Error);

struct InsertFailure {
  std::optional<size_t> File;  // the input file the reason is about; none for the image
  std::string Reason;
};
struct PlacedFile {
  EFI_GUID Name{};
  uint64_t Offset = 0;  // in the volume
  uint64_t Size = 0;
  uint64_t PadSize = 0;  // of the pad file ahead of it, 0 for none
  uint32_t Alignment = 1;  // of its data
};
struct RewrittenSection {
  std::string Description;
  uint64_t Uncompressed = 0;
  uint64_t OldCompressed = 0;
  uint64_t NewCompressed = 0;
};
struct RewrittenFile {
  std::string Description;
  uint64_t OldSize = 0;
  uint64_t NewSize = 0;
  uint64_t Room = 0;  // up to the next file, or the end of its volume
};
struct Insertion {
  Bytes Image;
  std::string Volume;  // its description
  std::optional<EFI_GUID> VolumeName;
  uint64_t VolumeLength = 0;
  bool ErasePolarity = false;
  uint64_t FreeBefore = 0;
  uint64_t FreeAfter = 0;
  std::vector<PlacedFile> Files;
  std::vector<RewrittenSection> Sections;  // innermost first
  std::vector<RewrittenFile> Containers;   // innermost first
  std::chrono::nanoseconds Decompression{0};
  std::chrono::nanoseconds Compression{0};
  std::chrono::nanoseconds Validation{0};  // the read back, its decompression included
};

// The image with the files (loose firmware files, their state stored for erase polarity 0 or 1)
// appended to the DXE volume's free space, or why not.
std::optional<Insertion> InsertFiles(ByteSpan Image, const std::vector<Bytes>& Files,
                                     const std::optional<EFI_GUID>& VolumeName, InsertFailure& Failure,
                                     const Limits& Limit = {});

}  // namespace firmware_image
