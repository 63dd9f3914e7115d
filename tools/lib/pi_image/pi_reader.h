// The reader of flash images into a tree (pi_tree.h), lenient where firmware is: a node that
// cannot be opened keeps the reason and the walk goes on beside it. On top of it, the strict
// readers of one volume, file or section stream, which refuse whatever the tree reader noticed.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "pi_tree.h"

namespace pi_image {

// Volumes are found by their signature and header checksum on 8-byte boundaries, in the BIOS
// region when the image has a flash descriptor. Refuses only an input that holds no volume at
// all, or a descriptor whose region table cannot be read.
std::optional<Tree> ReadImage(ByteSpan Image, const Limits& Limit, std::string& Error);
// One volume, from the start of Bytes, with what it holds.
Node ReadVolume(ByteSpan Bytes, const Limits& Limit);
// One file from the start of Bytes (its state stored for that erase polarity); nullopt, with
// the reason, when not even its extent can be told.
std::optional<Node> ReadFile(ByteSpan Bytes, bool ErasePolarity, const Limits& Limit, std::string& Error);
// A stream of sections: the children of the node returned.
Node ReadSectionStream(ByteSpan Stream, const Limits& Limit);

// Anything on the path to Path (the node included, and all a volume there holds directly) that
// firmware would treat as corrupt, or a Framework volume; empty when there is none.
std::string ProblemOnPath(const Tree& T, const NodePath& Path);

struct ParsedSection {
  uint8_t Type = 0;
  uint64_t Offset = 0;      // from the start of the file (or of the section stream read)
  uint32_t HeaderSize = 0;  // 4, or 8 with the extended size
  uint32_t Size = 0;        // header included
  Bytes Payload;
};
struct ParsedFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;        // as with erase polarity 0
  uint32_t HeaderSize = 0;  // 24, or 32 for a large file
  uint64_t Offset = 0;      // from the start of the volume
  uint64_t Size = 0;        // header included
  std::vector<ParsedSection> Sections;  // for the file types whose data is sections
};
struct ParsedVolume {
  uint64_t Length = 0;
  uint32_t Attributes = 0;
  uint32_t BlockSize = 0;
  uint16_t HeaderLength = 0;
  bool Ffs3 = false;
  std::optional<EFI_GUID> FvName;  // from the extended header
  uint64_t FreeOffset = 0;         // where the space after the last file starts; Length when full
  std::vector<ParsedFile> Files;
};

// Readers that refuse what firmware would refuse, saying why in Error. Each takes the bytes from
// the start of what it reads; there may be more after it.
std::optional<std::vector<ParsedSection>> ReadSections(ByteSpan Stream, std::string& Error);
std::optional<ParsedFile> ReadFirmwareFile(ByteSpan File, bool ErasePolarity, std::string& Error);
std::optional<ParsedVolume> ReadFirmwareVolume(ByteSpan Volume, std::string& Error);

}  // namespace pi_image
