#include "flash_mapping.h"

#include "flash_descriptor.h"

namespace pi_image {

const Node& BiosRegionNode(const Tree& T) {
  for (const Node& R : T.Root.Children)
    if (R.Kind == NodeKind::Region && R.Region().Index == FlashRegionBios) return R;
  return T.Root;
}

fit::Region BiosRegion(const Tree& T) {
  const Node& Bios = BiosRegionNode(T);
  return {Bios.Offset, Bios.Size};
}

std::vector<fit::Range> MappedRanges(const Tree& T) {
  std::vector<fit::Range> Ranges;
  NodePath Path;
  const auto Visit = [&](const auto& Self, const Node& N, uint64_t At, const std::string& Volume) -> void {
    std::string Inside = Volume;
    if (N.Kind == NodeKind::Volume) {
      Inside = T.OffsetPath(Path);
      Ranges.push_back({At, N.Size, Inside, ""});
    } else if (N.Kind == NodeKind::File) {
      Ranges.push_back({At, N.Size, Volume, GuidText(N.File().Name)});
    }
    // What an encoded section or a compressed option ROM image holds lies at no address.
    if (N.IsEncoded() || N.Kind == NodeKind::RomImage) return;
    for (size_t I = 0; I < N.Children.size(); ++I) {
      Path.push_back(I);
      Self(Self, N.Children[I], At + N.Children[I].Offset, Inside);
      Path.pop_back();
    }
  };
  Visit(Visit, T.Root, 0, "");
  return Ranges;
}

}  // namespace pi_image
