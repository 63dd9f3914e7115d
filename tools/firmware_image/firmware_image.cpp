// firmware_image: lists what a platform's flash image holds, and inserts, replaces, removes and
// extracts firmware files.
//
//   firmware_image list IMAGE [--json]
//   firmware_image find IMAGE GUID|HEX [--json]
//   firmware_image insert  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...
//   firmware_image replace --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...
//   firmware_image remove  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] GUID...
//   firmware_image extract --image IN.fd --out FILE [--volume FVNAME|OFFSETPATH] GUID [--pe]
//   firmware_image extract --image ROM --out FILE.efi OFFSETPATH
//
// Without --volume the edits go to the volume that holds the DXE drivers. The input is only
// read: an --out that names it is refused. The result is read back before it is written; a
// refused run leaves no output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "command_line.h"
#include "image_listing.h"
#include "output_file.h"
#include "pi_edit.h"
#include "pi_search.h"

using namespace pi_image;
using command_line::Arguments;
using command_line::Option;

namespace {

constexpr const char* Tool = "firmware_image";
constexpr uint64_t MaxInputSize = uint64_t{256} << 20;
const command_line::Tool Face = {
    Tool,
    "lists what a UEFI PI flash image holds, finds which files hold a GUID or bytes, and inserts, replaces, "
    "removes and extracts its firmware files.",
    "usage: firmware_image list IMAGE [--json]\n"
    "       firmware_image find IMAGE GUID|HEX [--json]\n"
    "       firmware_image insert  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...\n"
    "       firmware_image replace --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...\n"
    "       firmware_image remove  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] GUID...\n"
    "       firmware_image extract --image IN.fd --out FILE [--volume FVNAME|OFFSETPATH] GUID [--pe]\n"
    "       firmware_image extract --image ROM --out FILE.efi OFFSETPATH\n"
    "       firmware_image --help | --version\n"};

int Usage(const std::string& Why) { return command_line::Refuse(Face, Why); }

int Problem(const std::string& Path, const std::string& Why) {
  std::cerr << Tool << ": " << Path << ": " << Why << "\n";
  return 1;
}

std::optional<Bytes> ReadInput(const std::string& Path, std::string& Error) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    Error = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(Info.st_mode)) {
    Error = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<uint64_t>(Info.st_size) > MaxInputSize) {
    Error = "larger than " + Hex(MaxInputSize) + " bytes";
    return std::nullopt;
  }
  // In one read of the size stat gave: byte by byte, a flash image takes most of a debug build's
  // run. A file cut short meanwhile is read as it is now.
  std::ifstream In(Path, std::ios::binary);
  Bytes Data(static_cast<size_t>(Info.st_size));
  In.read(reinterpret_cast<char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (In.bad() || (In.fail() && !In.eof())) {
    Error = "cannot read it";
    return std::nullopt;
  }
  Data.resize(static_cast<size_t>(In.gcount()));
  return Data;
}

// Fractional seconds for the %.2f fields: 1500000000 ns becomes 1.5 and prints as 1.50.
double Seconds(std::chrono::nanoseconds Time) { return std::chrono::duration<double>(Time).count(); }

// Each command's options; every command takes its operands after them or among them.
constexpr Option ImageOption{"--image", "IN.fd"}, VolumeOption{"--volume", "FVNAME|OFFSETPATH"};
constexpr Option ListOptions[] = {{"--json"}};
constexpr Option EditOptions[] = {ImageOption, {"--out", "OUT.fd"}, VolumeOption};
constexpr Option ExtractOptions[] = {ImageOption, {"--out", "FILE"}, VolumeOption, {"--pe"}};

// A GUID as list prints them, or why the text is none.
std::optional<EFI_GUID> FileName(const std::string& Text, std::string& Why) {
  const auto Name = GuidFromText(Text);
  if (!Name)
    Why = Text + " is not a GUID: name the file by its GUID, 8-4-4-4-12 hexadecimal digits as firmware_image list "
                 "prints them (guid=...)";
  return Name;
}

