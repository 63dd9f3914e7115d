// Edits of one volume of a flash image: firmware files inserted, replaced or removed. The volume
// is chosen by its FvName or offset path, or is the one that holds the DXE drivers; its new
// bytes go through the rebuilder, and the result is read back and held against the edited
// volume before it is handed out.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pi_reader.h"
#include "pi_rebuild.h"

namespace pi_image {

enum class EditKind : uint8_t { Insert, Replace, Remove };

struct EditRequest {
  EditKind Kind = EditKind::Insert;
  std::vector<Bytes> Files;     // to insert or replace: loose firmware files
  std::vector<EFI_GUID> Names;  // to remove
  std::string Volume;           // an FvName, an offset path, or empty for the DXE volume
};

struct EditFailure {
  std::optional<size_t> Input;  // the file or name the reason is about; none for the image
  std::string Reason;
  bool InputIsVolume = false;   // that file is a firmware volume where a firmware file belongs
};

struct PlacedFile {
  EFI_GUID Name{};
  uint64_t Offset = 0;  // in the volume
  uint64_t Size = 0;
  uint64_t PadSize = 0;  // of the pad file ahead of it, 0 for none
  uint32_t Alignment = 1;  // of its data
  bool InPlace = false;  // a replacement written where the old file was
};

struct EditResult {
  Bytes Image;
  std::string Volume;  // its description
  std::string VolumePath;
  std::optional<EFI_GUID> VolumeName;
  uint64_t VolumeLength = 0;
  bool ErasePolarity = false;
  uint64_t FreeBefore = 0;
  uint64_t FreeAfter = 0;
  std::vector<PlacedFile> Files;     // inserted or replaced, in the order given
  std::vector<RewrittenSection> Sections;  // innermost first
  std::vector<RewrittenFile> Containers;   // innermost first
  uint64_t ChangedFrom = 0, ChangedTo = 0;
  std::chrono::nanoseconds Decode{0};
  std::chrono::nanoseconds Encode{0};
  std::chrono::nanoseconds Validation{0};  // the read back, its decoding included
  std::vector<std::string> Warnings;       // what was done, and may not be what was meant
};

// The volume Selector names (an FvName or an offset path), or with an empty one the volume
// that takes DXE drivers: the one that holds the DXE core and DRIVER files, else the one that
// holds DRIVER files, else the one that holds the DXE core; each only if there is exactly one.
// A selector that names no volume gets an error that lists a few of them.
std::optional<NodePath> FindTargetVolume(const Tree& T, const std::string& Selector, std::string& Error);

// The bytes of the volume FindTargetVolume picks in Image, decoded out of whatever holds it.
std::optional<Bytes> TargetVolumeBytes(ByteSpan Image, const std::string& Selector, std::string& Error);

// Whether volume V holds a file of the DXE phase: the DXE core, a driver, an application, an
// MM driver or core, or a combined PEIM and driver.
bool HoldsDxePhaseFile(const Node& V);

// The machine of the first PE32 or TE image in N (the node itself or below it).
std::optional<uint16_t> ExecutableMachine(const Node& N);

std::optional<EditResult> EditImage(ByteSpan Image, const EditRequest& Request, EditFailure& Failure,
                                    const Limits& Limit = {});

}  // namespace pi_image
