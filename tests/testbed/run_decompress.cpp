// The decompress run: the firmware's own decoder of EFI standard compression, the
// EFI_DECOMPRESS_PROTOCOL its DXE core installs, as the independent judge of our encoder. The
// boot disk holds a table of buffers that encoder compressed at build time, each beside its
// original; every one goes through GetInfo and Decompress and must come back byte for byte.
//
// The table (\decompress-cases, written by make_decompress_cases): a UINT32 count, then per
// buffer its original size and compressed size (UINT32 each), the original, the compressed
// stream.
#include "../../firmware/decompress_protocol.h"
#include "boot_disk.h"
#include "runs.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr const CHAR16 CasesFileName[] = u"\\decompress-cases";
constexpr UINT32 FixedChecks = 3;  // the protocol, the table read, the table read to its end
constexpr UINT32 PerBufferChecks = 3;
constexpr UINT32 MaxBuffers = 256;

const UINT8* Table = nullptr;
UINTN TableSize = 0;
UINT32 BufferCount = 0;

UINT32 Get32(const UINT8* At) {
  return At[0] | At[1] << 8 | At[2] << 16 | static_cast<UINT32>(At[3]) << 24;
}

// Read once: the plan counts the buffers before the run checks them.
void ReadTable() {
  static bool Read = false;
  if (Read) return;
  Read = true;
  Table = ReadOwnFile(CasesFileName, &TableSize);
  if (Table != nullptr && TableSize >= 4 && Get32(Table) <= MaxBuffers) BufferCount = Get32(Table);
}

UINT8* Pages(UINTN Size) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, (Size >> 12) + 1, &Memory) != EFI_SUCCESS)
    return nullptr;
  return reinterpret_cast<UINT8*>(static_cast<UINTN>(Memory));
}

// The index of the first byte that differs, or Size.
UINT64 FirstDifference(const UINT8* A, const UINT8* B, UINT64 Size) {
  UINT64 I = 0;
  while (I < Size && A[I] == B[I]) ++I;
  return I;
}

void CheckBuffer(EFI_DECOMPRESS_PROTOCOL* Decompress, UINT32 Index, const UINT8* Original, UINT32 OriginalSize,
                 UINT8* Compressed, UINT32 CompressedSize) {
  Say("  buffer ");
  SayDecimal(Index);
  Say(": ");
  SayDecimal(OriginalSize);
  Say(" bytes compressed to ");
  SayDecimal(CompressedSize);
  UINT32 DestinationSize = 0, ScratchSize = 0;
  const EFI_STATUS Info = Decompress->GetInfo(Decompress, Compressed, CompressedSize, &DestinationSize, &ScratchSize);
  Say(", GetInfo -> ");
  SayStatus(Info);
  Say(", DestinationSize=");
  SayDecimal(DestinationSize);
  UINT8* Destination = Pages(DestinationSize);
  UINT8* Scratch = Pages(ScratchSize);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Info == EFI_SUCCESS && Destination != nullptr && Scratch != nullptr)
    Status = Decompress->Decompress(Decompress, Compressed, CompressedSize, Destination, DestinationSize, Scratch,
                                    ScratchSize);
  Say(", Decompress -> ");
  SayStatus(Status);
  const UINT64 Differs = Status == EFI_SUCCESS && DestinationSize == OriginalSize
                             ? FirstDifference(Destination, Original, OriginalSize)
                             : 0;
  if (Status == EFI_SUCCESS && Differs < OriginalSize) {
    Say(", first differing byte at ");
    SayDecimal(Differs);
  }
  SayLine();
  CheckStatus(Info, EFI_SUCCESS, "GetInfo of a buffer of the table");
  Check(Info == EFI_SUCCESS && DestinationSize == OriginalSize, "GetInfo gives the original's size");
  Check(Status == EFI_SUCCESS && DestinationSize == OriginalSize && Differs == OriginalSize,
        "the firmware's decoder gives back the original");
}

}  // namespace

UINT32 DecompressRunPlan() {
  ReadTable();
  return FixedChecks + BufferCount * PerBufferChecks;
}

void RunDecompress() {
  Step("the firmware's EFI_DECOMPRESS_PROTOCOL, and the table of buffers on the boot disk");
  EFI_DECOMPRESS_PROTOCOL* Decompress = nullptr;
  if (!CheckStatus(Bs->LocateProtocol(&EFI_DECOMPRESS_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&Decompress)),
                   EFI_SUCCESS, "LocateProtocol of EFI_DECOMPRESS_PROTOCOL"))
    return;
  if (!Check(BufferCount > 0, "the table of compressed buffers read from the boot disk")) return;

  Step("each buffer, compressed by our encoder, through the firmware's decoder");
  UINT64 At = 4;
  for (UINT32 I = 0; I < BufferCount; ++I) {
    if (At + 8 > TableSize) break;
    const UINT32 OriginalSize = Get32(Table + At), CompressedSize = Get32(Table + At + 4);
    if (At + 8 + OriginalSize + CompressedSize > TableSize) break;
    const UINT8* Original = Table + At + 8;
    // The protocol takes a non-const source; the table's pages are ours.
    UINT8* Compressed = const_cast<UINT8*>(Original + OriginalSize);
    CheckBuffer(Decompress, I, Original, OriginalSize, Compressed, CompressedSize);
    At += 8 + UINT64{OriginalSize} + CompressedSize;
  }
  Check(At == TableSize, "the table read to its end");
}