int List(const Arguments& A) {
  if (A.Operands.empty()) return Usage("list needs the IMAGE to list");
  if (A.Operands.size() > 1)
    return Usage("list takes one IMAGE, not " + std::to_string(A.Operands.size()) + " (one run for each)");
  const std::string& Path = A.Operands.front();
  std::string Error;
  const auto Image = ReadInput(Path, Error);
  if (!Image) return Problem(Path, Error);
  const auto T = ReadImage(*Image, {}, Error);
  if (!T) return Problem(Path, Error);
  std::cout << (A.Has("--json") ? image_listing::Json(*T) : image_listing::Text(*T));
  return 0;
}


// The bytes find looks for: a GUID as EFI_GUID stores it, or hexadecimal bytes ("55AA").
std::optional<Bytes> Needle(const std::string& Text, std::string& Why) {
  if (const auto Guid = GuidFromText(Text)) {
    const auto* Start = reinterpret_cast<const uint8_t*>(&*Guid);
    return Bytes(Start, Start + sizeof *Guid);
  }
  const std::string Digits = Text.rfind("0x", 0) == 0 || Text.rfind("0X", 0) == 0 ? Text.substr(2) : Text;
  if (!Digits.empty() && Digits.size() % 2 == 0 && Digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    Bytes Out;
    for (size_t I = 0; I < Digits.size(); I += 2) Out.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
    return Out;
  }
  Why = Text + " is neither a GUID (8-4-4-4-12 hexadecimal digits) nor hexadecimal bytes (an even number of digits, "
               "such as 55AA)";
  return std::nullopt;
}

int Find(const Arguments& A) {
  if (A.Operands.size() != 2)
    return Usage("find takes the IMAGE and the GUID or bytes to look for (given " + std::to_string(A.Operands.size()) + ")");
  const std::string& Path = A.Operands[0];
  std::string Error;
  const auto Bytes = Needle(A.Operands[1], Error);
  if (!Bytes) return Usage(Error);
  const auto Image = ReadInput(Path, Error);
  if (!Image) return Problem(Path, Error);
  const auto T = ReadImage(*Image, {}, Error);
  if (!T) return Problem(Path, Error);
  const auto Guid = GuidFromText(A.Operands[1]);
  const std::string Name = Guid ? KnownProtocolName(*Guid).value_or("") : "";
  std::cout << image_listing::Found(*T, FindBytes(*T, *Bytes, SearchIn::AllData), Guid ? GuidText(*Guid) : A.Operands[1],
                                    Name, A.Has("--json"));
  return 0;
}

// What every command that reads --image and writes --out wants before any work: both given, and
// two different files.
std::optional<int> ImageAndOut(const std::string& Command, const Arguments& A, const char* OutWhat) {
  if (!A.Has("--image")) return Usage(Command + " needs --image IN.fd, the flash image to read");
  if (!A.Has("--out")) return Usage(Command + " needs --out " + OutWhat + " (the input image is only read)");
  const std::string In = A.Value("--image"), Out = A.Value("--out");
  if (output_file::SameExistingFile(In, Out) || In == Out)
    return Problem(Out, "is the input image; firmware_image only reads its input, give --out another file");
  std::string Error;
  if (!output_file::OutputFolderWritable(Out, Error)) return Problem(Out, Error);
  return std::nullopt;
}

