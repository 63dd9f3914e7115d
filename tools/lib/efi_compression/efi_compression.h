// EFI standard compression, as the UEFI specification's compression algorithm defines it: an
// 8-byte header (CompSize, the bytes after the header; OrigSize), then a bit stream, most
// significant bit first, of blocks. Each block holds its count of codes (16 bits) and three
// canonical Huffman tables (the extra set, which codes the lengths of the character/length set;
// the character/length set; the position set), then its codes: a literal byte, or a match of 3 to
// 256 bytes back into an LZ77 window.
//
// Two widths of the same stream: the standard one (an 8 KiB window, the position set's count in
// a 4-bit field) and the wide-window variant (512 KiB, a 5-bit field) that the GUID-defined
// section A31280AD-481E-41B6-95E8-127F4C984779 holds.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace efi_compression {

enum class Width {
  Standard,    // window 2^13, position set field 4 bits
  WideWindow,  // window 2^19, position set field 5 bits
};

inline constexpr uint32_t HeaderSize = 8;

// The decompressed bytes, or nothing with the reason in Error: truncated input, a table that
// does not build, a position before the start of the output, codes past the header's size.
std::optional<std::vector<uint8_t>> Decompress(std::span<const uint8_t> Compressed, Width Kind, std::string& Error);

// The compressed stream, header included, that Decompress reads back as Data (under 4 GiB: the
// header's sizes are 32 bits).
std::vector<uint8_t> Compress(std::span<const uint8_t> Data, Width Kind);

// The same from version 1.0.0's encoder, byte for byte (hash chains, one step of lazy matching,
// blocks of 16384 codes): about three times as fast and some 3% larger on firmware, kept as the
// measure of Compress (efi_compression_figures prints the one against the other).
std::vector<uint8_t> CompressOnePass(std::span<const uint8_t> Data, Width Kind);

}  // namespace efi_compression
