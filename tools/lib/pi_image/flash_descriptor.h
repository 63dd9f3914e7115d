// The Intel flash descriptor at the start of a SPI flash image: its signature at offset 0x10,
// the flash map registers after it, and the region table (FLREG registers) that divides the
// flash into the descriptor, BIOS, ME, GbE, platform-data and later regions. Laid out from
// Intel's public SPI flash programming documentation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pi_image {

inline constexpr uint32_t FlashDescriptorSignature = 0x0FF0A55A;  // FLVALSIG
inline constexpr uint64_t FlashDescriptorSignatureOffset = 0x10;

// The first 0x20 bytes of the descriptor.
struct FlashDescriptorHeader {
  uint8_t ReservedVector[16];
  uint32_t Signature;  // FLVALSIG
  uint32_t FlashMap0;  // FLMAP0: FCBA 7:0, NC 9:8, FRBA 23:16, NR 26:24
  uint32_t FlashMap1;  // FLMAP1: FMBA 7:0, NM 10:8, FPSBA 23:16, PSL 31:24
  uint32_t FlashMap2;  // FLMAP2: FMSBA 7:0, MSL 15:8
};
static_assert(sizeof(FlashDescriptorHeader) == 0x20);
static_assert(offsetof(FlashDescriptorHeader, Signature) == FlashDescriptorSignatureOffset);
static_assert(offsetof(FlashDescriptorHeader, FlashMap0) == 0x14);
static_assert(offsetof(FlashDescriptorHeader, FlashMap1) == 0x18);
static_assert(offsetof(FlashDescriptorHeader, FlashMap2) == 0x1C);

// One FLREG register: base and limit in 4 KiB units; the region is unused when base > limit.
struct FlashRegionRegister {
  uint32_t Value;
  uint32_t Base() const { return Value & 0x7FFF; }
  uint32_t Limit() const { return Value >> 16 & 0x7FFF; }
};
static_assert(sizeof(FlashRegionRegister) == 4);

inline constexpr unsigned FlashRegionBios = 1;
inline constexpr unsigned MaxFlashRegions = 16;
inline constexpr uint64_t FlashDescriptorMapSize = 0x1000;  // the descriptor's base addresses point inside it

struct FlashRegion {
  unsigned Index = 0;
  uint64_t Base = 0;   // in bytes
  uint64_t Limit = 0;  // the last byte's offset
  uint64_t Size() const { return Limit - Base + 1; }
};

// "descriptor", "BIOS", "ME", "GbE", "PDR", ...
std::string FlashRegionName(unsigned Index);

struct FlashDescriptor {
  std::vector<FlashRegion> Regions;  // the used ones, in register order
  // What a chipset would not take as this layout: used regions that overlap, a descriptor
  // region that does not start at 0 (or is not there), a region table outside it.
  std::vector<std::string> Faults;
};

// The descriptor at the start of Image (which has its signature); refuses one whose region
// table lies outside its map, or a used region outside the image.
std::optional<FlashDescriptor> ReadFlashDescriptor(std::span<const uint8_t> Image, std::string& Error);

}  // namespace pi_image
