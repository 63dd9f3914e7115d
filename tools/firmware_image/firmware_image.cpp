// firmware_image: lists what a platform's flash image holds, and inserts, replaces, removes and
// extracts firmware files.
//
//   firmware_image list IMAGE [--json]
//   firmware_image insert  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...
//   firmware_image replace --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...
//   firmware_image remove  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] GUID...
//   firmware_image extract --image IN.fd --out FILE GUID [--pe]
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
#include <iterator>

#include "image_listing.h"
#include "output_file.h"
#include "pi_edit.h"

using namespace pi_image;

namespace {

// Turns one command line into one run over a flash image held in memory. main passes the arguments
// to Parse and hands the resulting Arguments to List, Extract or Edit, which check that the
// options fit their command. These load files through ReadInput, leave the firmware format to
// ReadImage and EditImage, and write through output_file::WriteOutputFiles only once the result is
// complete. Failures come back as return values up to main: Usage gives exit code 2 for a wrong
// command line, Problem gives 1 for input or output that can't be used.
constexpr const char* Tool = "firmware_image";
// 256 << 20 is 268435456 bytes (256 MiB). The limit is inclusive and holds for the image and for
// each file operand, since both go through ReadInput.
constexpr uint64_t MaxInputSize = uint64_t{256} << 20;
constexpr const char* UsageText =
    "usage: firmware_image list IMAGE [--json]\n"
    "       firmware_image insert  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...\n"
    "       firmware_image replace --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] FILE.ffs...\n"
    "       firmware_image remove  --image IN.fd --out OUT.fd [--volume FVNAME|OFFSETPATH] GUID...\n"
    "       firmware_image extract --image IN.fd --out FILE GUID [--pe]\n"
    "       firmware_image --help | --version\n";

// Returns the exit code so that callers can write "return Usage();". The text goes to stderr here,
// while --help prints the same text to stdout and succeeds.
int Usage() {
  std::cerr << UsageText;
  return 2;
}

int Problem(const std::string& Path, const std::string& Why) {
  std::cerr << Tool << ": " << Path << ": " << Why << "\n";
  return 1;
}

// Loads a whole file, or returns nullopt with the reason in Error; the caller adds the path
// through Problem. An empty regular file is no failure here and gives an empty Bytes.
std::optional<Bytes> ReadInput(const std::string& Path, std::string& Error) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    Error = std::strerror(errno);
    return std::nullopt;
  }
  // Tested before the file is opened: opening a pipe could block, and the size of a device or
  // directory would say nothing about how much there is to read.
  if (!S_ISREG(Info.st_mode)) {
    Error = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<uint64_t>(Info.st_size) > MaxInputSize) {
    Error = "larger than " + Hex(MaxInputSize) + " bytes";
    return std::nullopt;
  }
  std::ifstream In(Path, std::ios::binary);
  Bytes Data{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  // The iterators read from the stream's buffer and leave its state flags alone, so the fail bit
  // seen here is the one a failed open sets, for instance when the file may not be read.
  if (!In.eof() && In.fail()) {
    Error = "cannot read it";
    return std::nullopt;
  }
  return Data;
}

// Fractional seconds for the %.2f fields: 1500000000 ns becomes 1.5 and prints as 1.50.
double Seconds(std::chrono::nanoseconds Time) { return std::chrono::duration<double>(Time).count(); }

// An empty string means that the option was not given; Parse keeps this true by refusing empty
// values. Rest keeps the operands in command-line order, which Edit needs because it matches
// results and failures to operands by index.
struct Arguments {
  std::string Command, ImagePath, OutPath, Volume;
  bool Json = false, Pe = false;
  std::vector<std::string> Rest;
};

