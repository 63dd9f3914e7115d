// make_firmware_file: packages a driver image for PI firmware. Writes, beside each other,
//   NAME.depex  the DXE dependency expression: with --depex legacy-region (the default)
//               PUSH EFI_LEGACY_REGION_PROTOCOL_GUID, END; with --depex true TRUE, END
//   NAME.ffs    a firmware file of type EFI_FV_FILETYPE_DRIVER named GUID: DXE_DEPEX, PE32, UI and
//               VERSION sections; with --compress efi, efi-wide or lzma these four inside one
//               EFI_SECTION_COMPRESSION (EFI standard compression) or GUID-defined section (the
//               wide-window variant, LZMA), for a volume with little room
//   NAME.fv     an FFS2 firmware volume holding that file
// and reads the volume back to make sure firmware would accept it. The three are written through
// temporary files beside them and renamed into place together, so a refused run leaves nothing.
//
//   make_firmware_file --image NAME.efi --out-dir DIR --name NAME --version TEXT
//                      [--file-guid GUID] [--depex legacy-region|true]
//                      [--compress none|efi|efi-wide|lzma]
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "../../firmware/protocol_guids.h"
#include "compressed_sections.h"
#include "output_file.h"
#include "pe_image.h"
#include "pi_format.h"

using namespace pi_image;

namespace {

constexpr uint16_t BuildNumber = 1;
// The subsystems of a DXE driver's image: boot-service and runtime drivers.
constexpr uint16_t SubsystemBootServiceDriver = 11, SubsystemRuntimeDriver = 12;

constexpr uint32_t VolumeBlockSize = 0x1000;

constexpr const char* Usage =
    "usage: make_firmware_file --image F.efi --out-dir DIR --name NAME --version TEXT\n"
    "                          [--file-guid GUID] [--depex legacy-region|true]\n"
    "                          [--compress none|efi|efi-wide|lzma]\n"
    "       make_firmware_file --help | --version\n";

}  // namespace

