// The EFI compression codec's figures, all from one run: for each data set and width, the size
// our encoder writes against version 1.0.0's (CompressOnePass, byte for byte the encoder the
// tools had before: "new/old" is the one over the other, in all and per item), both encoders'
// speed and the decoder's, and the size LZMA gives (liblzma preset 6, as the LZMA sections take
// it; not for the files one by one, the bytes of the row above). Every stream is read back and
// compared, so the figures are of streams that are right. Speeds are of one run on one core: a
// guide, never a test. The data sets are efi_compression_data_sets.h's.
//
//   efi_compression_figures OVMF_CODE.fd [--set NAME FILE...]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "codecs.h"
#include "efi_compression.h"
#include "efi_compression_data_sets.h"

using efi_compression::Width;
using pi_image::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double Seconds(F Body) {
  const auto Start = Clock::now();
  Body();
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

double Percent(size_t Part, size_t Whole) {
  return Whole ? 100.0 * static_cast<double>(Part) / static_cast<double>(Whole) : 0;
}

bool Report(const DataSet& Set) {
  size_t Total = 0;
  for (const Bytes& Item : Set.Items) Total += Item.size();
  const double Mb = static_cast<double>(Total) / 1e6;
  std::printf("%s: %zu bytes", Set.Name.c_str(), Total);
  if (Set.Items.size() > 1) std::printf(" in %zu items", Set.Items.size());
  if (!Set.SameBytesAsAbove) {
    size_t Lzma = 0;
    std::string Error;
    for (const Bytes& Item : Set.Items) Lzma += codecs::CompressLzma(Item, {0x5D, 0, 0}, Error)->size();
    std::printf("; LZMA preset 6: %zu bytes (%.1f%%)", Lzma, Percent(Lzma, Total));
  }
  std::printf("\n");
  for (const Width W : {Width::Standard, Width::WideWindow}) {
    size_t Old = 0, New = 0;
    double OldSeconds = 0, NewSeconds = 0, DecodeSeconds = 0;
    std::vector<double> Ratios;
    for (const Bytes& Item : Set.Items) {
      Bytes OnePass, Thorough;
      OldSeconds += Seconds([&] { OnePass = efi_compression::CompressOnePass(Item, W); });
      NewSeconds += Seconds([&] { Thorough = efi_compression::Compress(Item, W); });
      for (const Bytes* Stream : {&OnePass, &Thorough}) {
        std::string Error;
        std::optional<Bytes> Out;
        DecodeSeconds += Seconds([&] { Out = efi_compression::Decompress(*Stream, W, Error); });
        if (!Out || *Out != Item) {
          std::printf("%s: a stream does not read back: %s\n", Set.Name.c_str(),
                      Out ? "other bytes" : Error.c_str());
          return false;
        }
      }
      Old += OnePass.size();
      New += Thorough.size();
      Ratios.push_back(static_cast<double>(Thorough.size()) / static_cast<double>(OnePass.size()));
    }
    std::sort(Ratios.begin(), Ratios.end());
    std::printf("  %-11s old %8zu bytes (%4.1f%%), new %8zu bytes (%4.1f%%): new/old %.4f",
                W == Width::Standard ? "standard" : "wide-window", Old, Percent(Old, Total), New, Percent(New, Total),
                static_cast<double>(New) / static_cast<double>(Old));
    if (Ratios.size() > 1)
      std::printf(" (each %.3f to %.3f, median %.3f)", Ratios.front(), Ratios.back(), Ratios[Ratios.size() / 2]);
    std::printf("; encoder old %.1f, new %.1f MB/s; decoder %.0f MB/s\n", Mb / OldSeconds, Mb / NewSeconds,
                2 * Mb / DecodeSeconds);
  }
  return true;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 2) {
    std::fprintf(stderr, "usage: efi_compression_figures OVMF_CODE.fd [--set NAME FILE...]...\n");
    return 2;
  }
  std::string Error;
  auto Sets = DxeVolumeDataSets(Argv[1], Error);
  if (!Sets || !AddNamedDataSets(std::vector<std::string>(Argv + 2, Argv + Argc), *Sets, Error)) {
    std::fprintf(stderr, "efi_compression_figures: %s\n", Error.c_str());
    return 1;
  }
  std::printf("old: version 1.0.0's encoder (CompressOnePass); new: today's (Compress)\n");
  for (const DataSet& Set : *Sets)
    if (!Report(Set)) return 1;
  return 0;
}
