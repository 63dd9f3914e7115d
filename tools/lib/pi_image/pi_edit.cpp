#include "pi_edit.h"

#include <algorithm>

#include "flash_mapping.h"
#include "pe_image.h"
#include "pi_search.h"

namespace pi_image {
namespace {

using Clock = std::chrono::steady_clock;

bool Usable(const Node& F) { return F.IsLiveFile() && F.Problem.empty(); }

// The index of the one usable file named Name in V, or nullopt.
std::optional<size_t> FileNamed(const Node& V, const EFI_GUID& Name) {
  for (size_t I = 0; I < V.Children.size(); ++I)
    if (Usable(V.Children[I]) && EfiGuidEqual(V.Children[I].File().Name, Name)) return I;
  return std::nullopt;
}

std::optional<uint16_t> DxeCoreMachine(const Tree& T, const NodePath& Target) {
  const auto CoreIn = [](const Node& V) -> std::optional<uint16_t> {
    for (const Node& F : V.Children)
      if (Usable(F) && F.File().Type == EFI_FV_FILETYPE_DXE_CORE) return ExecutableMachine(F);
    return std::nullopt;
  };
  if (const auto Machine = CoreIn(T.At(Target))) return Machine;
  for (const NodePath& P : T.Volumes())
    if (const auto Machine = CoreIn(T.At(P))) return Machine;
  return std::nullopt;
}

struct Input {
  ByteSpan Bytes;  // exactly the file
  Node Parsed;
  uint32_t Alignment = 1;
};

// A driver waits for the protocols its dependency expression names. Where no image of the
// flash (but the files this edit replaces) nor another file of this edit holds a protocol's GUID,
// nothing there installs it, and the DXE dispatcher never starts the driver: done all the same,
// since the provider may come from an option ROM or another flash part, and said.
void WarnOfUnprovidedProtocols(const Tree& T, const std::vector<Input>& Inputs, size_t I,
                               std::vector<std::string>& Warnings) {
  const auto ThisEdit = [&](const EFI_GUID& Name) {
    return std::any_of(Inputs.begin(), Inputs.end(),
                       [&](const Input& In) { return EfiGuidEqual(In.Parsed.File().Name, Name); });
  };
  for (const EFI_GUID& Protocol : DependencyProtocols(Inputs[I].Parsed)) {
    const ByteSpan Needle(reinterpret_cast<const uint8_t*>(&Protocol), sizeof Protocol);
    bool Provided = false;
    for (const Occurrence& O : FindBytes(T, Needle, SearchIn::Images)) Provided |= !ThisEdit(T.At(O.File).File().Name);
    for (size_t J = 0; J < Inputs.size(); ++J)
      Provided |= J != I && FileHolds(Inputs[J].Parsed, Needle, SearchIn::Images);
    if (Provided) continue;
    const std::string Name = UiName(Inputs[I].Parsed);
    const auto Known = KnownProtocolName(Protocol);
    Warnings.push_back("firmware file " + GuidText(Inputs[I].Parsed.File().Name) + (Name.empty() ? "" : " (" + Name + ")") +
                       " waits for " +
                       (Known ? *Known + " (" + GuidText(Protocol) + ")" : "the protocol " + GuidText(Protocol)) +
                       ", and no image in the flash holds that GUID: the DXE dispatcher will not start it unless "
                       "something installs the protocol (give its provider in the same run, or see firmware_image "
                       "find)");
  }
}

class Editor {
 public:
  Editor(const Tree& T, const NodePath& Target, const Limits& Limit, EditResult& Result, EditFailure& Failure)
      : Target(T.At(Target)), Description(Describe(T, Target)), Limit(Limit), Result(Result), Failure(Failure),
        Working(this->Target.Bytes.begin(), this->Target.Bytes.end()) {
    Reread();
  }