int main(int Argc, char** Argv) {
  // Given alone, --help and --version are about the tool; --version TEXT names the packaged one.
  if (Argc == 2 && std::string(Argv[1]) == "--help") {
    std::cout << Usage;
    return 0;
  }
  if (Argc == 2 && std::string(Argv[1]) == "--version") {
    std::cout << "make_firmware_file " LR2_VERSION "\n";
    return 0;
  }
  std::string ImagePath, OutDir, Name, Version, DepexKind = "legacy-region", Compression = "none";
  std::optional<EFI_GUID> FileGuid = GuidFromText(BRIDGE_FILE_GUID);  // the driver's, by default
  bool Bad = Argc % 2 == 0;
  for (int I = 1; I + 1 < Argc; I += 2) {
    const std::string Arg = Argv[I];
    if (Arg == "--image") ImagePath = Argv[I + 1];
    else if (Arg == "--out-dir") OutDir = Argv[I + 1];
    else if (Arg == "--name") Name = Argv[I + 1];
    else if (Arg == "--version") Version = Argv[I + 1];
    else if (Arg == "--file-guid") FileGuid = GuidFromText(Argv[I + 1]);
    else if (Arg == "--depex") DepexKind = Argv[I + 1];
    else if (Arg == "--compress") Compression = Argv[I + 1];
    else Bad = true;
  }
  if (Bad || ImagePath.empty() || OutDir.empty() || Name.empty() || Version.empty() || !FileGuid ||
      (DepexKind != "legacy-region" && DepexKind != "true") ||
      (Compression != "none" && Compression != "efi" && Compression != "efi-wide" && Compression != "lzma")) {
    std::cerr << Usage;
    return 2;
  }
  std::ifstream In(ImagePath, std::ios::binary);
  const Bytes Image{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (Image.empty()) {
    std::cerr << "make_firmware_file: " << ImagePath << ": cannot read it, or it is empty\n";
    return 1;
  }
  // Only a PE image goes into the PE32 section: a cut or foreign file would package cleanly and
  // only fail when firmware tries to load it.
  std::string Why;
  const auto Pe = pe_image::ParseImage(Image, Why);
  if (!Pe) {
    std::cerr << "make_firmware_file: " << ImagePath << ": " << Why << "\n";
    return 1;
  }
  // Firmware of either architecture loads only its own machine's drivers, and a driver's
  // subsystem decides the memory its image is loaded to.
  if (Pe->Machine != pe_image::MachineX64 && Pe->Machine != pe_image::MachineIa32) {
    std::cerr << "make_firmware_file: " << ImagePath << ": an image for " << pe_image::MachineName(Pe->Machine)
              << ", not x86-64 or IA32\n";
    return 1;
  }
  if (Pe->Subsystem != SubsystemBootServiceDriver && Pe->Subsystem != SubsystemRuntimeDriver) {
    std::cerr << "make_firmware_file: " << ImagePath << ": subsystem " << Pe->Subsystem
              << " is not that of a driver (11 boot-service, 12 runtime)\n";
    return 1;
  }

  const Bytes Depex = DepexKind == "true" ? Bytes{EFI_DEP_TRUE, EFI_DEP_END}
                                           : DependencyOnProtocol(EFI_LEGACY_REGION_PROTOCOL_GUID);
  std::vector<Bytes> Sections = {Section(EFI_SECTION_DXE_DEPEX, Depex), Section(EFI_SECTION_PE32, Image),
                                 Section(EFI_SECTION_USER_INTERFACE, Ucs2(Name)),
                                 Section(EFI_SECTION_VERSION, VersionPayload(BuildNumber, Version))};
  std::string Error;
  if (Compression != "none") {
    const auto Kind = Compression == "efi"        ? SectionCompression::Standard
                      : Compression == "efi-wide" ? SectionCompression::WideWindow
                                                  : SectionCompression::Lzma;
    auto Compressed = CompressedSections(Sections, Kind, Error);
    if (!Compressed) {
      std::cerr << "make_firmware_file: " << ImagePath << ": " << Error << "\n";
      return 1;
    }
    Sections = {std::move(*Compressed)};
  }
  const Bytes File = FirmwareFile(*FileGuid, EFI_FV_FILETYPE_DRIVER, Sections);
  const Bytes Volume = FirmwareVolume({File}, VolumeBlockSize);

  // Read back through the encapsulation, if there is one, as the DXE core will.
  const auto Parsed = ReadFirmwareVolume(Volume, Error);
  std::optional<std::vector<ParsedSection>> Inner;
  if (Parsed && Parsed->Files.size() == 1) {
    Inner = Parsed->Files[0].Sections;
    if (Compression != "none" && Inner->size() == 1) {
      const ParsedSection& Outer = Inner->front();
      const auto Stream = SectionsInside(ByteSpan(File).subspan(Outer.Offset, Outer.Size), Error);
      Inner = Stream ? ReadSections(*Stream, Error) : std::nullopt;
    }
  }
  if (!Inner || Inner->size() != 4 || (*Inner)[1].Payload != Image) {
    std::cerr << "make_firmware_file: " << OutDir << "/" << Name << ".fv: the volume does not read back: " << Error
              << "\n";
    return 1;
  }
  const std::string Base = OutDir + "/" + Name;
  // All three or none: a build that stops here must not find an old volume beside a new file.
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{Base + ".depex", Depex}, {Base + ".ffs", File}, {Base + ".fv", Volume}}, FailedPath, Error)) {
    std::cerr << "make_firmware_file: " << FailedPath << ": " << Error << "\n";
    return 1;
  }
  std::cout << "make_firmware_file: " << Name << ".ffs (" << File.size() << " bytes, file "
            << GuidText(*FileGuid) << ") in " << Name << ".fv (" << Volume.size() << " bytes)\n";
  return 0;
}
