// The tree reader on arbitrary bytes: flash descriptor regions, volumes found by their headers
// (Framework ones too), files, sections, encoded sections of every codec decoded under a cap that grows with the input only (so that a few bytes cannot ask
// for gigabytes), every node inside its parent; and, on an image with a DXE volume and little
// to recompress, the edits and the rebuilder: a firmware file inserted, then removed, each result
// read again to the edited tree, and the removal giving back the volume as it was.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "flash_descriptor.h"
#include "fuzz_check.h"
#include "pi_edit.h"

using namespace pi_image;

namespace {

constexpr EFI_GUID InsertedName = {0x5A5A5A5A, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
// Recompressing is costly: only images whose decoded streams are this small get edited.
constexpr uint64_t MaxContentToRecompress = 256 << 10;

Limits FuzzLimits(size_t Size) {
  Limits Limit;
  // A real flash image decompresses to a few times its size; anything beyond 16 times it, or
  // beyond 1 MiB for a small input, is refused.
  Limit.MaxStreamSize = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{16} * Size);
  Limit.MaxTotalSize = 2 * Limit.MaxStreamSize;
  return Limit;
}

// Every child lies inside the bytes it is read from; returns what the node's codecs decoded.
uint64_t CheckNode(const Node& N) {
  uint64_t Decoded = N.IsEncoded() ? N.Section().Decoded.size() : 0;
  FUZZ_CHECK(N.Bytes.size() == N.Size);
  FUZZ_CHECK(N.HeaderSize <= N.Size || !N.Problem.empty() || N.Kind == NodeKind::Image);
  const ByteSpan Within = N.ChildBytes();
  for (const Node& C : N.Children) {
    FUZZ_CHECK(C.Offset <= Within.size() && C.Size <= Within.size() - C.Offset);
    FUZZ_CHECK(C.Bytes.data() == Within.data() + C.Offset);
    Decoded += CheckNode(C);
  }
  return Decoded;
}

// The volume at Path of the edited image reads as the edit left it.
const Node* VolumeAt(const Tree& T, const std::string& Path) {
  const auto Found = T.FromOffsetPath(Path);
  return Found ? &T.At(*Found) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const ByteSpan Input(Data, Size);
  const Limits Limit = FuzzLimits(Size);
  std::string Error;

  // The raw bytes as the stream of each codec, too (the first four as the fields a GUID-defined
  // section holds before its data, for the codecs that read some).
  for (const codecs::Codec& C : codecs::Table()) {
    const size_t Fields = std::min<size_t>(C.FieldsSize, Size);
    if (const auto Content = C.Decode(Input.first(Fields), Input.subspan(Fields), Limit.MaxStreamSize, Error))
      FUZZ_CHECK(Content->size() <= Limit.MaxStreamSize);
  }

  const auto T = ReadImage(Input, Limit, Error);
  if (!T) {
    FUZZ_CHECK(!Error.empty());
    return 0;
  }
  const uint64_t Decoded = CheckNode(T->Root);
  FUZZ_CHECK(Decoded <= Limit.MaxTotalSize);
  for (const NodePath& P : T->Volumes()) {
    const auto Again = T->FromOffsetPath(T->OffsetPath(P));
    FUZZ_CHECK(Again && *Again == P);
  }
  std::string Ignored;
  const auto Target = FindTargetVolume(*T, "", Ignored);
  if (!Target || Decoded > MaxContentToRecompress) return 0;

  EditRequest Insert;
  Insert.Files.push_back(FirmwareFile(InsertedName, EFI_FV_FILETYPE_DRIVER,
                                      {Section(EFI_SECTION_USER_INTERFACE, Ucs2("Fuzz"))}));
  EditFailure Failure;
  const auto Inserted = EditImage(Input, Insert, Failure, Limit);
  if (!Inserted) {
    FUZZ_CHECK(!Failure.Reason.empty());
    return 0;
  }
  FUZZ_CHECK(Inserted->Files.size() == 1 && Inserted->Image.size() == Size);
  // Of a flash descriptor's regions, only BIOS changes.
  for (const Node& R : T->Root.Children)
    if (R.Kind == NodeKind::Region && R.Region().Index != FlashRegionBios)
      FUZZ_CHECK(std::equal(R.Bytes.begin(), R.Bytes.end(), Inserted->Image.begin() + static_cast<long>(R.Offset)));
  const auto After = ReadImage(Inserted->Image, FuzzLimits(Size), Error);
  FUZZ_CHECK(After.has_value());
  const Node* Volume = VolumeAt(*After, Inserted->VolumePath);
  FUZZ_CHECK(Volume != nullptr);
  const auto File = std::find_if(Volume->Children.begin(), Volume->Children.end(),
                                 [&](const Node& F) { return F.Offset == Inserted->Files[0].Offset; });
  FUZZ_CHECK(File != Volume->Children.end() && File->IsLiveFile() && EfiGuidEqual(File->File().Name, InsertedName));
  for (size_t I = 0; I < Insert.Files[0].size(); ++I)
    if (I != __builtin_offsetof(EFI_FFS_FILE_HEADER, State)) FUZZ_CHECK(File->Bytes[I] == Insert.Files[0][I]);

  // Taken out again, the volume is as it was before, byte for byte.
  EditRequest Remove;
  Remove.Kind = EditKind::Remove;
  Remove.Names.push_back(InsertedName);
  Remove.Volume = Inserted->VolumePath;
  const auto Removed = EditImage(Inserted->Image, Remove, Failure, FuzzLimits(Size));
  if (!Removed) {
    FUZZ_CHECK(!Failure.Reason.empty());
    return 0;
  }
  const auto Back = ReadImage(Removed->Image, FuzzLimits(Size), Error);
  FUZZ_CHECK(Back.has_value());
  const Node* Restored = VolumeAt(*Back, Inserted->VolumePath);
  const Node& Original = T->At(*Target);
  FUZZ_CHECK(Restored != nullptr && Restored->Kind == NodeKind::Volume);
  // (Pad files that ended the volume before go with the file: its space becomes free space.)
  if (Original.Children.empty() || Original.Children.back().File().Type != EFI_FV_FILETYPE_FFS_PAD)
    FUZZ_CHECK(std::equal(Restored->Bytes.begin(), Restored->Bytes.end(), Original.Bytes.begin(), Original.Bytes.end()));
  return 0;
}