  bool Insert(size_t I, const Input& In) {
    const VolumeFields& V = Now.Volume();
    const auto Place = PlaceFile(V.FreeOffset, In.Parsed.HeaderSize, In.Alignment);
    const uint64_t End = Place.FileOffset + In.Bytes.size();
    if (End > Now.Size)
      return Fail(I, "does not fit: " + Description + " has " + Hex(Now.Size - std::min(V.FreeOffset, Now.Size)) +
                         " bytes free, the file needs " + Hex(End - V.FreeOffset) + " with its alignment, " +
                         std::to_string(End - Now.Size) + " bytes short");
    if (Place.PadSize > MaxSize24 && !V.Ffs3)
      return Fail(I, "its alignment needs a pad file of " + Hex(Place.PadSize) + " bytes, too large for an FFS2 volume");
    if (Place.PadSize != 0) {
      const Bytes Pad = PadFile(Place.PadSize, V.ErasePolarity());
      std::copy(Pad.begin(), Pad.end(), Working.begin() + static_cast<long>(V.FreeOffset));
    }
    Write(Place.FileOffset, In.Bytes);
    Result.Files.push_back({In.Parsed.File().Name, Place.FileOffset, In.Bytes.size(), Place.PadSize, In.Alignment, false});
    return Reread() && Check(I, In, Place.FileOffset);
  }

  bool Replace(size_t I, const Input& In) {
    const auto Index = FileNamed(Now, In.Parsed.File().Name);
    if (!Index) return Fail(I, "no file of that name in " + Description);
    const Node& Old = Now.Children[*Index];
    if ((Old.Offset + In.Parsed.HeaderSize) % In.Alignment == 0) {
      Bytes Copy = Working;
      uint64_t Room = 0, Shortfall = 0;
      std::string Why;
      if (PlaceInRoom(Copy, Now, *Index, In.Bytes, Room, Shortfall, Why)) {
        const uint64_t At = Old.Offset;
        Working = std::move(Copy);
        Write(At, In.Bytes);
        Result.Files.push_back({In.Parsed.File().Name, At, In.Bytes.size(), 0, In.Alignment, true});
        return Reread() && Check(I, In, At);
      }
    }
    return Remove(I, *Index) && Insert(I, In);
  }

  // Looks the name up again after the removal: Remove clears one file, so a volume with two usable
  // files of that name is refused here.
  bool RemoveNamed(size_t I, const EFI_GUID& Name) {
    const auto Index = FileNamed(Now, Name);
    if (!Index) return Fail(I, "no file " + GuidText(Name) + " in " + Description);
    if (!Remove(I, *Index)) return false;
    if (FileNamed(Now, Name)) return Fail(I, "refused after reading the volume back: the file is still there");
    return true;
  }

  const Node& Volume() const { return Now; }
  const Bytes& Edited() const { return Working; }

 private:
  // The file's space becomes erased space when nothing but pad files follows it (and so do the
  // pad files right before it), else a pad file.
  bool Remove(size_t I, size_t Index) {
    const Node& F = Now.Children[Index];
    const uint64_t Ext = Now.Volume().ExtHeaderOffset;
    const auto IsPad = [&](const Node& N) {
      return N.File().Type == EFI_FV_FILETYPE_FFS_PAD && N.Problem.empty() && !(Ext >= N.Offset && Ext < N.Offset + N.Size);
    };
    const VolumeFields& V = Now.Volume();
    const bool Last = std::all_of(Now.Children.begin() + static_cast<long>(Index) + 1, Now.Children.end(), IsPad);
    const uint8_t Erased = ErasedValue(V.ErasePolarity());
    if (Last) {
      size_t First = Index;
      while (First > 0 && IsPad(Now.Children[First - 1])) --First;
      std::fill(Working.begin() + static_cast<long>(Now.Children[First].Offset), Working.end(), Erased);
    } else {
      const uint64_t Size = AlignUp(F.Offset + F.Size, FileAlignment) - F.Offset;
      if (Size > MaxSize24 && !V.Ffs3) return Fail(I, "its space is too large for a pad file of an FFS2 volume");
      const Bytes Pad = PadFile(Size, V.ErasePolarity());
      std::copy(Pad.begin(), Pad.end(), Working.begin() + static_cast<long>(F.Offset));
    }
    return Reread();
  }

