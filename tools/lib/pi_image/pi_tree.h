// A platform's flash image as a tree: volumes, their files, the files' sections, and inside an
// encapsulation section (a volume image, a compressed or GUID-defined section) its own sections
// or volume. Each node knows its byte range in its parent. The reader is lenient where firmware
// is: a node that cannot be opened keeps the reason and the walk goes on beside it. An edit
// gives one volume new bytes; the rebuilder rewrites the nodes that hold it outward (encoded
// streams, sizes, checksums) and copies every other byte.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs.h"
#include "pi_format.h"

namespace pi_image {

// What one walk may cost, whatever its input.
struct Limits {
  uint64_t MaxStreamSize = uint64_t{64} << 20;  // decoded bytes of one stream
  uint64_t MaxTotalSize = uint64_t{256} << 20;  // decoded bytes of all streams together
  unsigned MaxDepth = 8;                        // encapsulations inside each other
};

// An image that starts with a flash descriptor holds Region nodes (Type is the region's index in
// the descriptor); only the BIOS region is searched for volumes.
enum class NodeKind : uint8_t { Image, Region, Volume, File, Section };

struct Node {
  NodeKind Kind = NodeKind::Image;
  uint64_t Offset = 0;  // in the parent's bytes, or in its decoded content when it has one
  uint64_t Size = 0;    // header included
  uint32_t HeaderSize = 0;
  ByteSpan Bytes;       // Size bytes, as read

  // A volume.
  uint32_t Attributes = 0;
  uint32_t BlockSize = 0;       // of the first block-map entry
  uint32_t BlockMapEntries = 0;
  bool Ffs3 = false;
  bool Ffs1 = false;  // a Framework volume: listed, never written
  std::optional<EFI_GUID> FvName;
  uint64_t ExtHeaderOffset = 0;
  uint64_t FreeOffset = 0;      // where the erased space after the last file starts
  bool ErasePolarity() const { return Attributes & EFI_FVB2_ERASE_POLARITY; }

  // A file.
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t FileAttributes = 0;
  uint8_t State = 0;  // as with erase polarity 0
  // Header and data valid, not deleted: a file the DXE dispatcher would see.
  bool Live() const;

  // A section (Type is its section type). A GUID-defined one: its GUID, DataOffset and
  // attributes; a compression one: its compression type.
  EFI_GUID SectionGuid{};
  uint16_t DataOffset = 0;
  uint16_t GuidAttributes = 0;
  uint8_t CompressionType = 0;
  const codecs::Codec* Codec = nullptr;  // that decoded it
  std::vector<uint8_t> Decoded;                     // what the codec gave; the children are in it
  uint64_t ContentOffset = 0;            // where the children start, in Bytes (or 0 in Decoded)

  std::vector<Node> Children;
  std::vector<std::string> Notes;  // what firmware tolerates and this reader noticed
  std::string Problem;             // why the node, or the rest of it, was not opened

  ByteSpan ChildBytes() const { return Codec ? ByteSpan(Decoded) : Bytes; }
  bool IsVolumeImage() const { return Kind == NodeKind::Section && Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE; }
};

// The child indices from the root down to a node.
using NodePath = std::vector<size_t>;

struct Tree {
  Node Root;
  std::chrono::nanoseconds DecodeTime{0};
  const Node& At(const NodePath& Path) const;
  // Every volume, in the order the walk met them, each before those inside it.
  std::vector<NodePath> Volumes() const;
  // "0x84000/0x90/0x18/0x0/0x4": each node's offset in its parent, from the image down.
  std::string OffsetPath(const NodePath& Path) const;
  std::optional<NodePath> FromOffsetPath(const std::string& Text) const;
};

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

struct RewrittenSection {
  std::string Description;
  std::string Codec;
  uint64_t Decoded = 0;
  uint64_t OldEncoded = 0;
  uint64_t NewEncoded = 0;
  unsigned Effort = 0;                // the setting the new stream was encoded with: 0 the codec's default
  std::vector<std::string> Settings;  // the codec's settings, weakest first, by name
};
struct RewrittenFile {
  std::string Description;
  uint64_t OldSize = 0;
  uint64_t NewSize = 0;
  uint64_t Room = 0;  // its own bytes, the pad files after it, and the erased space when last
};
struct Rebuilt {
  Bytes Image;
  uint64_t ChangedFrom = 0, ChangedTo = 0;  // the image bytes that may differ
  std::vector<RewrittenSection> Sections;   // innermost first
  std::vector<RewrittenFile> Containers;    // innermost first
  std::chrono::nanoseconds EncodeTime{0};
};
struct RebuildFailure {
  std::string Reason;
  uint64_t Shortfall = 0;  // bytes the file holding the volume lacks, when that is the reason
};

// Writes File over the file at Index of V, in Volume (V's bytes, being rewritten), when it fits
// its room: its own bytes, the pad files after it, and the erased space when nothing but pad
// files follows; the rest of the room becomes a pad file or erased space. Otherwise says why
// and, where more room would do, by how many bytes it falls short. The state byte is left as
// File has it.
bool PlaceInRoom(Bytes& Volume, const Node& V, size_t Index, ByteSpan File, uint64_t& Room, uint64_t& Shortfall,
                 std::string& Why);

// The image with the volume at Path replaced by NewVolume (of the same length): each node that
// holds it rewritten, every codec on the way tried from its default effort up until the files
// fit their room.
std::optional<Rebuilt> Rebuild(const Tree& T, const NodePath& Path, ByteSpan NewVolume, RebuildFailure& Failure);

// What a node is, for messages: "volume 0x84000 (FvName) > file GUID > LZMA section at 0x18".
std::string Describe(const Tree& T, const NodePath& Path);

}  // namespace pi_image
