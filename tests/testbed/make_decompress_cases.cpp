// make_decompress_cases: the decompress run's table, for the boot disk: buffers compressed by
// our EFI standard compression encoder, each beside its original (the layout is in
// run_decompress.cpp). The buffers: empty, one byte, runs of 0x00 and 0xFF, text, random bytes
// across one and two blocks, a longest match, a repeat exactly one window back, the driver
// image, its firmware volume, and the first MiB of the stock OVMF image's DXE volume; random
// bytes over a block of the most codes a block holds; and every stream of the codec's figures
// (efi_compression_data_sets.h: that DXE volume, its files as one stream and one by one, and the
// sets given). Then a few of the first buffers again with 8 and 16 bytes of filler after their
// codes, as the firmware-image tool writes a stream whose section must keep its size (the codec
// table's Lengthen).
//
//   make_decompress_cases --driver F.efi --volume F.fv --ovmf OVMF_CODE.fd --out FILE [--set NAME FILE...]...
#include <fstream>
#include <iostream>
#include <iterator>

#include "codecs.h"
#include "efi_compression.h"
#include "../host/efi_compression_data_sets.h"
#include "pi_edit.h"
#include "output_file.h"

using pi_image::Bytes;

namespace {

Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

Bytes Random(size_t Size, uint32_t Seed) {
  Bytes Out(Size);
  for (uint8_t& B : Out) {
    Seed = Seed * 1664525 + 1013904223;
    B = static_cast<uint8_t>(Seed >> 24);
  }
  return Out;
}

Bytes Text(size_t Size) {
  static const char* const Words[] = {"legacy ", "region ", "lock ", "unlock ", "decode ", "0xC0000 ", "\n"};
  Bytes Out;
  for (uint32_t Seed = 5; Out.size() < Size;) {
    Seed = Seed * 1664525 + 1013904223;
    for (const char* C = Words[(Seed >> 16) % 7]; *C; ++C) Out.push_back(static_cast<uint8_t>(*C));
  }
  Out.resize(Size);
  return Out;
}

Bytes Repeated(Bytes Head, size_t Back, size_t Length) {
  for (size_t I = 0; I < Length; ++I) Head.push_back(Head[Head.size() - Back]);
  return Head;
}

// The first MiB of the DXE volume, decompressed out of the flash image.
std::optional<Bytes> DxeVolumeStart(const std::string& Path, std::string& Error) {
  const Bytes Image = ReadFile(Path);
  const auto Volume = pi_image::TargetVolumeBytes(Image, "", Error);
  if (!Volume) return std::nullopt;
  return Bytes(Volume->begin(), Volume->begin() + static_cast<long>(std::min<size_t>(Volume->size(), 1 << 20)));
}

void Put32(Bytes& Out, uint32_t Value) {
  for (int B = 0; B < 4; ++B) Out.push_back(static_cast<uint8_t>(Value >> (8 * B)));
}

}  // namespace

int main(int Argc, char** Argv) {
  std::string Driver, Volume, Ovmf, OutPath;
  bool Bad = Argc < 9;
  int I = 1;
  for (; I + 1 < Argc && I < 9; I += 2) {
    const std::string Arg = Argv[I];
    if (Arg == "--driver") Driver = Argv[I + 1];
    else if (Arg == "--volume") Volume = Argv[I + 1];
    else if (Arg == "--ovmf") Ovmf = Argv[I + 1];
    else if (Arg == "--out") OutPath = Argv[I + 1];
    else Bad = true;
  }
  if (Bad || Driver.empty() || Volume.empty() || Ovmf.empty() || OutPath.empty()) {
    std::cerr << "usage: make_decompress_cases --driver F.efi --volume F.fv --ovmf OVMF_CODE.fd --out FILE"
                 " [--set NAME FILE...]...\n";
    return 2;
  }
  std::string Error;
  const auto Dxe = DxeVolumeStart(Ovmf, Error);
  if (!Dxe) {
    std::cerr << "make_decompress_cases: " << Ovmf << ": " << Error << "\n";
    return 1;
  }
  std::vector<Bytes> Buffers = {
      {}, {0x5A}, Bytes(100000, 0x00), Bytes(70001, 0xFF), Text(100000), Random(20000, 1), Random(0x4001, 2),
      Repeated(Random(300, 3), 300, 257), Repeated(Random(0x2000, 4), 0x2000, 0x2000), ReadFile(Driver),
      ReadFile(Volume), *Dxe,
  };
  for (const auto& [Path, Index] : {std::pair{Driver, 9}, std::pair{Volume, 10}})
    if (Buffers[Index].empty()) {
      std::cerr << "make_decompress_cases: " << Path << ": cannot read it, or it is empty\n";
      return 1;
    }
  auto Sets = DxeVolumeDataSets(Ovmf, Error);
  if (!Sets || !AddNamedDataSets(std::vector<std::string>(Argv + I, Argv + Argc), *Sets, Error)) {
    std::cerr << "make_decompress_cases: " << Error << "\n";
    return 1;
  }
  Buffers.push_back(Random(200000, 5));
  for (const DataSet& Set : *Sets) Buffers.insert(Buffers.end(), Set.Items.begin(), Set.Items.end());
  const codecs::Codec& Standard = *codecs::ForCompressionType(EFI_STANDARD_COMPRESSION);
  const struct {
    size_t Buffer;
    uint64_t Filler;
  } Lengthened[] = {{1, 8}, {4, 16}, {9, 8}, {9, 16}};
  std::vector<uint64_t> Fillers(Buffers.size(), 0);
  for (const auto& L : Lengthened) {
    Buffers.push_back(Buffers[L.Buffer]);
    Fillers.push_back(L.Filler);
  }
  Bytes Table;
  Put32(Table, static_cast<uint32_t>(Buffers.size()));
  for (size_t I = 0; I < Buffers.size(); ++I) {
    const Bytes& B = Buffers[I];
    Bytes Compressed = efi_compression::Compress(B, efi_compression::Width::Standard);
    if (Fillers[I] != 0 && !Standard.Lengthen(Compressed, Fillers[I])) {
      std::cerr << "make_decompress_cases: buffer " << I << ": the stream does not take filler\n";
      return 1;
    }
    Put32(Table, static_cast<uint32_t>(B.size()));
    Put32(Table, static_cast<uint32_t>(Compressed.size()));
    Table.insert(Table.end(), B.begin(), B.end());
    Table.insert(Table.end(), Compressed.begin(), Compressed.end());
  }
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{OutPath, Table}}, FailedPath, Error)) {
    std::cerr << "make_decompress_cases: " << FailedPath << ": " << Error << "\n";
    return 1;
  }
  return 0;
}
