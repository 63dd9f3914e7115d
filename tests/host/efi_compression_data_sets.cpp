#include "efi_compression_data_sets.h"

#include <fstream>
#include <iterator>

#include "pi_edit.h"

using pi_image::Bytes;

namespace {

Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<std::vector<DataSet>> DxeVolumeDataSets(const std::string& OvmfCode, std::string& Error) {
  const Bytes Image = ReadFile(OvmfCode);
  const auto Volume = pi_image::TargetVolumeBytes(Image, "", Error);
  if (!Volume) {
    Error = OvmfCode + ": no DXE volume: " + Error;
    return std::nullopt;
  }
  const auto Parsed = pi_image::ReadFirmwareVolume(*Volume, Error);
  if (!Parsed) {
    Error = OvmfCode + ": its DXE volume does not read: " + Error;
    return std::nullopt;
  }
  // The volume's free space (erased bytes) codes to almost nothing: its files alone are the
  // figures that count.
  std::vector<DataSet> Sets = {
      {"OVMF's DXE volume, as one stream", {*Volume}},
      {"its files up to its free space, as one stream",
       {Bytes(Volume->begin(), Volume->begin() + static_cast<ptrdiff_t>(Parsed->FreeOffset))}},
      {"its files one by one (their sections)", {}, true},
  };
  for (const pi_image::ParsedFile& File : Parsed->Files)
    Sets.back().Items.emplace_back(Volume->begin() + static_cast<ptrdiff_t>(File.Offset + File.HeaderSize),
                                   Volume->begin() + static_cast<ptrdiff_t>(File.Offset + File.Size));
  return Sets;
}

bool AddNamedDataSets(const std::vector<std::string>& Arguments, std::vector<DataSet>& Sets, std::string& Error) {
  for (size_t I = 0; I < Arguments.size();) {
    if (Arguments[I] != "--set" || I + 1 >= Arguments.size()) {
      Error = "expected --set NAME FILE..., found " + Arguments[I];
      return false;
    }
    DataSet Set{Arguments[I + 1], {}};
    for (I += 2; I < Arguments.size() && Arguments[I] != "--set"; ++I) {
      Set.Items.push_back(ReadFile(Arguments[I]));
      if (Set.Items.back().empty()) {
        Error = Arguments[I] + ": cannot read it, or it is empty";
        return false;
      }
    }
    if (Set.Items.empty()) {
      Error = "the set " + Set.Name + " has no files";
      return false;
    }
    Sets.push_back(std::move(Set));
  }
  return true;
}
