// A platform's flash image as a tree: the regions of a flash descriptor, volumes, their files,
// the files' sections, inside an encapsulation section (a volume image, a compressed or
// GUID-defined section) its own sections or volume, and the images of the PCI option ROMs in raw
// files and sections (or of a ROM file read on its own). Every node has the same frame (its kind, its
// byte range, its children, what the reader noticed) and the fields of its own kind in a shape
// named for it. The reader (pi_reader.h) makes the tree; the rebuilder (pi_rebuild.h) writes a
// changed volume back out through it.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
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

enum class NodeKind : uint8_t { Image, Region, Volume, File, Section, RomImage };

// The whole input. A descriptor image holds Region nodes; what is wrong with its descriptor's
// layout is kept here, listed and the reason every edit of the image is refused.
struct ImageFields {
  std::vector<std::string> DescriptorFaults;
};

// A region of a flash descriptor image; only the BIOS region is searched for volumes.
struct RegionFields {
  unsigned Index = 0;  // in the descriptor's region table
};

struct VolumeFields {
  uint32_t Attributes = 0;
  uint32_t BlockSize = 0;  // of the first block-map entry
  uint32_t BlockMapEntries = 0;
  bool Ffs3 = false;
  bool Ffs1 = false;  // a Framework volume: listed, never written
  std::optional<EFI_GUID> FvName;
  uint64_t ExtHeaderOffset = 0;
  uint64_t FreeOffset = 0;  // where the erased space after the last file starts
  bool ErasePolarity() const { return Attributes & EFI_FVB2_ERASE_POLARITY; }
};

struct FileFields {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;  // as with erase polarity 0
  // Header and data valid, not deleted: a file the DXE dispatcher would see.
  bool Live() const;
  // Its header under construction or marked invalid: only the header is the file's.
  bool HeaderOnly() const;
};

// A section. A GUID-defined one has its GUID, DataOffset and attributes; a compression one its
// compression type. An encoded one (a codec of the table read it) holds its children in Decoded.
struct SectionFields {
  uint8_t Type = 0;
  EFI_GUID Guid{};
  uint16_t DataOffset = 0;
  uint16_t GuidAttributes = 0;
  uint8_t CompressionType = 0;
  const codecs::Codec* Codec = nullptr;
  std::vector<uint8_t> Decoded;
  uint64_t ContentOffset = 0;  // where the children start in the section's bytes; 0 in Decoded
  bool IsVolumeImage() const { return Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE; }
  // GUID-defined, marked EFI_GUIDED_SECTION_AUTH_STATUS_VALID, and of a GUID no codec row
  // checks: whatever authenticates its content (a signature, a digest) cannot be written again.
  bool UncheckedAuthentication() const {
    return Type == EFI_SECTION_GUID_DEFINED && (GuidAttributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) &&
           !(Codec && Codec->Verifies);
  }
};

// An image of a PCI option ROM: of a ROM file, or of one a raw file or raw section holds. The
// fields of its PCI data structure and, for an EFI image, of its EFI header; the EFI image
// itself, decoded where it is compressed, in Decoded.
struct RomImageFields {
  uint16_t VendorId = 0;
  uint16_t DeviceId = 0;
  uint8_t CodeType = 0;
  bool Efi = false;  // code type 3 with the EFI header's signature
  uint16_t Subsystem = 0;
  uint16_t Machine = 0;
  uint16_t Compression = 0;
  const codecs::Codec* Codec = nullptr;  // that decoded the EFI image, when compressed
  std::vector<uint8_t> Decoded;
};

struct Node {
  NodeKind Kind = NodeKind::Image;
  // Where the node starts in its parent's ChildBytes(): the parent's own bytes, or the content
  // the parent's codec decoded.
  uint64_t Offset = 0;
  uint64_t Size = 0;  // header included
  uint32_t HeaderSize = 0;
  ByteSpan Bytes;  // Size bytes, as read
  std::variant<ImageFields, RegionFields, VolumeFields, FileFields, SectionFields, RomImageFields> Shape;

  std::vector<Node> Children;
  std::vector<std::string> Notes;  // what firmware tolerates and this reader noticed
  std::string Problem;             // why the node, or the rest of it, was not opened

  // The fields of the node's kind; asking a node for another kind's is a fault of the caller.
  const ImageFields& Image() const { return std::get<ImageFields>(Shape); }
  const RegionFields& Region() const { return std::get<RegionFields>(Shape); }
  const VolumeFields& Volume() const { return std::get<VolumeFields>(Shape); }
  VolumeFields& Volume() { return std::get<VolumeFields>(Shape); }
  const FileFields& File() const { return std::get<FileFields>(Shape); }
  FileFields& File() { return std::get<FileFields>(Shape); }
  const SectionFields& Section() const { return std::get<SectionFields>(Shape); }
  SectionFields& Section() { return std::get<SectionFields>(Shape); }
  const RomImageFields& RomImage() const { return std::get<RomImageFields>(Shape); }
  RomImageFields& RomImage() { return std::get<RomImageFields>(Shape); }

  bool IsLiveFile() const { return Kind == NodeKind::File && File().Live(); }
  bool IsVolumeImage() const { return Kind == NodeKind::Section && Section().IsVolumeImage(); }
  bool IsEncoded() const { return Kind == NodeKind::Section && Section().Codec; }
  // The bytes the children's offsets count in.
  ByteSpan ChildBytes() const { return IsEncoded() ? ByteSpan(Section().Decoded) : Bytes; }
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

// What a node is, for messages: "volume 0x84000 (FvName) > file GUID > LZMA section at 0x18".
std::string Describe(const Tree& T, const NodePath& Path);

}  // namespace pi_image