  void Write(uint64_t At, ByteSpan File) {
    std::copy(File.begin(), File.end(), Working.begin() + static_cast<long>(At));
    Working[At + __builtin_offsetof(EFI_FFS_FILE_HEADER, State)] = StoredState(Now.Volume().ErasePolarity());
  }

  bool Reread() {
    Now = ReadVolume(Working, Limit);
    if (!Now.Problem.empty()) return Fail(std::nullopt, "refused after reading the volume back: " + Now.Problem);
    return true;
  }

  // The file read back where it was written, as given but for the state byte.
  bool Check(size_t I, const Input& In, uint64_t At) {
    const auto Found = std::find_if(Now.Children.begin(), Now.Children.end(), [&](const Node& F) { return F.Offset == At; });
    if (Found == Now.Children.end() || !Usable(*Found) || !EfiGuidEqual(Found->File().Name, In.Parsed.File().Name) ||
        Found->Size != In.Bytes.size())
      return Fail(I, "refused after reading the volume back: the file is not at " + Hex(At));
    for (size_t B = 0; B < In.Bytes.size(); ++B)
      if (B != __builtin_offsetof(EFI_FFS_FILE_HEADER, State) && Found->Bytes[B] != In.Bytes[B])
        return Fail(I, "refused after reading the volume back: the file differs at " + Hex(B));
    if ((At + In.Parsed.HeaderSize) % In.Alignment != 0)
      return Fail(I, "refused after reading the volume back: its data is not aligned");
    return true;
  }

  bool Fail(std::optional<size_t> I, std::string Why) {
    Failure = {I, std::move(Why)};
    return false;
  }

