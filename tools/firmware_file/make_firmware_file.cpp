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
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "../../firmware/protocol_guids.h"
#include "command_line.h"
#include "compressed_sections.h"
#include "output_file.h"
#include "pe_image.h"
#include "pi_reader.h"

using namespace pi_image;

namespace {

constexpr uint16_t BuildNumber = 1;
// The subsystems of a DXE driver's image: boot-service and runtime drivers.
constexpr uint16_t SubsystemBootServiceDriver = 11, SubsystemRuntimeDriver = 12;

constexpr uint32_t VolumeBlockSize = 0x1000;

const command_line::Tool Face = {
    "make_firmware_file",
    "packages a UEFI driver image for PI firmware: a firmware file (.ffs) to put into a flash image, its "
    "dependency expression (.depex) and a firmware volume (.fv) that holds it.",
    "usage: make_firmware_file --image F.efi --out-dir DIR --name NAME --version TEXT\n"
    "                          [--file-guid GUID] [--depex legacy-region|true]\n"
    "                          [--compress none|efi|efi-wide|lzma]\n"
    "       make_firmware_file --help | --version\n"};

constexpr command_line::Option Options[] = {
    {"--image", "F.efi"}, {"--out-dir", "DIR"}, {"--name", "NAME"}, {"--version", "TEXT"},
    {"--file-guid", "GUID"}, {"--depex", "legacy-region|true"}, {"--compress", "none|efi|efi-wide|lzma"}};

int Usage(const std::string& Why) { return command_line::Refuse(Face, Why); }

// Value is one of Known, or why not.
bool OneOf(const std::string& Option, const std::string& Value, const std::vector<std::string>& Known, std::string& Why) {
  if (std::find(Known.begin(), Known.end(), Value) != Known.end()) return true;
  std::string List;
  for (size_t I = 0; I < Known.size(); ++I) List += (I == 0 ? "" : I + 1 == Known.size() ? " or " : ", ") + Known[I];
  Why = Option + " " + Value + ": not " + List + command_line::DidYouMean(Value, Known);
  return false;
}

}  // namespace

int main(int Argc, char** Argv) {
  // Given alone, --version is about the tool; --version TEXT names the packaged driver's.
  int Exit = 0;
  const auto A = command_line::OptionsOnly(Face, Argc, Argv, Options, Exit);
  if (!A) return Exit;
  std::string Why;
  const std::string ImagePath = A->Value("--image"), OutDir = A->Value("--out-dir"), Name = A->Value("--name"),
                    Version = A->Value("--version");
  const std::string DepexKind = A->Has("--depex") ? A->Value("--depex") : "legacy-region";
  const std::string Compression = A->Has("--compress") ? A->Value("--compress") : "none";
  if (!OneOf("--depex", DepexKind, {"legacy-region", "true"}, Why) ||
      !OneOf("--compress", Compression, {"none", "efi", "efi-wide", "lzma"}, Why))
    return Usage(Why);
  // The driver's name by default.
  const std::string FileGuidText = A->Has("--file-guid") ? A->Value("--file-guid") : BRIDGE_FILE_GUID;
  const std::optional<EFI_GUID> FileGuid = GuidFromText(FileGuidText);
  if (!FileGuid) return Usage("--file-guid " + FileGuidText + ": not a GUID (8-4-4-4-12 hexadecimal digits)");
  // What is given is checked first, then what is missing.
  const struct {
    const char* Option;
    const char* What;
  } Required[] = {{"--image", "--image F.efi, the driver image to package"},
                  {"--out-dir", "--out-dir DIR, the folder for NAME.depex, NAME.ffs and NAME.fv"},
                  {"--name", "--name NAME, the driver's name (its user-interface section and the files' names)"},
                  {"--version", "--version TEXT, the version its VERSION section carries (1.0.0, say)"}};
  for (const auto& R : Required)
    if (!A->Has(R.Option)) return Usage(std::string("needs ") + R.What);
  std::ifstream In(ImagePath, std::ios::binary);
  const Bytes Image{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (Image.empty()) {
    std::cerr << "make_firmware_file: " << ImagePath << ": cannot read it, or it is empty\n";
    return 1;
  }
  // Only a PE image goes into the PE32 section: a cut or foreign file would package cleanly and
  // only fail when firmware tries to load it.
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
