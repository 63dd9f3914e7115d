#include "pi_search.h"

#include <algorithm>
#include <functional>

#include "../../../firmware/device_path_protocol.h"
#include "../../../firmware/loaded_image_protocol.h"
#include "../../../firmware/pci_io_protocol.h"
#include "../../../firmware/protocol_guids.h"
#include "../../../firmware/simple_file_system_protocol.h"

namespace pi_image {
namespace {

struct KnownGuid {
  const EFI_GUID& Guid;
  const char* Name;
};
const KnownGuid KnownProtocols[] = {
    {EFI_LEGACY_REGION2_PROTOCOL_GUID, "EFI_LEGACY_REGION2_PROTOCOL"},
    {EFI_LEGACY_REGION_PROTOCOL_GUID, "EFI_LEGACY_REGION_PROTOCOL"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
    {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {EFI_PCI_IO_PROTOCOL_GUID, "EFI_PCI_IO_PROTOCOL"},
    {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL"},
};

bool Searched(const Node& N, SearchIn Where) {
  if (Where == SearchIn::AllData) return true;
  return N.Kind == NodeKind::Section && (N.Section().Type == EFI_SECTION_PE32 || N.Section().Type == EFI_SECTION_TE);
}

// The data of a node whose bytes are searched: a leaf section's after its header, a raw file's
// after its header; nothing for what holds children.
std::optional<ByteSpan> Data(const Node& N) {
  if (!N.Children.empty()) return std::nullopt;
  if (N.Kind == NodeKind::Section || (N.Kind == NodeKind::File && !HoldsSections(N.File().Type)))
    return SectionData(N);
  return std::nullopt;
}

// Calls Hit(offset) for every place Needle stands in Haystack (megabytes of images: a searcher
// that skips ahead).
void Each(ByteSpan Haystack, ByteSpan Needle, const std::function<void(uint64_t)>& Hit) {
  if (Needle.empty()) return;
  const std::boyer_moore_horspool_searcher Searcher(Needle.begin(), Needle.end());
  for (auto At = Haystack.begin();;) {
    At = std::search(At, Haystack.end(), Searcher);
    if (At == Haystack.end()) return;
    Hit(static_cast<uint64_t>(At - Haystack.begin()));
    ++At;
  }
}

// Every occurrence below N (at Path); File is the path of the file that holds N, none outside
// files.
void Visit(const Node& N, NodePath& Path, std::optional<NodePath> File, ByteSpan Needle, SearchIn Where,
           std::vector<Occurrence>& Found) {
  if (N.Kind == NodeKind::File) File = Path;
  if (const auto Bytes = Data(N); Bytes && File && Searched(N, Where))
    Each(*Bytes, Needle, [&](uint64_t At) { Found.push_back({*File, Path, At}); });
  for (size_t I = 0; I < N.Children.size(); ++I) {
    Path.push_back(I);
    Visit(N.Children[I], Path, File, Needle, Where, Found);
    Path.pop_back();
  }
}

}  // namespace

const Node* FirstSection(const Node& N, std::initializer_list<uint8_t> Types) {
  for (const Node& C : N.Children) {
    if (C.Kind != NodeKind::Section) continue;
    if (std::find(Types.begin(), Types.end(), C.Section().Type) != Types.end()) return &C;
    if (!C.IsVolumeImage())
      if (const Node* Inner = FirstSection(C, Types)) return Inner;
  }
  return nullptr;
}

std::string Ucs2ToAscii(ByteSpan Ucs2) {
  std::string Out;
  for (size_t I = 0; I + 1 < Ucs2.size(); I += 2) {
    const uint16_t C = static_cast<uint16_t>(Ucs2[I] | Ucs2[I + 1] << 8);
    if (C == 0) break;
    Out += C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?';
  }
  return Out;
}

ByteSpan SectionData(const Node& Section) {
  return Section.Bytes.subspan(std::min<uint64_t>(Section.HeaderSize, Section.Bytes.size()));
}

std::string UiName(const Node& File) {
  const Node* S = FirstSection(File, {EFI_SECTION_USER_INTERFACE});
  return S ? Ucs2ToAscii(SectionData(*S)) : "";
}

std::optional<std::string> KnownProtocolName(const EFI_GUID& Guid) {
  for (const KnownGuid& K : KnownProtocols)
    if (EfiGuidEqual(K.Guid, Guid)) return K.Name;
  return std::nullopt;
}

std::vector<EFI_GUID> DependencyProtocols(const Node& File) {
  std::vector<EFI_GUID> Protocols;
  const Node* S = FirstSection(File, {EFI_SECTION_DXE_DEPEX});
  if (S == nullptr) return Protocols;
  std::string Error;
  const auto Instructions = ReadDependencyExpression(SectionData(*S), Error);
  if (!Instructions) return Protocols;
  for (const DepexInstruction& I : *Instructions)
    if (I.Opcode == EFI_DEP_PUSH && I.Guid) Protocols.push_back(*I.Guid);
  return Protocols;
}

std::vector<Occurrence> FindBytes(const Tree& T, ByteSpan Needle, SearchIn Where) {
  std::vector<Occurrence> Found;
  NodePath Path;
  Visit(T.Root, Path, std::nullopt, Needle, Where, Found);
  return Found;
}

bool FileHolds(const Node& File, ByteSpan Needle, SearchIn Where) {
  std::vector<Occurrence> Found;
  NodePath Path;
  Visit(File, Path, std::nullopt, Needle, Where, Found);
  return !Found.empty();
}

}  // namespace pi_image
