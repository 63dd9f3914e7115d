// The data EFI compression is measured on (efi_compression_figures) and judged on by the firmware
// (make_decompress_cases, for the decompress run): the DXE volume of the stock OVMF image,
// decompressed out of its flash image, as one stream; its files up to its free space as one
// stream; those files one by one (each file's sections, as a compression section of that file
// would hold them); and each set named on the command line, each of its files one stream.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "pi_format.h"

struct DataSet {
  std::string Name;
  std::vector<pi_image::Bytes> Items;
  bool SameBytesAsAbove = false;  // the files one by one: the bytes of the stream above
};

// The three sets of the DXE volume of the flash image at OvmfCode.
std::optional<std::vector<DataSet>> DxeVolumeDataSets(const std::string& OvmfCode, std::string& Error);

// The sets "--set NAME FILE..." from Arguments, appended to Sets; false, with what is wrong in
// Error, for anything else or a file that cannot be read or is empty.
bool AddNamedDataSets(const std::vector<std::string>& Arguments, std::vector<DataSet>& Sets, std::string& Error);