// Options once each, in any order; the rest are the command's operands.
std::optional<Arguments> Parse(int Argc, char** Argv) {
  Arguments A;
  // Needs Argc of at least 2, which main has checked. The command name itself is judged in main,
  // after parsing.
  A.Command = Argv[1];
  bool Options = true, HaveVolume = false;
  for (int I = 2; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    if (Options && Arg == "--") {
      // After the first "--" everything is an operand, so a file whose name starts with '-' can be
      // given. A second "--" is then an operand too.
      Options = false;
    } else if (Options && (Arg == "--image" || Arg == "--out" || Arg == "--volume")) {
      std::string& Field = Arg == "--image" ? A.ImagePath : Arg == "--out" ? A.OutPath : A.Volume;
      // Refuses an option without a value and one given twice. A filled Field shows the
      // repetition, which works because empty values are refused below.
      if (I + 1 >= Argc || !Field.empty() || (Arg == "--volume" && HaveVolume)) return std::nullopt;
      Field = Argv[++I];
      if (Field.empty()) return std::nullopt;
      HaveVolume |= Arg == "--volume";
    } else if (Options && (Arg == "--json" || Arg == "--pe")) {
      bool& Flag = Arg == "--json" ? A.Json : A.Pe;
      if (Flag) return std::nullopt;
      Flag = true;
    } else if (Options && Arg.size() > 1 && Arg[0] == '-') {
      // An unknown option fails the whole parse instead of passing as a file name. A lone "-" is
      // too short for this test and becomes an operand.
      return std::nullopt;
    } else {
      A.Rest.push_back(Arg);
    }
  }
  return A;
}

// The image is the operand here, not the value of --image, so options that belong to the other
// commands are refused rather than ignored.
int List(const Arguments& A) {
  if (A.Rest.size() != 1 || !A.ImagePath.empty() || !A.OutPath.empty() || !A.Volume.empty() || A.Pe) return Usage();
  const std::string& Path = A.Rest.front();
  std::string Error;
  const auto Image = ReadInput(Path, Error);
  if (!Image) return Problem(Path, Error);
  const auto T = ReadImage(*Image, {}, Error);
  if (!T) return Problem(Path, Error);
  std::cout << (A.Json ? image_listing::Json(*T) : image_listing::Text(*T));
  return 0;
}

// A node's bytes for extract: the file as stored, or the image in its PE32 (or TE) section.
const Node* FindExecutable(const Node& N) {
  // Depth first, in stored order, and the first match wins. For a file holding a dependency
  // section and a compressed section with a PE32 inside, the search enters the compressed one and
  // returns that PE32. Volume images are not entered, because an executable in there belongs to
  // another file.
  for (const Node& C : N.Children) {
    if (C.Kind == NodeKind::Section && (C.Type == EFI_SECTION_PE32 || C.Type == EFI_SECTION_TE)) return &C;
    if (C.Kind == NodeKind::Section && !C.IsVolumeImage())
      if (const Node* Inner = FindExecutable(C)) return Inner;
  }
  return nullptr;
}

