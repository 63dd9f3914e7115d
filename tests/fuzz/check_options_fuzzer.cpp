// The check application's option parser on arbitrary load options: it reads only the bytes it is
// given, and what it accepts leaves both paths null-terminated inside their buffers and the
// seconds inside their ranges.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../check/check_options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // A copy of exactly Size bytes, so that a read past them is an out-of-bounds read.
  std::vector<CHAR16> Text((Size + 1) / 2);
  if (Size != 0) std::memcpy(Text.data(), Data, Size);
  CheckOptions Options;
  const char* Error = nullptr;
  if (!ParseCheckOptions(Size == 0 ? nullptr : Text.data(), Size, Options, Error)) {
    FUZZ_CHECK(Error != nullptr);
    return 0;
  }
  FUZZ_CHECK(Error == nullptr);
  if (Options.NotText) FUZZ_CHECK(!Options.ProtocolOnly && !Options.LockBeforeInit && Options.Rom[0] == 0);
  FUZZ_CHECK(Options.DeadlineSeconds >= 1 && Options.DeadlineSeconds <= CheckDeadlineMax);
  FUZZ_CHECK(Options.HoldSeconds <= CheckHoldMax);
  for (const CHAR16* Path : {Options.Rom, Options.Report}) {
    size_t Length = 0;
    while (Length < CheckPathCapacity && Path[Length] != 0) ++Length;
    FUZZ_CHECK(Length < CheckPathCapacity);
  }
  return 0;
}
