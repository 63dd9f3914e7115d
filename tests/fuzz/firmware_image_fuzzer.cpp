// The firmware-image walk on arbitrary bytes: volumes found by their headers, firmware-volume-
// image files, LZMA sections decompressed under a cap that grows with the input only (so that a
// few bytes cannot ask for gigabytes), and, on an image with a DXE volume and little to
// recompress, a firmware file inserted: the result maps again and holds the file as given.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_image_format.h"
#include "fuzz_check.h"

using namespace firmware_image;

namespace {

constexpr EFI_GUID InsertedName = {0x5A5A5A5A, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
// Recompressing is costly: only images whose decompressed streams are this small get an insertion.
constexpr uint64_t MaxContentToRecompress = 256 << 10;

Limits FuzzLimits(size_t Size) {
  Limits Limit;
  // A real flash image decompresses to a few times its size; anything beyond 16 times it, or
  // beyond 1 MiB for a small input, is refused.
  Limit.MaxStreamSize = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{16} * Size);
  Limit.MaxTotalSize = 2 * Limit.MaxStreamSize;
  return Limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const ByteSpan Input(Data, Size);
  const Limits Limit = FuzzLimits(Size);
  std::string Error;

  // The raw bytes as an LZMA stream, too.
  if (const auto Content = DecompressLzma(Input, Limit.MaxStreamSize, Error))
    FUZZ_CHECK(Content->size() <= Limit.MaxStreamSize);

  const auto Map = MapImage(Input, Limit, Error);
  if (!Map) {
    FUZZ_CHECK(!Error.empty());
    return 0;
  }
  uint64_t Decompressed = 0;
  for (const LzmaStream& S : Map->Streams) {
    FUZZ_CHECK(S.Content.size() <= Limit.MaxStreamSize);
    Decompressed += S.Content.size();
  }
  FUZZ_CHECK(Decompressed <= Limit.MaxTotalSize);
  for (const VolumeInfo& V : Map->Volumes) {
    const auto Bytes = VolumeBytes(Input, *Map, V.Where);
    FUZZ_CHECK(Bytes.has_value());
    FUZZ_CHECK(Bytes->size() >= V.Parsed.Length);
    FUZZ_CHECK(V.Header.size() == V.Parsed.HeaderLength);
    FUZZ_CHECK(std::equal(V.Header.begin(), V.Header.end(), Bytes->begin()));
  }
  if (!FindDxeVolume(*Map, std::nullopt, Error) || Decompressed > MaxContentToRecompress) return 0;

  const Bytes File = firmware_file::FirmwareFile(
      InsertedName, EFI_FV_FILETYPE_DRIVER,
      {firmware_file::Section(EFI_SECTION_USER_INTERFACE, firmware_file::Ucs2("Fuzz"))});
  InsertFailure Failure;
  const auto Inserted = InsertFiles(Input, {File}, std::nullopt, Failure, Limit);
  if (!Inserted) {
    FUZZ_CHECK(!Failure.Reason.empty());
    return 0;
  }
  FUZZ_CHECK(Inserted->Files.size() == 1);
  const auto Again = MapImage(Inserted->Image, FuzzLimits(Inserted->Image.size()), Error);
  FUZZ_CHECK(Again.has_value());
  bool Found = false;
  for (const VolumeInfo& V : Again->Volumes)
    for (const firmware_file::ParsedFile& F : V.Parsed.Files)
      if (EfiGuidEqual(F.Name, InsertedName) && F.Offset == Inserted->Files[0].Offset && F.Size == File.size()) {
        const auto Bytes = VolumeBytes(Inserted->Image, *Again, V.Where);
        FUZZ_CHECK(Bytes.has_value());
        // The state byte is stored for the volume's erase polarity; everything else as given.
        for (size_t I = 0; I < File.size(); ++I)
          if (I != __builtin_offsetof(EFI_FFS_FILE_HEADER, State)) FUZZ_CHECK((*Bytes)[F.Offset + I] == File[I]);
        Found = true;
      }
  FUZZ_CHECK(Found);
  return 0;
}