int Extract(const Arguments& A) {
  if (A.ImagePath.empty() || A.OutPath.empty() || A.Rest.size() != 1 || !A.Volume.empty() || A.Json) return Usage();
  const auto Name = GuidFromText(A.Rest.front());
  if (!Name) return Usage();
  std::string Error;
  // Checked before any reading, as is the output folder below, so a run that could not store its
  // result ends early.
  if (output_file::SameExistingFile(A.ImagePath, A.OutPath))
    return Problem(A.OutPath, "is the input image; firmware_image only reads its input, give --out another file");
  if (!output_file::OutputFolderWritable(A.OutPath, Error)) return Problem(A.OutPath, Error);
  const auto Image = ReadInput(A.ImagePath, Error);
  if (!Image) return Problem(A.ImagePath, Error);
  const auto T = ReadImage(*Image, {}, Error);
  if (!T) return Problem(A.ImagePath, Error);
  std::vector<NodePath> Found;
  for (const NodePath& P : T->Volumes()) {
    const Node& V = T->At(P);
    for (size_t I = 0; I < V.Children.size(); ++I)
      if (V.Children[I].Live() && EfiGuidEqual(V.Children[I].Name, *Name)) {
        // A file's path is its volume's path plus its child index: child 3 of the volume at {0} is
        // {0, 3}.
        NodePath F = P;
        F.push_back(I);
        Found.push_back(F);
      }
  }
  // The name must pick out exactly one live file over the volumes searched. With several, the
  // message lists their offset paths instead of choosing one.
  if (Found.size() != 1) {
    std::string Where;
    for (const NodePath& P : Found) Where += (Where.empty() ? "" : "; ") + T->OffsetPath(P);
    return Problem(A.ImagePath, Found.empty() ? "no file " + A.Rest.front() + " in any volume"
                                              : std::to_string(Found.size()) + " files are named " + A.Rest.front() +
                                                    " (" + Where + ")");
  }
  const Node& File = T->At(Found.front());
  if (!File.Problem.empty()) return Problem(A.ImagePath, Describe(*T, Found.front()) + ": " + File.Problem);
  // A view, not a copy, so T and Image have to stay alive until the output is written. Without
  // --pe it covers the whole file, header included.
  ByteSpan Out = File.Bytes;
  if (A.Pe) {
    const Node* Executable = FindExecutable(File);
    if (!Executable) return Problem(A.ImagePath, Describe(*T, Found.front()) + ": holds no PE32 or TE section");
    // Drops the section header so that the output starts with the image itself: with a HeaderSize
    // of 4, a section of 0x1004 bytes yields 0x1000.
    Out = Executable->Bytes.subspan(Executable->HeaderSize);
  }
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{A.OutPath, Out}}, FailedPath, Error)) return Problem(FailedPath, Error);
  std::printf("%s: %s: %s of %s (%s bytes)\n", Tool, A.OutPath.c_str(), A.Pe ? "the image" : "the file",
              Describe(*T, Found.front()).c_str(), Hex(Out.size()).c_str());
  return 0;
}

