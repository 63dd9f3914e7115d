// image_proof: proves that the machine code of the driver's five operations meets their
// contract for every input, and exits 1 with a counterexample where it does not.
//
//   image_proof --image F.efi --map F.map [--timeout-ms N] [--report]
// --report prints per operation the paths, instructions, queries and time to prove.
#include <iostream>
#include <optional>
#include <string>

#include "operation_proof.h"

using namespace image_proof;

namespace {

constexpr const char* UsageText =
    "usage: image_proof --image F.efi --map F.map [--timeout-ms N] [--report]\n"
    "       image_proof --help | --version\n";

int Usage() {
  std::cerr << UsageText;
  return 2;
}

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
  if (Argc == 2 && std::string(Argv[1]) == "--help") {
    std::cout << UsageText;
    return 0;
  }
  if (Argc == 2 && std::string(Argv[1]) == "--version") {
    std::cout << "image_proof " LR2_VERSION "\n";
    return 0;
  }
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    if (Arg == "--report") {
      WantReport = true;
      continue;
    }
    if (I + 1 >= Argc) return Usage();
    const std::string Value = Argv[++I];
    if (Arg == "--image") ImagePath = Value;
    else if (Arg == "--map") MapPath = Value;
    else if (Arg == "--timeout-ms") {
      const auto Ms = ParseMilliseconds(Value);
      if (!Ms) return Usage();
      Options.Limit.QueryTimeoutMs = *Ms;
    } else return Usage();
  }
  if (ImagePath.empty() || MapPath.empty()) return Usage();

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
