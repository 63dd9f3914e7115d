// image_proof: proves that the machine code of the driver's five operations meets their
// contract for every input, and exits 1 with a counterexample where it does not.
//
//   image_proof --image F.efi --map F.map [--timeout-ms N] [--report]
// --report prints per operation the paths, instructions, queries and time to prove.
#include <iostream>
#include <optional>
#include <string>

#include "command_line.h"
#include "operation_proof.h"

using namespace image_proof;

namespace {

const command_line::Tool Face = {
    "image_proof",
    "proves, for every input, that the machine code of the Legacy Region 2 driver's five operations in a "
    "linked image meets their contract, or shows a counterexample.",
    "usage: image_proof --image F.efi --map F.map [--timeout-ms N] [--report]\n"
    "       image_proof --help | --version\n"};

constexpr command_line::Option CommandOptions[] = {{"--image", "F.efi"}, {"--map", "F.map"}, {"--timeout-ms", "N"}, {"--report"}};

int Usage(const std::string& Why) { return command_line::Refuse(Face, Why); }

// A decimal number from 1 to 3600000; nullopt for anything else.
std::optional<unsigned> ParseMilliseconds(const std::string& Text) {
  if (Text.empty() || Text.size() > 7 || Text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long Value = std::stoul(Text);
  if (Value == 0 || Value > 3600000) return std::nullopt;
  return static_cast<unsigned>(Value);
}

}  // namespace

int main(int Argc, char** Argv) {
  std::string ImagePath, MapPath;
  ProofOptions Options;
  bool WantReport = false;
  int Exit = 0;
  const auto A = command_line::OptionsOnly(Face, Argc, Argv, CommandOptions, Exit);
  if (!A) return Exit;
  ImagePath = A->Value("--image");
  MapPath = A->Value("--map");
  WantReport = A->Has("--report");
  if (A->Has("--timeout-ms")) {
    const auto Ms = ParseMilliseconds(A->Value("--timeout-ms"));
    if (!Ms) return Usage("--timeout-ms " + A->Value("--timeout-ms") + ": not a number of milliseconds from 1 to 3600000");
    Options.Limit.QueryTimeoutMs = *Ms;
  }
  if (ImagePath.empty()) return Usage("needs --image F.efi, the driver image to prove");
  if (MapPath.empty()) return Usage("needs --map F.map, the image's linker map");

  const auto ImageBytes = pe_image::ReadWholeFile(ImagePath);
  const auto MapText = pe_image::ReadWholeFile(MapPath);
  if (!ImageBytes || !MapText) {
    std::cerr << "image_proof: " << (ImageBytes ? MapPath : ImagePath) << ": cannot be read\n";
    return 1;
  }
  std::string Error;
  const auto Img = pe_image::ParseImage(std::vector<uint8_t>(ImageBytes->begin(), ImageBytes->end()), Error);
  if (!Img) {
    std::cerr << "image_proof: " << ImagePath << ": " << Error << "\n";
    return 1;
  }
  const ImageResult Result = ProveImage(*Img, pe_image::ParseLinkerMap(*MapText), Options);
  if (!Result.Error.empty()) {
    std::cerr << "image_proof: " << ImagePath << ": " << Result.Error << "\n";
    return 1;
  }
  if (WantReport) std::cout << Report(Result, Options);
  for (const OperationResult& R : Result.Operations)
    if (R.Result != Verdict::Proven) std::cerr << "image_proof: " << ImagePath << ": " << R.Explanation;
  if (!Result.Proven()) return 1;
  std::cout << "image_proof: " << ImagePath << ": the five operations meet their contract\n";
  return 0;
}
