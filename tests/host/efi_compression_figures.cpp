// The EFI compression codec's figures, all from one run: for each data set and width, the size
// our encoder writes against version 1.0.0's (CompressOnePass, byte for byte the encoder the
// tools had before: "new/old" is the one over the other, in all and per item), both encoders'
// speed and the decoder's, and the size LZMA gives (liblzma preset 6, as the LZMA sections take
// it; not for the files one by one, the same bytes as a row above). Every stream is read back and compared, so the figures
// are of streams that are right. Speeds are of one run on one core: a guide, never a test.
//
// The sets: the DXE volume of the stock OVMF image (decompressed out of its flash image) as one
// stream, its files up to its free space as one stream, and those files one by one (each file's
// sections, as a compression section of that file would hold them); and each --set given, a name
// and its files, each file one stream.
//
//   efi_compression_figures OVMF_CODE.fd [--set NAME FILE...]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "codecs.h"
#include "efi_compression.h"
#include "pi_edit.h"
#include "pi_format.h"

using efi_compression::Width;
using pi_image::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

struct DataSet {
  std::string Name;
  std::vector<Bytes> Items;
  bool Lzma = false;  // LZMA's size beside ours
};

template <typename F>
double Seconds(F Body) {
  const auto Start = Clock::now();
  Body();
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

double Percent(size_t Part, size_t Whole) { return Whole ? 100.0 * static_cast<double>(Part) / static_cast<double>(Whole) : 0; }

bool Report(const DataSet& Set) {
  size_t Total = 0;
  for (const Bytes& Item : Set.Items) Total += Item.size();
  const double Mb = static_cast<double>(Total) / 1e6;
  std::printf("%s: %zu bytes", Set.Name.c_str(), Total);
  if (Set.Items.size() > 1) std::printf(" in %zu items", Set.Items.size());
  if (Set.Lzma) {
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
          std::printf("%s: a stream does not read back: %s\n", Set.Name.c_str(), Out ? "other bytes" : Error.c_str());
          return false;
        }
      }
      Old += OnePass.size();
      New += Thorough.size();
      Ratios.push_back(static_cast<double>(Thorough.size()) / static_cast<double>(OnePass.size()));
    }
    std::sort(Ratios.begin(), Ratios.end());
    std::printf("  %-11s old %8zu bytes (%4.1f%%), new %8zu bytes (%4.1f%%): new/old %.4f", W == Width::Standard ? "standard" : "wide-window",
                Old, Percent(Old, Total), New, Percent(New, Total), static_cast<double>(New) / static_cast<double>(Old));
    if (Ratios.size() > 1)
      std::printf(" (each %.3f to %.3f, median %.3f)", Ratios.front(), Ratios.back(), Ratios[Ratios.size() / 2]);
    std::printf("; encoder old %.1f, new %.1f MB/s; decoder %.0f MB/s\n", Mb / OldSeconds, Mb / NewSeconds,
                2 * Mb / DecodeSeconds);
  }
  return true;
}

}  // namespace

int main(int Argc, char** Argv) {
  const auto Usage = [] {
    std::fprintf(stderr, "usage: efi_compression_figures OVMF_CODE.fd [--set NAME FILE...]...\n");
    return 2;
  };
  if (Argc < 2) return Usage();
  const Bytes Image = ReadFile(Argv[1]);
  std::string Error;
  const auto Volume = pi_image::TargetVolumeBytes(Image, "", Error);
  if (!Volume) {
    std::fprintf(stderr, "efi_compression_figures: %s: no DXE volume: %s\n", Argv[1], Error.c_str());
    return 1;
  }
  const auto Parsed = pi_image::ReadFirmwareVolume(*Volume, Error);
  if (!Parsed) {
    std::fprintf(stderr, "efi_compression_figures: %s: its DXE volume does not read: %s\n", Argv[1], Error.c_str());
    return 1;
  }
  // The volume's free space (erased bytes) codes to almost nothing and flatters the speeds: its
  // files alone are the figures that count.
  std::vector<DataSet> Sets = {
      {"OVMF's DXE volume, as one stream", {*Volume}, true},
      {"its files up to its free space, as one stream",
       {Bytes(Volume->begin(), Volume->begin() + static_cast<ptrdiff_t>(Parsed->FreeOffset))}, true},
      {"its files one by one (their sections)", {}, false},
  };
  for (const pi_image::ParsedFile& File : Parsed->Files)
    Sets.back().Items.emplace_back(Volume->begin() + static_cast<ptrdiff_t>(File.Offset + File.HeaderSize),
                                   Volume->begin() + static_cast<ptrdiff_t>(File.Offset + File.Size));
  for (int I = 2; I < Argc;) {
    if (std::strcmp(Argv[I], "--set") != 0 || I + 1 >= Argc) return Usage();
    DataSet Set{Argv[I + 1], {}, true};
    for (I += 2; I < Argc && std::strcmp(Argv[I], "--set") != 0; ++I) {
      Set.Items.push_back(ReadFile(Argv[I]));
      if (Set.Items.back().empty()) {
        std::fprintf(stderr, "efi_compression_figures: %s: cannot read it, or it is empty\n", Argv[I]);
        return 1;
      }
    }
    if (Set.Items.empty()) return Usage();
    Sets.push_back(std::move(Set));
  }
  std::printf("old: version 1.0.0's encoder (CompressOnePass); new: today's (Compress)\n");
  for (const DataSet& Set : Sets)
    if (!Report(Set)) return 1;
  return 0;
}
