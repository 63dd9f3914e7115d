// The EFI compression codec's figures, all from one run: encoder and decoder speed in MB/s and
// the compressed size against LZMA (liblzma preset 6, as the LZMA sections take it), on the
// DXE volume of the stock OVMF image (decompressed out of its flash image) and on the driver.
// Every stream is also read back, so the figures are of streams that are right.
//
//   efi_compression_figures OVMF_CODE.fd DRIVER.efi
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "efi_compression.h"
#include "codecs.h"
#include "pi_edit.h"

using efi_compression::Width;
using pi_image::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

Bytes ReadFile(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Seconds per run of Body, over enough runs to take at least a quarter of a second.
template <typename F>
double SecondsPerRun(F Body) {
  int Runs = 0;
  const auto Start = Clock::now();
  do {
    Body();
    ++Runs;
  } while (Clock::now() - Start < std::chrono::milliseconds(250));
  return std::chrono::duration<double>(Clock::now() - Start).count() / Runs;
}

bool Report(const char* Name, const Bytes& Data) {
  std::string Error;
  Bytes Lzma;
  const double LzmaSeconds = SecondsPerRun([&] { Lzma = *codecs::CompressLzma(Data, {0x5D, 0, 0}, Error); });
  const double Mb = static_cast<double>(Data.size()) / 1e6;
  std::printf("%s: %zu bytes; LZMA preset 6: %zu bytes (%.1f%%), %.1f MB/s\n", Name, Data.size(), Lzma.size(),
              100.0 * static_cast<double>(Lzma.size()) / static_cast<double>(Data.size()), Mb / LzmaSeconds);
  for (const Width W : {Width::Standard, Width::WideWindow}) {
    Bytes Compressed;
    const double Encode = SecondsPerRun([&] { Compressed = efi_compression::Compress(Data, W); });
    std::optional<Bytes> Out;
    const double Decode = SecondsPerRun([&] { Out = efi_compression::Decompress(Compressed, W, Error); });
    if (!Out || *Out != Data) {
      std::printf("%s: the stream does not read back: %s\n", Name, Error.c_str());
      return false;
    }
    std::printf("  %-11s %8zu bytes (%.1f%%, %.2f x LZMA's size), encoder %.1f MB/s, decoder %.1f MB/s\n",
                W == Width::Standard ? "standard" : "wide-window", Compressed.size(),
                100.0 * static_cast<double>(Compressed.size()) / static_cast<double>(Data.size()),
                static_cast<double>(Compressed.size()) / static_cast<double>(Lzma.size()), Mb / Encode, Mb / Decode);
  }
  return true;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: efi_compression_figures OVMF_CODE.fd DRIVER.efi\n");
    return 2;
  }
  const Bytes Image = ReadFile(Argv[1]);
  std::string Error;
  const auto Volume = pi_image::TargetVolumeBytes(Image, "", Error);
  if (!Volume) {
    std::fprintf(stderr, "efi_compression_figures: %s: no DXE volume: %s\n", Argv[1], Error.c_str());
    return 1;
  }
  const Bytes Driver = ReadFile(Argv[2]);
  if (Driver.empty()) {
    std::fprintf(stderr, "efi_compression_figures: %s: cannot read it, or it is empty\n", Argv[2]);
    return 1;
  }
  // The volume's free space (erased bytes) codes to almost nothing and flatters the speeds: its
  // files alone are the figure that counts.
  const auto Parsed = pi_image::ReadFirmwareVolume(*Volume, Error);
  const size_t Used = Parsed ? static_cast<size_t>(Parsed->FreeOffset) : Volume->size();
  return Report("OVMF DXE volume", Bytes(Volume->begin(), Volume->end())) &&
                 Report("OVMF DXE volume, its files (up to its free space)",
                        Bytes(Volume->begin(), Volume->begin() + static_cast<long>(Used))) &&
                 Report("driver image", Driver)
             ? 0
             : 1;
}
