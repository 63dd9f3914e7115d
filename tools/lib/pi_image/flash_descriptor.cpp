#include "flash_descriptor.h"

#include <algorithm>
#include <cstring>

#include "pi_format.h"

namespace pi_image {

std::string FlashRegionName(unsigned Index) {
  static const char* const Names[MaxFlashRegions] = {
      "descriptor", "BIOS", "ME", "GbE", "PDR", "device expansion", nullptr, nullptr,
      "EC",         "device expansion 2", "IE", "10GbE A", "10GbE B", nullptr, nullptr, "PTT"};
  return Index < MaxFlashRegions && Names[Index] ? Names[Index] : "region " + std::to_string(Index);
}

std::optional<FlashDescriptor> ReadFlashDescriptor(std::span<const uint8_t> Image, std::string& Error) {
  FlashDescriptorHeader Header;
  if (Image.size() < sizeof Header) {
    Error = "flash descriptor shorter than its header";
    return std::nullopt;
  }
  std::memcpy(&Header, Image.data(), sizeof Header);
  // The base addresses in the flash map are bits 11:4 of an offset into the descriptor.
  const uint64_t RegionBase = uint64_t{Header.FlashMap0 >> 16 & 0xFF} << 4;
  uint64_t End = FlashDescriptorMapSize;
  for (const uint32_t Map : {Header.FlashMap0, Header.FlashMap0 >> 16, Header.FlashMap1, Header.FlashMap1 >> 16,
                             Header.FlashMap2})
    if (const uint64_t Base = uint64_t{Map & 0xFF} << 4; Base > RegionBase) End = std::min(End, Base);
  // Older descriptors have fewer region registers: those that are there end where the next table
  // of the descriptor starts.
  const uint64_t Count = std::min<uint64_t>(MaxFlashRegions, (End - RegionBase) / sizeof(FlashRegionRegister));
  if (RegionBase < sizeof Header || Count <= FlashRegionBios ||
      RegionBase + Count * sizeof(FlashRegionRegister) > Image.size()) {
    Error = "flash descriptor's region table at " + Hex(RegionBase) + " does not fit in its map";
    return std::nullopt;
  }
  FlashDescriptor Descriptor;
  std::vector<FlashRegion>& Regions = Descriptor.Regions;
  for (unsigned I = 0; I < Count; ++I) {
    const FlashRegionRegister R{Load<uint32_t>(Image, RegionBase + I * sizeof(FlashRegionRegister))};
    if (R.Base() > R.Limit()) continue;
    const FlashRegion Region{I, uint64_t{R.Base()} << 12, (uint64_t{R.Limit()} << 12) | 0xFFF};
    if (Region.Limit >= Image.size()) {
      Error = "flash descriptor's " + FlashRegionName(I) + " region " + Hex(Region.Base) + "-" + Hex(Region.Limit) +
              " runs past the " + Hex(Image.size()) + " bytes of the image";
      return std::nullopt;
    }
    Regions.push_back(Region);
  }
  const auto Range = [](const FlashRegion& R) {
    return FlashRegionName(R.Index) + " region " + Hex(R.Base) + "-" + Hex(R.Limit);
  };
  const auto Own = std::find_if(Regions.begin(), Regions.end(), [](const FlashRegion& R) { return R.Index == 0; });
  const uint64_t TableEnd = RegionBase + Count * sizeof(FlashRegionRegister);
  if (Own == Regions.end())
    Descriptor.Faults.push_back("its descriptor region is not used (FLREG0 base above its limit)");
  else if (Own->Base != 0)
    Descriptor.Faults.push_back("its " + Range(*Own) + " does not start at 0, where the descriptor is");
  else if (TableEnd > std::min(FlashDescriptorMapSize, Own->Size()))
    Descriptor.Faults.push_back("its region registers at " + Hex(RegionBase) + "-" + Hex(TableEnd - 1) +
                                " lie past the descriptor's first " + Hex(FlashDescriptorMapSize) + " bytes");
  for (size_t I = 0; I < Regions.size(); ++I)
    for (size_t J = I + 1; J < Regions.size(); ++J)
      if (Regions[I].Base <= Regions[J].Limit && Regions[J].Base <= Regions[I].Limit)
        Descriptor.Faults.push_back("its " + Range(Regions[I]) + " and " + Range(Regions[J]) + " overlap");
  return Descriptor;
}

}  // namespace pi_image
