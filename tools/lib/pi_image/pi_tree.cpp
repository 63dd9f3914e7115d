#include "pi_tree.h"

#include <algorithm>

#include "flash_descriptor.h"

namespace pi_image {
namespace {

// Shifts a single bit down until it meets a set one: 0x07 gives 0x04, and 0 gives 0 because the
// bit is shifted out.
uint8_t HighestBit(uint8_t Value) {
  uint8_t Bit = 0x80;
  while (Bit != 0 && !(Value & Bit)) Bit >>= 1;
  return Bit;
}

}  // namespace

bool FileFields::Live() const {
  if (State & UndefinedStateBits) return false;
  const uint8_t Highest = HighestBit(State);
  return Highest == EFI_FILE_DATA_VALID || Highest == EFI_FILE_MARKED_FOR_UPDATE;
}

bool FileFields::HeaderOnly() const {
  const uint8_t Highest = HighestBit(State);
  return Highest == EFI_FILE_HEADER_CONSTRUCTION || Highest == EFI_FILE_HEADER_INVALID;
}

// The empty path gives the root. Indexes are not checked, so the path must come from this tree.
const Node& Tree::At(const NodePath& Path) const {
  const Node* N = &Root;
  for (const size_t I : Path) N = &N->Children[I];
  return *N;
}

// Lists a volume before the volumes nested in it, and siblings in their stored order. Path is
// shared by the recursion and restored after each child.
std::vector<NodePath> Tree::Volumes() const {
  std::vector<NodePath> Found;
  NodePath Path;
  // A lambda cannot call itself by name, so it receives itself as an argument.
  const auto Visit = [&](const auto& Self, const Node& N) -> void {
    if (N.Kind == NodeKind::Volume) Found.push_back(Path);
    for (size_t I = 0; I < N.Children.size(); ++I) {
      Path.push_back(I);
      Self(Self, N.Children[I]);
      Path.pop_back();
    }
  };
  Visit(Visit, Root);
  return Found;
}

std::string Tree::OffsetPath(const NodePath& Path) const {
  std::string Text;
  const Node* N = &Root;
  for (const size_t I : Path) {
    N = &N->Children[I];
    if (!Text.empty()) Text += '/';
    Text += Hex(N->Offset);
  }
  return Text;
}

// The reverse of OffsetPath for paths below the root; an empty text is refused. Offsets are
// compared as numbers, so letter case and leading zeros do not matter. Nullopt means bad syntax or
// no child at that offset.
std::optional<NodePath> Tree::FromOffsetPath(const std::string& Text) const {
  NodePath Path;
  const Node* N = &Root;
  size_t At = 0;
  // The comparison includes the end of the text so that a trailing slash yields an empty part,
  // which is refused.
  while (At <= Text.size()) {
    const size_t Slash = std::min(Text.find('/', At), Text.size());
    const std::string Part = Text.substr(At, Slash - At);
    // At most 18 characters means 16 hexadecimal digits, which fit 64 bits, so stoull below cannot
    // throw.
    if (Part.size() < 3 || Part.compare(0, 2, "0x") != 0 || Part.size() > 18 ||
        Part.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
      return std::nullopt;
    const uint64_t Offset = std::stoull(Part.substr(2), nullptr, 16);
    const auto Child = std::find_if(N->Children.begin(), N->Children.end(), [&](const Node& C) { return C.Offset == Offset; });
    if (Child == N->Children.end()) return std::nullopt;
    Path.push_back(static_cast<size_t>(Child - N->Children.begin()));
    N = &*Child;
    At = Slash + 1;
  }
  return Path;
}

std::string Describe(const Tree& T, const NodePath& Path) {
  std::string Text;
  const Node* N = &T.Root;
  for (const size_t I : Path) {
    const Node* Parent = N;
    N = &N->Children[I];
    if (!Text.empty()) Text += " > ";
    switch (N->Kind) {
      case NodeKind::Region:
        Text += FlashRegionName(N->Region().Index) + " region at " + Hex(N->Offset);
        break;
      case NodeKind::Volume:
        Text += Parent->Kind == NodeKind::Image || Parent->Kind == NodeKind::Region ? "volume at " + Hex(N->Offset)
                                                                                    : "volume";
        if (const auto& Name = N->Volume().FvName) Text += " (" + GuidText(*Name) + ")";
        break;
      case NodeKind::File:
        Text += "file " + GuidText(N->File().Name);
        break;
      case NodeKind::Section:
        Text += N->IsEncoded() ? std::string(N->Section().Codec->Name) + " section at " + Hex(N->Offset)
                : N->IsVolumeImage() ? "volume image at " + Hex(N->Offset)
                                     : "section at " + Hex(N->Offset);
        break;
      case NodeKind::RomImage:
        Text += "option ROM image at " + Hex(N->Offset);
        break;
      case NodeKind::Image:
        break;
    }
  }
  return Text.empty() ? "the image" : Text;
}

}  // namespace pi_image
