// insert_firmware_files: puts firmware files into the DXE volume of a platform's flash image.
//
//   insert_firmware_files --image IN.fd --out OUT.fd [--volume GUID] FILE.ffs...
//
// The volume is the one that holds the DXE drivers (see FindDxeVolume), or the one whose
// extended header names it GUID. The result is read back before it is written; a refused run
// leaves no output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "firmware_image_format.h"
#include "output_files.h"

using namespace firmware_image;
using firmware_file::GuidText;
using firmware_file::Hex;

namespace {

constexpr const char* Tool = "insert_firmware_files";
// 256 MiB, applied to each input by itself and not to their sum.
constexpr uint64_t MaxInputSize = uint64_t{256} << 20;

// Exit status 2 marks a wrong command line, apart from the 1 that Problem returns for a failed
// run.
int Usage() {
  std::cerr << "usage: insert_firmware_files --image IN.fd --out OUT.fd [--volume GUID] FILE.ffs...\n";
  return 2;
}

int Problem(const std::string& Path, const std::string& Why) {
  std::cerr << Tool << ": " << Path << ": " << Why << "\n";
  return 1;
}

// The kind and size are checked before the file is opened, so a directory, a device or an
// oversized file is refused without being read.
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
  std::ifstream In(Path, std::ios::binary);
  Bytes Data{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  // A failed open sets the fail bit and leaves Data empty; without this test such a file would
  // pass as an empty one.
  if (!In.eof() && In.fail()) {
    Error = "cannot read it";
    return std::nullopt;
  }
  return Data;
}

double Seconds(std::chrono::nanoseconds Time) { return std::chrono::duration<double>(Time).count(); }

}  // namespace

// Runs in strict order: arguments, inputs, insertion, output, report. Each failure returns at
// once, and the output is written only after InsertFiles has succeeded.
int main(int Argc, char** Argv) {
  std::string ImagePath, OutPath;
  std::optional<EFI_GUID> VolumeName;
  std::vector<std::string> FilePaths;
  // Cleared by "--", after which each argument is a file path, even one that starts with a dash.
  bool Options = true;
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    if (Options && Arg == "--") {
      Options = false;
    } else if (Options && (Arg == "--image" || Arg == "--out" || Arg == "--volume")) {
      if (I + 1 >= Argc) return Usage();
      // The next argument is taken whatever it looks like, and a repeated option replaces the
      // earlier value.
      const std::string Value = Argv[++I];
      if (Arg == "--image") ImagePath = Value;
      else if (Arg == "--out") OutPath = Value;
      else if (!(VolumeName = firmware_file::GuidFromText(Value))) return Usage();
    } else if (Options && Arg.size() > 1 && Arg[0] == '-') {
      return Usage();
    } else {
      FilePaths.push_back(Arg);
    }
  }
  // An option given an empty value counts as missing here.
  if (ImagePath.empty() || OutPath.empty() || FilePaths.empty()) return Usage();

  std::string Error;
  const auto Image = ReadInput(ImagePath, Error);
  if (!Image) return Problem(ImagePath, Error);
  // Kept in the order of FilePaths, because Failure.File and the report below use one index for
  // both.
  std::vector<Bytes> Files;
  for (const std::string& Path : FilePaths) {
    auto File = ReadInput(Path, Error);
    if (!File) return Problem(Path, Error);
    Files.push_back(std::move(*File));
  }

  // Started after the inputs are read, so the total covers the insertion and the writing of the
  // output but not the reading.
  const auto Start = std::chrono::steady_clock::now();
  InsertFailure Failure;
  const auto Result = InsertFiles(*Image, Files, VolumeName, Failure);
  // With no file index the reason is about the image, so its path is named instead.
  if (!Result) return Problem(Failure.File ? FilePaths[*Failure.File] : ImagePath, Failure.Reason);
  // Written beside the target and renamed over it, so that the target is either the old file or
  // the whole new one.
  std::string FailedPath;
  if (!firmware_file::WriteOutputFiles({{OutPath, Result->Image}}, FailedPath, Error)) return Problem(FailedPath, Error);
  const auto Total = std::chrono::steady_clock::now() - Start;

  std::printf("%s: %s: %zu file(s) in %s, %s bytes, erase polarity %d\n", Tool, OutPath.c_str(),
              Result->Files.size(), Result->Volume.c_str(), Hex(Result->VolumeLength).c_str(),
              Result->ErasePolarity ? 1 : 0);
  // Result->Files is matched to the command line by position: entry 0 describes the first file
  // given.
  for (size_t I = 0; I < Result->Files.size(); ++I) {
    const PlacedFile& P = Result->Files[I];
    std::printf("  %s: file %s at %s, %s bytes", FilePaths[I].c_str(), GuidText(P.Name).c_str(), Hex(P.Offset).c_str(),
                Hex(P.Size).c_str());
    // Alignment 1 asks for nothing and is left out, as is a pad size of 0.
    if (P.Alignment > 1) std::printf(", data aligned to %u", P.Alignment);
    if (P.PadSize != 0) std::printf(" after a pad file of %s bytes", Hex(P.PadSize).c_str());
    std::printf("\n");
  }
  std::printf("  free space in the volume: %s -> %s bytes\n", Hex(Result->FreeBefore).c_str(),
              Hex(Result->FreeAfter).c_str());
  for (const RewrittenSection& S : Result->Sections)
    std::printf("  %s: %s bytes uncompressed, compressed %s -> %s bytes\n", S.Description.c_str(),
                Hex(S.Uncompressed).c_str(), Hex(S.OldCompressed).c_str(), Hex(S.NewCompressed).c_str());
  for (const RewrittenFile& F : Result->Containers)
    std::printf("  %s: %s -> %s bytes, of %s bytes of room\n", F.Description.c_str(), Hex(F.OldSize).c_str(),
                Hex(F.NewSize).c_str(), Hex(F.Room).c_str());
  // The three parts need not add up to the total, which also covers the rest of the insertion and
  // the writing. The clock's own unit may differ from nanoseconds, hence the cast.
  std::printf("  time: decompression %.2f s, compression %.2f s, validation %.2f s, in all %.2f s\n",
              Seconds(Result->Decompression), Seconds(Result->Compression), Seconds(Result->Validation),
              Seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(Total)));
  return 0;
}