int Edit(const Arguments& A, EditKind Kind) {
  if (A.ImagePath.empty() || A.OutPath.empty() || A.Rest.empty() || A.Json || A.Pe) return Usage();
  EditRequest Request;
  Request.Kind = Kind;
  // Passed on as given; an empty string asks for the default volume.
  Request.Volume = A.Volume;
  if (Kind == EditKind::Remove)
    for (const std::string& Text : A.Rest) {
      const auto Name = GuidFromText(Text);
      if (!Name) return Usage();
      Request.Names.push_back(*Name);
    }
  // Everything that can be told without the work, before it.
  for (size_t I = 0; I < A.Rest.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (A.Rest[I] == A.Rest[J] || (Kind != EditKind::Remove && output_file::SameExistingFile(A.Rest[I], A.Rest[J])))
        return Usage();
  // The text comparison also refuses two equal paths when no such file exists.
  if (output_file::SameExistingFile(A.ImagePath, A.OutPath) || A.ImagePath == A.OutPath)
    return Problem(A.OutPath, "is the input image; firmware_image only reads its input, give --out another file");
  std::string Error;
  if (!output_file::OutputFolderWritable(A.OutPath, Error)) return Problem(A.OutPath, Error);
  const auto Image = ReadInput(A.ImagePath, Error);
  if (!Image) return Problem(A.ImagePath, Error);
  if (Kind != EditKind::Remove)
    for (const std::string& Path : A.Rest) {
      auto File = ReadInput(Path, Error);
      if (!File) return Problem(Path, Error);
      // Files stays parallel to A.Rest, so an index reported by EditImage also names the operand.
      Request.Files.push_back(std::move(*File));
    }

  // Started after the inputs are read, so the total covers the edit and the writing of the output.
  const auto Start = std::chrono::steady_clock::now();
  EditFailure Failure;
  const auto Result = EditImage(*Image, Request, Failure);
  // Failure.Input, when set, is the index of the operand at fault. For insert and replace that
  // operand is a path and becomes the subject of the message. For remove it is a GUID, so the
  // image stays the subject and the GUID precedes the reason: "IN.fd: GUID: reason". When unset,
  // the image alone is named.
  if (!Result) return Problem(Failure.Input && Kind != EditKind::Remove ? A.Rest[*Failure.Input] : A.ImagePath,
                              Failure.Input && Kind == EditKind::Remove ? A.Rest[*Failure.Input] + ": " + Failure.Reason
                                                                        : Failure.Reason);
  std::string FailedPath;
  if (!output_file::WriteOutputFiles({{A.OutPath, Result->Image}}, FailedPath, Error)) return Problem(FailedPath, Error);
  const auto Total = std::chrono::steady_clock::now() - Start;

  const char* Done = Kind == EditKind::Insert ? "inserted" : Kind == EditKind::Replace ? "replaced" : "removed";
  std::printf("%s: %s: %zu file(s) %s in %s [%s], %s bytes, erase polarity %d\n", Tool, A.OutPath.c_str(),
              A.Rest.size(), Done, Result->Volume.c_str(), Result->VolumePath.c_str(), Hex(Result->VolumeLength).c_str(),
              Result->ErasePolarity ? 1 : 0);
  for (size_t I = 0; I < Result->Files.size(); ++I) {
    const PlacedFile& P = Result->Files[I];
    // Begins a line that the conditions below extend; the newline comes last. A.Rest[I] relies on
    // Result->Files being in operand order.
    std::printf("  %s: file %s at %s, %s bytes", A.Rest[I].c_str(), GuidText(P.Name).c_str(), Hex(P.Offset).c_str(),
                Hex(P.Size).c_str());
    if (Kind == EditKind::Replace) std::printf(P.InPlace ? ", in the old file's place" : ", appended");
    if (P.Alignment > 1) std::printf(", data aligned to %u", P.Alignment);
    if (P.PadSize != 0) std::printf(" after a pad file of %s bytes", Hex(P.PadSize).c_str());
    std::printf("\n");
  }
  if (Kind == EditKind::Remove)
    for (const std::string& Name : A.Rest) std::printf("  file %s removed\n", Name.c_str());
  std::printf("  free space in the volume: %s -> %s bytes\n", Hex(Result->FreeBefore).c_str(),
              Hex(Result->FreeAfter).c_str());
  for (const RewrittenSection& S : Result->Sections)
    std::printf("  %s: %s bytes decoded, encoded %s -> %s bytes (effort %u)\n", S.Description.c_str(),
                Hex(S.Decoded).c_str(), Hex(S.OldEncoded).c_str(), Hex(S.NewEncoded).c_str(), S.Effort);
  for (const RewrittenFile& F : Result->Containers)
    std::printf("  %s: %s -> %s bytes, of %s bytes of room\n", F.Description.c_str(), Hex(F.OldSize).c_str(),
                Hex(F.NewSize).c_str(), Hex(F.Room).c_str());
  // The three parts need not add up to the total, which also includes the remaining work of
  // EditImage and the writing.
  std::printf("  time: decompression %.2f s, compression %.2f s, validation %.2f s, in all %.2f s\n",
              Seconds(Result->Decode), Seconds(Result->Encode), Seconds(Result->Validation),
              Seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(Total)));
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 2) return Usage();
  const std::string Command = Argv[1];
  if (Command == "--help" && Argc == 2) {
    std::cout << UsageText;
    return 0;
  }
  if (Command == "--version" && Argc == 2) {
    std::cout << Tool << " " << LR2_VERSION << "\n";
    return 0;
  }
  const auto A = Parse(Argc, Argv);
  if (!A) return Usage();
  if (Command == "list") return List(*A);
  if (Command == "extract") return Extract(*A);
  if (Command == "insert") return Edit(*A, EditKind::Insert);
  if (Command == "replace") return Edit(*A, EditKind::Replace);
  if (Command == "remove") return Edit(*A, EditKind::Remove);
  // Reached by an unknown command whose options parsed, and also by --help or --version followed
  // by an operand, since both are answered only when given alone.
  return Usage();
}
