// The FIT's reader on arbitrary bytes taken as a BIOS region that ends at 4 GiB: the table, every
// target and IBB segment inside the region; an image left as it was never refused unless the
// table cannot be read with certainty; a byte changed in the FIT, its address, a target or a
// segment always refused; the listing of whatever was read. The readers of the microcode, ACM and
// manifest headers on the bytes themselves too.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fit.h"
#include "fuzz_check.h"

namespace {

// Byte changes tried per input: each one walks every extent again.
constexpr size_t MaxFlips = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::span<const uint8_t> Input(Data, Size);
  std::string Error;
  if (const auto M = fit::ReadMicrocode(Input, Error)) FUZZ_CHECK(M->Size <= Size);
  if (const auto A = fit::ReadAcm(Input, Error)) FUZZ_CHECK(A->Size <= Size);
  if (const auto K = fit::ReadKeyManifest(Input, Error)) FUZZ_CHECK(K->Size <= Size);
  if (const auto P = fit::ReadBootPolicyManifest(Input, Error)) FUZZ_CHECK(P->Size <= Size && !P->Segments.empty());

  const fit::Region Bios{0, Size};
  const fit::Table T = fit::ReadTable(Input, Bios);
  if (!T.Found) return 0;
  const auto Inside = [&](const fit::Extent& E) { return E.Size <= Size && E.Offset <= Size - E.Size; };
  FUZZ_CHECK(Inside(T.Bytes) && Inside(T.PointerBytes) && T.Bytes.Size > 0);
  std::vector<fit::Extent> Held{T.PointerBytes, T.Bytes};
  for (const fit::Entry& E : T.Entries)
    if (E.Target) {
      FUZZ_CHECK(Inside(*E.Target));
      if (E.Target->Size > 0) Held.push_back(*E.Target);
    }
  for (const fit::Segment& S : T.Segments) {
    FUZZ_CHECK(Inside(S.Bytes) && S.Bytes.Size > 0);
    Held.push_back(S.Bytes);
  }
  const fit::ListedNode Listed = fit::Listing(T, {});
  FUZZ_CHECK(Listed.Children.size() + 1 == T.Entries.size() || T.Entries.empty());

  std::string Warning;
  const auto Same = fit::CheckEdit(T, Input, Input, {}, "the volume", Warning);
  FUZZ_CHECK(Same.has_value() == !T.EditProblem().empty());
  if (Same) return 0;
  FUZZ_CHECK(Warning.empty() == !T.PolicyEntry.has_value());
  std::vector<uint8_t> Changed(Input.begin(), Input.end());
  for (size_t I = 0; I < Held.size() && I < MaxFlips; ++I) {
    const uint64_t At = Held[I].Offset + Held[I].Size / 2;
    Changed[At] ^= 0xA5;
    FUZZ_CHECK(fit::CheckEdit(T, Input, Changed, {}, "the volume", Warning).has_value());
    Changed[At] ^= 0xA5;
  }
  return 0;
}
