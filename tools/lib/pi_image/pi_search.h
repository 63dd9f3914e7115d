// Searches of an image's tree: a file's sections of a type, its name, the protocols a driver's
// dependency expression waits for, and where a byte string (a GUID's 16 bytes, say) stands in the
// image's files, as firmware sees them: inside encoded sections, their decoded content.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pi_tree.h"

namespace pi_image {

// The first section of one of Types that the file (or section) N holds, through encapsulation
// sections but not into the volumes of volume images; null for none.
const Node* FirstSection(const Node& N, std::initializer_list<uint8_t> Types);
// UCS-2 text as ASCII, '?' for the rest, up to the first null.
std::string Ucs2ToAscii(ByteSpan Ucs2);
// The data of a section, after its header.
ByteSpan SectionData(const Node& Section);
// The file's user-interface name; empty for none.
std::string UiName(const Node& File);
// The name the UEFI and PI specifications give a protocol this project knows, else nothing.
std::optional<std::string> KnownProtocolName(const EFI_GUID& Guid);
// The protocols the DXE dependency expression of File pushes (what it waits for), in order.
std::vector<EFI_GUID> DependencyProtocols(const Node& File);

// Where Needle stands: the file, the section whose data holds it (the file itself for a raw
// file), and the offset in that data.
struct Occurrence {
  NodePath File;
  NodePath Section;
  uint64_t Offset = 0;
};
enum class SearchIn : uint8_t {
  AllData,  // every leaf section's data, and every raw file's
  Images,   // the PE32 and TE images alone
};
std::vector<Occurrence> FindBytes(const Tree& T, ByteSpan Needle, SearchIn Where);
// Whether the file node File (one of a tree or read on its own) holds Needle.
bool FileHolds(const Node& File, ByteSpan Needle, SearchIn Where);

}  // namespace pi_image
