// The EFI compression decoder on arbitrary bytes, read in both widths; and the encoder on the
// same bytes: what the encoder writes, the decoder reads back the same, and what the decoder
// accepts, compressed again, comes back as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "efi_compression.h"
#include "fuzz_check.h"

using namespace efi_compression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::span<const uint8_t> Input(Data, Size);
  // A few bits can claim gigabytes of matches; the decoder's cost is its output's, so the target
  // leaves out streams whose header asks for more than a flash image's worth.
  const uint32_t OrigSize = Size >= HeaderSize ? Data[4] | Data[5] << 8 | Data[6] << 16 | uint32_t{Data[7]} << 24 : 0;
  for (const Width Kind : {Width::Standard, Width::WideWindow}) {
    std::string Error;
    if (OrigSize <= (uint32_t{1} << 20)) {
      if (const auto Out = Decompress(Input, Kind, Error)) {
        FUZZ_CHECK(Out->size() == OrigSize);
        const auto Again = Decompress(Compress(*Out, Kind), Kind, Error);
        FUZZ_CHECK(Again && *Again == *Out);
      } else {
        FUZZ_CHECK(!Error.empty());
      }
    }
    const std::vector<uint8_t> Compressed = Compress(Input, Kind);
    const auto Back = Decompress(Compressed, Kind, Error);
    FUZZ_CHECK(Back && Back->size() == Size && std::equal(Back->begin(), Back->end(), Data));
  }
  return 0;
}