// extract of an option ROM image, named by its offset path: its EFI image, decoded.
int ExtractRomImage(const Tree& T, const std::string& ImagePath, const std::string& OutPath, const std::string& Text) {
  const auto Path = T.FromOffsetPath(Text);
  if (!Path || T.At(*Path).Kind != NodeKind::RomImage)
    return Problem(ImagePath, "no option ROM image has the offset path " + Text + " (firmware_image list shows their paths)");
  const Node& Rom = T.At(*Path);
  if (!Rom.Problem.empty()) return Problem(ImagePath, Describe(T, *Path) + ": " + Rom.Problem);
  if (!Rom.RomImage().Efi) return Problem(ImagePath, Describe(T, *Path) + ": not an EFI image (code type " +
                                                       std::to_string(Rom.RomImage().CodeType) + ")");
  const ByteSpan Out = Rom.RomImage().Decoded;
  std::string FailedPath, Error;
  if (!output_file::WriteOutputFiles({{OutPath, Out}}, FailedPath, Error)) return Problem(FailedPath, Error);
  std::printf("%s: %s: the EFI image of %s (%s bytes%s)\n", Tool, OutPath.c_str(), Describe(T, *Path).c_str(),
              Hex(Out.size()).c_str(), Rom.RomImage().Codec ? ", decoded" : "");
  return 0;
}

int Extract(const Arguments& A) {
  if (A.Operands.empty()) return Usage("extract needs the GUID of the file to extract, or an option ROM image's offset path");
  if (A.Operands.size() > 1)
    return Usage("extract takes one GUID, not " + std::to_string(A.Operands.size()) + " (one run for each)");
  std::string Error;
  // An offset path (0x...) names an option ROM image; anything else must be a file's GUID.
  const bool RomImage = A.Operands.front().rfind("0x", 0) == 0;
  const auto Name = RomImage ? std::nullopt : FileName(A.Operands.front(), Error);
  if (!RomImage && !Name) return Usage(Error);
  if (const auto Refused = ImageAndOut("extract", A, "FILE")) return *Refused;
  const std::string ImagePath = A.Value("--image"), OutPath = A.Value("--out"), Text = A.Operands.front();
  const auto Image = ReadInput(ImagePath, Error);
  if (!Image) return Problem(ImagePath, Error);
  const auto T = ReadImage(*Image, {}, Error);
  if (!T) return Problem(ImagePath, Error);
  if (RomImage) return ExtractRomImage(*T, ImagePath, OutPath, Text);
  std::vector<NodePath> Volumes = T->Volumes();
  if (A.Has("--volume")) {
    const auto Chosen = FindTargetVolume(*T, A.Value("--volume"), Error);
    if (!Chosen) return Problem(ImagePath, Error);
    Volumes = {*Chosen};
  }
  std::vector<NodePath> Found;
  for (const NodePath& P : Volumes) {
    const Node& V = T->At(P);
    for (size_t I = 0; I < V.Children.size(); ++I)
      if (V.Children[I].IsLiveFile() && EfiGuidEqual(V.Children[I].File().Name, *Name)) {
        NodePath F = P;
        F.push_back(I);
        Found.push_back(F);
      }
  }
  if (Found.empty())
    return Problem(ImagePath, "no file " + Text + (A.Has("--volume") ? " in " + Describe(*T, Volumes.front()) : " in any volume"));
  if (Found.size() > 1) {
    std::string Where;
    for (const NodePath& P : Found) {
      NodePath Volume = P;
      Volume.pop_back();
      Where += (Where.empty() ? "" : "; ") + Describe(*T, Volume) + " [" + T->OffsetPath(Volume) + "]";
    }
    return Problem(ImagePath, std::to_string(Found.size()) + " files are named " + Text + ", in " + Where +
                                  ": choose the volume with --volume");
  }
  const Node& File = T->At(Found.front());
  if (!File.Problem.empty()) return Problem(ImagePath, Describe(*T, Found.front()) + ": " + File.Problem);
  ByteSpan Out = File.Bytes;
  const bool Pe = A.Has("--pe");
  if (Pe) {
    const Node* Executable = FirstSection(File, {EFI_SECTION_PE32, EFI_SECTION_TE});
    if (!Executable) return Problem(ImagePath, Describe(*T, Found.front()) + ": holds no PE32 or TE section");
    Out = Executable->Bytes.subspan(Executable->HeaderSize);
  }
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{OutPath, Out}}, FailedPath, Error)) return Problem(FailedPath, Error);
  std::printf("%s: %s: %s of %s (%s bytes)\n", Tool, OutPath.c_str(), Pe ? "the image" : "the file",
              Describe(*T, Found.front()).c_str(), Hex(Out.size()).c_str());
  return 0;
}

