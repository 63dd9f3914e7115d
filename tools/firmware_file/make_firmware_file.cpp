// make_firmware_file: packages a driver image for PI firmware. Writes, beside each other,
//   NAME.depex  the DXE dependency expression: with --depex legacy-region (the default)
//               PUSH EFI_LEGACY_REGION_PROTOCOL_GUID, END; with --depex true TRUE, END
//   NAME.ffs    a firmware file of type EFI_FV_FILETYPE_DRIVER named GUID: DXE_DEPEX, PE32, UI and
//               VERSION sections
//   NAME.fv     an FFS2 firmware volume holding that file
// and reads the volume back to make sure firmware would accept it. The three are written through
// temporary files beside them and renamed into place together, so a refused run leaves nothing.
//
//   make_firmware_file --image NAME.efi --out-dir DIR --name NAME --version TEXT
//                      [--file-guid GUID] [--depex legacy-region|true]
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "../../firmware/protocol_guids.h"
#include "output_file.h"
#include "pe_image.h"
#include "pi_format.h"

using namespace pi_image;

namespace {

constexpr uint16_t BuildNumber = 1;
// The subsystems of a DXE driver's image: boot-service and runtime drivers.
constexpr uint16_t SubsystemBootServiceDriver = 11, SubsystemRuntimeDriver = 12;

constexpr uint32_t VolumeBlockSize = 0x1000;

}  // namespace

int main(int Argc, char** Argv) {
  std::string ImagePath, OutDir, Name, Version, DepexKind = "legacy-region";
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
    else Bad = true;
  }
  if (Bad || ImagePath.empty() || OutDir.empty() || Name.empty() || Version.empty() || !FileGuid ||
      (DepexKind != "legacy-region" && DepexKind != "true")) {
    std::cerr << "usage: make_firmware_file --image F.efi --out-dir DIR --name NAME --version TEXT\n"
                 "                          [--file-guid GUID] [--depex legacy-region|true]\n";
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
  const Bytes File = FirmwareFile(*FileGuid, EFI_FV_FILETYPE_DRIVER,
                                  {Section(EFI_SECTION_DXE_DEPEX, Depex), Section(EFI_SECTION_PE32, Image),
                                   Section(EFI_SECTION_USER_INTERFACE, Ucs2(Name)),
                                   Section(EFI_SECTION_VERSION, VersionPayload(BuildNumber, Version))});
  const Bytes Volume = FirmwareVolume({File}, VolumeBlockSize);

  std::string Error;
  const auto Parsed = ReadFirmwareVolume(Volume, Error);
  if (!Parsed || Parsed->Files.size() != 1 || Parsed->Files[0].Sections.size() != 4 ||
      Parsed->Files[0].Sections[1].Payload != Image) {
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