  const Node& Target;
  std::string Description;
  const Limits& Limit;
  EditResult& Result;
  EditFailure& Failure;
  Bytes Working;
  // Working as last parsed. Between a write and the next Reread it describes the older bytes.
  Node Now;
};

// The volumes of T but those inside the files of the volume at Target that the edit names: the
// files it inserted, replaced or removed may bring volumes of their own or take them away.
std::vector<NodePath> VolumesOutside(const Tree& T, const NodePath& Target, const std::vector<EFI_GUID>& Edited) {
  std::vector<NodePath> Kept;
  for (const NodePath& P : T.Volumes()) {
    if (P.size() > Target.size() + 1 && std::equal(Target.begin(), Target.end(), P.begin())) {
      const Node& F = T.At(NodePath(P.begin(), P.begin() + static_cast<long>(Target.size()) + 1));
      if (F.Kind == NodeKind::File && std::any_of(Edited.begin(), Edited.end(), [&](const EFI_GUID& Name) {
            return EfiGuidEqual(Name, F.File().Name);
          }))
        continue;
    }
    Kept.push_back(P);
  }
  return Kept;
}

// The image read back and held against the edited volume: every volume outside the edited files
// where it was, with its header; the edited one as the edit left it and fit to be written
// again; every volume that does not hold it byte for byte as before.
std::optional<std::string> CheckResult(const Tree& Before, const NodePath& Target, ByteSpan Edited,
                                       const std::vector<EFI_GUID>& EditedFiles, const EditResult& Result,
                                       const Limits& Limit) {
  std::string Error;
  const auto After = ReadImage(Result.Image, Limit, Error);
  if (!After) return "the result does not read back: " + Error;
  const std::vector<NodePath> Was = VolumesOutside(Before, Target, EditedFiles),
                              Is = VolumesOutside(*After, Target, EditedFiles);
  if (Was.size() != Is.size())
    return "the result holds " + std::to_string(Is.size()) + " volumes, the image " + std::to_string(Was.size());
  for (size_t I = 0; I < Was.size(); ++I) {
    const Node& Old = Before.At(Was[I]);
    if (Before.OffsetPath(Was[I]) != After->OffsetPath(Is[I])) return "the result has no " + Describe(Before, Was[I]);
    const Node& New = After->At(Is[I]);
    if (New.Bytes.size() < Old.HeaderSize ||
        !std::equal(Old.Bytes.begin(), Old.Bytes.begin() + Old.HeaderSize, New.Bytes.begin()))
      return "the result changes the header of " + Describe(Before, Was[I]);
    const bool Encloses = Was[I].size() <= Target.size() && std::equal(Was[I].begin(), Was[I].end(), Target.begin());
    if (!Encloses && !std::equal(Old.Bytes.begin(), Old.Bytes.end(), New.Bytes.begin(), New.Bytes.end()))
      return "the result changes " + Describe(Before, Was[I]);
  }
  // Of a flash descriptor's regions, only the one the volume is in may change.
  for (size_t I = 0; I < Before.Root.Children.size(); ++I) {
    const Node& Old = Before.Root.Children[I];
    if (Old.Kind != NodeKind::Region || I == Target.front()) continue;
    const ByteSpan New = ByteSpan(Result.Image).subspan(Old.Offset, Old.Size);
    if (!std::equal(Old.Bytes.begin(), Old.Bytes.end(), New.begin(), New.end()))
      return "the result changes " + Describe(Before, {I});
  }
  const Node& Now = After->At(Target);
  if (Now.Kind != NodeKind::Volume || !std::equal(Now.Bytes.begin(), Now.Bytes.end(), Edited.begin(), Edited.end()))
    return Describe(Before, Target) + " is not as edited";
  if (const std::string Problem = ProblemOnPath(*After, Target); !Problem.empty()) return Problem;
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> ExecutableMachine(const Node& N) {
  const auto Type = N.Kind == NodeKind::Section ? N.Section().Type : 0;
  if (Type == EFI_SECTION_PE32 || Type == EFI_SECTION_TE) {
    const ByteSpan Image = N.Bytes.subspan(N.HeaderSize);
    std::string Why;
    if (Type == EFI_SECTION_TE) {
      const auto Te = pe_image::ParseTeHeader(Image.data(), Image.size(), Why);
      return Te ? std::optional<uint16_t>(Te->Machine) : std::nullopt;
    }
    const auto Pe = pe_image::ParseImage(std::vector<uint8_t>(Image.begin(), Image.end()), Why);
    return Pe ? std::optional<uint16_t>(Pe->Machine) : std::nullopt;
  }
  for (const Node& C : N.Children)
    if (const auto Machine = ExecutableMachine(C)) return Machine;
  return std::nullopt;
}

bool HoldsDxePhaseFile(const Node& V) {
  return std::any_of(V.Children.begin(), V.Children.end(), [](const Node& F) {
    if (!Usable(F)) return false;
    switch (F.File().Type) {
      case EFI_FV_FILETYPE_DXE_CORE: case EFI_FV_FILETYPE_DRIVER: case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      case EFI_FV_FILETYPE_APPLICATION: case EFI_FV_FILETYPE_MM: case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      case EFI_FV_FILETYPE_MM_CORE: case EFI_FV_FILETYPE_MM_STANDALONE: case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
        return true;
      default:
        return false;
    }
  });
}

std::optional<Bytes> TargetVolumeBytes(ByteSpan Image, const std::string& Selector, std::string& Error) {
  const auto T = ReadImage(Image, {}, Error);
  if (!T) return std::nullopt;
  const auto Path = FindTargetVolume(*T, Selector, Error);
  if (!Path) return std::nullopt;
  const ByteSpan Volume = T->At(*Path).Bytes;
  return Bytes(Volume.begin(), Volume.end());
}

std::optional<NodePath> FindTargetVolume(const Tree& T, const std::string& Selector, std::string& Error) {
  const std::vector<NodePath> All = T.Volumes();
  const auto List = [&](const std::vector<NodePath>& Found) {
    std::string Text;
    for (const NodePath& P : Found) Text += (Text.empty() ? "" : "; ") + Describe(T, P) + " [" + T.OffsetPath(P) + "]";
    return Text;
  };
  // A flash image may hold dozens of volumes: a few of them, by what --volume takes, and where
  // to see every one.
  const auto Some = [&]() {
    constexpr size_t Shown = 3;
    std::string Text;
    for (size_t I = 0; I < All.size() && I < Shown; ++I) {
      Text += (I == 0 ? "" : ", ") + T.OffsetPath(All[I]);
      if (const auto& Name = T.At(All[I]).Volume().FvName) Text += " (" + GuidText(*Name) + ")";
    }
    if (All.size() <= Shown) return "the volumes: " + Text;
    return "the first " + std::to_string(Shown) + " of " + std::to_string(All.size()) + " volumes: " + Text +
           "; firmware_image list shows them all";
  };
  if (!Selector.empty()) {
    if (const auto Name = GuidFromText(Selector)) {
      std::vector<NodePath> Found;
      for (const NodePath& P : All)
        if (const auto& FvName = T.At(P).Volume().FvName; FvName && EfiGuidEqual(*FvName, *Name)) Found.push_back(P);
      if (Found.size() == 1) return Found.front();
      Error = Found.empty() ? "no volume is named " + Selector + " (" + Some() + ")"
                            : std::to_string(Found.size()) + " volumes are named " + Selector + ": " + List(Found) +
                                  "; choose one by its offset path";
      return std::nullopt;
    }
    const auto Path = T.FromOffsetPath(Selector);
    if (!Path || T.At(*Path).Kind != NodeKind::Volume) {
      Error = "no volume has the offset path " + Selector + " (" + Some() + ")";
      return std::nullopt;
    }
    return Path;
  }
  const auto Count = [&](const NodePath& P, uint8_t Type) {
    const Node& V = T.At(P);
    return std::count_if(V.Children.begin(), V.Children.end(), [&](const Node& F) { return Usable(F) && F.File().Type == Type; });
  };
  const auto Matching = [&](auto Keep) {
    std::vector<NodePath> Found;
    for (const NodePath& P : All)
      if (Keep(Count(P, EFI_FV_FILETYPE_DXE_CORE), Count(P, EFI_FV_FILETYPE_DRIVER))) Found.push_back(P);
    return Found;
  };
  const std::vector<NodePath> Tiers[] = {Matching([](auto Core, auto Drivers) { return Core > 0 && Drivers > 0; }),
                                         Matching([](auto, auto Drivers) { return Drivers > 0; }),
                                         Matching([](auto Core, auto) { return Core > 0; })};
  for (const auto& Found : Tiers) {
    if (Found.size() == 1) return Found.front();
    if (Found.size() > 1) {
      Error = std::to_string(Found.size()) + " volumes hold DXE drivers (" + List(Found) +
              "): name one by its GUID or offset path";
      return std::nullopt;
    }
  }
  Error = "no volume holds DXE drivers or the DXE core";
  // What the walk could not open may be where they are.
  const auto Unopened = [&](const auto& Self, const Node& N, NodePath& Path) -> void {
    if (!N.Problem.empty() && N.Kind != NodeKind::File) Error += "; not opened: " + Describe(T, Path) + ": " + N.Problem;
    for (size_t I = 0; I < N.Children.size(); ++I) {
      Path.push_back(I);
      Self(Self, N.Children[I], Path);
      Path.pop_back();
    }
  };
  NodePath Path;
  Unopened(Unopened, T.Root, Path);
  return std::nullopt;
}

std::optional<EditResult> EditImage(ByteSpan Image, const EditRequest& Request, EditFailure& Failure,
                                    const Limits& Limit) {
  const auto Refuse = [&](std::optional<size_t> I, std::string Why) -> std::optional<EditResult> {
    Failure = {I, std::move(Why)};
    return std::nullopt;
  };
  std::string Error;
  const auto T = ReadImage(Image, Limit, Error);
  if (!T) return Refuse(std::nullopt, Error);
  const auto Target = FindTargetVolume(*T, Request.Volume, Error);
  if (!Target) return Refuse(std::nullopt, Error);
  if (const std::string Problem = ProblemOnPath(*T, *Target); !Problem.empty()) return Refuse(std::nullopt, Problem);
  // What the CPU reads before the firmware runs (the FIT, what it points to, Boot Guard's IBB)
  // must stay as it is: an image where that cannot be told is not edited.
  const fit::Table Fit = fit::ReadTable(Image, BiosRegion(*T));
  if (const std::string Problem = Fit.EditProblem(); !Problem.empty()) return Refuse(std::nullopt, Problem);
  const Node& Volume = T->At(*Target);
  const std::string Description = Describe(*T, *Target);
  const VolumeFields& Fields = Volume.Volume();
  const uint64_t VolumeAlignment = pi_image::VolumeAlignment(Fields.Attributes);
  const auto CoreMachine = DxeCoreMachine(*T, *Target);

  std::vector<Input> Inputs;
  for (size_t I = 0; I < Request.Files.size(); ++I) {
    const ByteSpan Bytes = Request.Files[I];
    if (Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z')
      return Refuse(I, "is a PE image; package it with make_firmware_file first");
    if (std::string Why; ReadFirmwareVolume(Bytes, Why)) {
      Failure.InputIsVolume = true;
      Failure.Input = I;
      Failure.Reason = "a firmware volume, not a firmware file";
      return std::nullopt;
    }
    if (Bytes.size() < sizeof(EFI_FFS_FILE_HEADER)) return Refuse(I, "shorter than a firmware file header");
    // A loose file is stored as with erase polarity 0; one taken out of a volume may keep the
    // state as that volume stored it.
    const uint8_t State = Bytes[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)];
    if (State != StoredState(false) && State != StoredState(true))
      return Refuse(I, "state " + Hex(State) + " is not that of a valid file (0x7, or 0xF8 stored inverted)");
    const auto Parsed = ReadFirmwareFile(Bytes, State == StoredState(true), Error);
    if (!Parsed) return Refuse(I, Error);
    auto Node = ReadFile(Bytes.first(Parsed->Size), State == StoredState(true), Limit, Error);
    const std::string Which = "firmware file " + GuidText(Parsed->Name);
    if (Bytes.size() - Parsed->Size >= FileAlignment)
      return Refuse(I, Which + ": " + Hex(Bytes.size() - Parsed->Size) + " bytes follow its end");
    if (Parsed->Type == EFI_FV_FILETYPE_FFS_PAD) return Refuse(I, Which + ": a pad file");
    if (Parsed->HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Fields.Ffs3)
      return Refuse(I, Which + ": a large file, which the FFS2 volume " + Description + " cannot hold");
    const uint32_t Alignment = DataAlignment(Parsed->Attributes);
    if (Alignment > VolumeAlignment)
      return Refuse(I, Which + ": asks for " + std::to_string(Alignment) + "-byte data alignment, more than the " +
                           std::to_string(VolumeAlignment) + " bytes " + Description + " is aligned to");
    if (const auto Machine = ExecutableMachine(*Node); Machine && CoreMachine && *Machine != *CoreMachine)
      return Refuse(I, Which + ": its image is for " + pe_image::MachineName(*Machine) + ", the DXE core of " +
                           Description + " for " + pe_image::MachineName(*CoreMachine));
    if (Request.Kind == EditKind::Insert)
      for (const NodePath& P : T->Volumes())
        if (FileNamed(T->At(P), Parsed->Name))
          return Refuse(I, Which + ": a file of that name is already in " + Describe(*T, P));
    for (size_t J = 0; J < Inputs.size(); ++J)
      if (EfiGuidEqual(Inputs[J].Parsed.File().Name, Parsed->Name))
        return Refuse(I, Which + ": given twice (also as file " + std::to_string(J + 1) + ")");
    Inputs.push_back({Bytes.first(Parsed->Size), std::move(*Node), Alignment});
  }
  for (size_t I = 0; I < Request.Names.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (EfiGuidEqual(Request.Names[I], Request.Names[J]))
        return Refuse(I, GuidText(Request.Names[I]) + ": given twice (also as name " + std::to_string(J + 1) + ")");
  if (Inputs.empty() && Request.Names.empty()) return Refuse(std::nullopt, "nothing to do");

  EditResult Result;
  Result.Volume = Description;
  Result.VolumePath = T->OffsetPath(*Target);
  Result.VolumeName = Fields.FvName;
  Result.VolumeLength = Volume.Size;
  Result.ErasePolarity = Fields.ErasePolarity();
  Result.FreeBefore = Volume.Size - Fields.FreeOffset;
  Result.Decode = T->DecodeTime;
  if (Request.Kind != EditKind::Remove)
    for (size_t I = 0; I < Inputs.size(); ++I) WarnOfUnprovidedProtocols(*T, Inputs, I, Result.Warnings);
  // A volume chosen by hand may be one the DXE core never dispatches from (a microcode or a
  // PEI volume): done as asked, and said.
  if (!Request.Volume.empty() && Request.Kind == EditKind::Insert && !HoldsDxePhaseFile(Volume))
    Result.Warnings.push_back(Description + " holds no DXE-phase file (DXE core, driver, application): the DXE core "
                              "may not dispatch from it, and a driver put there may never run");
  Editor Edit(*T, *Target, Limit, Result, Failure);
  for (size_t I = 0; I < Inputs.size(); ++I)
    if (!(Request.Kind == EditKind::Replace ? Edit.Replace(I, Inputs[I]) : Edit.Insert(I, Inputs[I]))) return std::nullopt;
  if (Request.Kind == EditKind::Remove)
    for (size_t I = 0; I < Request.Names.size(); ++I)
      if (!Edit.RemoveNamed(I, Request.Names[I])) return std::nullopt;
  Result.FreeAfter = Edit.Volume().Size - Edit.Volume().Volume().FreeOffset;

  RebuildFailure Why;
  auto Rebuilt = Rebuild(*T, *Target, Edit.Edited(), Why);
  if (!Rebuilt) return Refuse(std::nullopt, Why.Reason);
  Result.Image = std::move(Rebuilt->Image);
  Result.Sections = std::move(Rebuilt->Sections);
  Result.Containers = std::move(Rebuilt->Containers);
  Result.ChangedFrom = Rebuilt->ChangedFrom;
  Result.ChangedTo = Rebuilt->ChangedTo;
  Result.Encode = Rebuilt->EncodeTime;

  const auto Start = Clock::now();
  std::vector<EFI_GUID> EditedFiles = Request.Names;
  for (const Input& In : Inputs) EditedFiles.push_back(In.Parsed.File().Name);
  const auto Problem = CheckResult(*T, *Target, Edit.Edited(), EditedFiles, Result, Limit);
  if (Problem) return Refuse(std::nullopt, "refused after reading the result back: " + *Problem);
  if (Fit.Found) {
    std::string Warning;
    if (const auto Why = fit::CheckEdit(Fit, Image, Result.Image, MappedRanges(*T), Description, Warning))
      return Refuse(std::nullopt, *Why);
    if (!Warning.empty()) Result.Warnings.push_back(Warning);
  }
  Result.Validation = Clock::now() - Start;
  return Result;
}

}  // namespace pi_image