// "LZMA preset 6 (the default; presets 9 and 9 extreme are tried only when it does not fit)":
// which of its codec's settings a rewritten section was encoded with, and why.
std::string SettingUsed(const RewrittenSection& S) {
  if (S.Settings.size() <= 1 || S.Effort >= S.Settings.size()) return S.Codec;
  const auto Join = [&](size_t From, size_t To) {
    std::string Text;
    for (size_t I = From; I < To; ++I) Text += (I == From ? "" : I + 1 == To ? " and " : ", ") + S.Settings[I];
    return Text;
  };
  const std::string Used = S.Codec + " " + S.Settings[S.Effort];
  if (S.Effort == 0)
    return Used + " (the default; " + Join(1, S.Settings.size()) + " are tried only when it does not fit the room)";
  return Used + " (" + Join(0, S.Effort) + " did not fit the section's room)";
}

int Edit(const std::string& Command, const Arguments& A, EditKind Kind) {
  const std::vector<std::string>& Operands = A.Operands;
  if (Operands.empty())
    return Usage(Command + (Kind == EditKind::Remove ? " needs the GUID of at least one file to remove"
                                                     : " needs at least one firmware file (FILE.ffs)"));
  EditRequest Request;
  Request.Kind = Kind;
  Request.Volume = A.Value("--volume");
  std::string Error;
  if (Kind == EditKind::Remove)
    for (const std::string& Text : Operands) {
      const auto Name = FileName(Text, Error);
      if (!Name) return Usage(Error);
      Request.Names.push_back(*Name);
    }
  // Everything that can be told without the work, before it.
  for (size_t I = 0; I < Operands.size(); ++I)
    for (size_t J = 0; J < I; ++J) {
      if (Operands[I] == Operands[J]) return Usage(Operands[I] + " is given twice");
      if (Kind != EditKind::Remove && output_file::SameExistingFile(Operands[I], Operands[J]))
        return Usage(Operands[J] + " and " + Operands[I] + " are the same file");
    }
  if (const auto Refused = ImageAndOut(Command, A, "OUT.fd")) return *Refused;
  const std::string ImagePath = A.Value("--image"), OutPath = A.Value("--out");
  const auto Image = ReadInput(ImagePath, Error);
  if (!Image) return Problem(ImagePath, Error);
  if (Kind != EditKind::Remove)
    for (const std::string& Path : Operands) {
      auto File = ReadInput(Path, Error);
      if (!File) return Problem(Path, Error);
      Request.Files.push_back(std::move(*File));
    }

  const auto Start = std::chrono::steady_clock::now();
  EditFailure Failure;
  const auto Result = EditImage(*Image, Request, Failure);
  if (!Result) {
    if (!Failure.Input || Kind == EditKind::Remove)
      return Problem(ImagePath, Failure.Input ? Operands[*Failure.Input] + ": " + Failure.Reason : Failure.Reason);
    const std::string& Path = Operands[*Failure.Input];
    if (Failure.InputIsVolume) {
      // make_firmware_file writes NAME.ffs beside NAME.fv.
      const size_t Dot = Path.rfind('.'), Slash = Path.rfind('/');
      const std::string Stem = Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash) ? Path.substr(0, Dot) : Path;
      return Problem(Path, Failure.Reason + ": give " + Stem + ".ffs, the firmware file make_firmware_file writes beside it");
    }
    return Problem(Path, Failure.Reason);
  }
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{OutPath, Result->Image}}, FailedPath, Error)) return Problem(FailedPath, Error);
  const auto Total = std::chrono::steady_clock::now() - Start;
  for (const std::string& Warning : Result->Warnings) std::cerr << Tool << ": " << ImagePath << ": warning: " << Warning << "\n";

  const char* Done = Kind == EditKind::Insert ? "inserted" : Kind == EditKind::Replace ? "replaced" : "removed";
  std::printf("%s: %s: %zu file(s) %s in %s [%s], %s bytes, erase polarity %d\n", Tool, OutPath.c_str(),
              Operands.size(), Done, Result->Volume.c_str(), Result->VolumePath.c_str(), Hex(Result->VolumeLength).c_str(),
              Result->ErasePolarity ? 1 : 0);
  for (size_t I = 0; I < Result->Files.size(); ++I) {
    const PlacedFile& P = Result->Files[I];
    std::printf("  %s: file %s at %s, %s bytes", Operands[I].c_str(), GuidText(P.Name).c_str(), Hex(P.Offset).c_str(),
                Hex(P.Size).c_str());
    if (Kind == EditKind::Replace) std::printf(P.InPlace ? ", in the old file's place" : ", appended");
    if (P.Alignment > 1) std::printf(", data aligned to %u", P.Alignment);
    if (P.PadSize != 0) std::printf(" after a pad file of %s bytes", Hex(P.PadSize).c_str());
    std::printf("\n");
  }
  if (Kind == EditKind::Remove)
    for (const std::string& Name : Operands) std::printf("  file %s removed\n", Name.c_str());
  std::printf("  free space in the volume: %s -> %s bytes\n", Hex(Result->FreeBefore).c_str(),
              Hex(Result->FreeAfter).c_str());
  for (const RewrittenSection& S : Result->Sections) {
    std::printf("  %s: %s bytes decoded, encoded %s -> %s bytes with %s", S.Description.c_str(), Hex(S.Decoded).c_str(),
                Hex(S.OldEncoded).c_str(), Hex(S.NewEncoded).c_str(), SettingUsed(S).c_str());
    if (S.Filler != 0)
      std::printf(", the last %s of them filler that keeps its file's size (too little room was left for a pad file)",
                  Hex(S.Filler).c_str());
    std::printf("\n");
  }
  for (const RewrittenFile& F : Result->Containers)
    std::printf("  %s: %s -> %s bytes, of %s bytes of room\n", F.Description.c_str(), Hex(F.OldSize).c_str(),
                Hex(F.NewSize).c_str(), Hex(F.Room).c_str());
  std::printf("  time: decompression %.2f s, compression %.2f s, validation %.2f s, in all %.2f s\n",
              Seconds(Result->Decode), Seconds(Result->Encode), Seconds(Result->Validation),
              Seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(Total)));
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  const std::vector<std::string> Words = command_line::Words(Argc, Argv);
  if (const auto Answered = command_line::AnswerStandard(Face, Words)) return *Answered;
  const std::vector<std::string> Commands = {"list", "find", "insert", "replace", "remove", "extract", "help"};
  if (Words.empty()) return Usage("give a command: list, find, insert, replace, remove or extract");
  const std::string& Command = Words.front();
  if (Command == "help") return command_line::Help(Face);
  if (Command.rfind("-", 0) == 0)
    return Usage("the command comes first (list, find, insert, replace, remove or extract), then " + Command);
  std::span<const Option> Options;
  if (Command == "list" || Command == "find") Options = ListOptions;
  else if (Command == "extract") Options = ExtractOptions;
  else if (Command == "insert" || Command == "replace" || Command == "remove") Options = EditOptions;
  else
    return Usage("unknown command " + Command + command_line::DidYouMean(Command, Commands) +
                 "; the commands are list, find, insert, replace, remove and extract");
  std::string Why;
  const auto A = command_line::Parse(std::span<const std::string>(Words).subspan(1), Options, Why);
  if (!A) return Usage(Command + ": " + Why);
  if (Command == "list") return List(*A);
  if (Command == "find") return Find(*A);
  if (Command == "extract") return Extract(*A);
  return Edit(Command, *A, Command == "insert" ? EditKind::Insert : Command == "replace" ? EditKind::Replace : EditKind::Remove);
}
