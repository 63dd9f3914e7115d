#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace command_line {
namespace {

const Option* Find(std::span<const Option> Options, const std::string& Name) {
  for (const Option& O : Options)
    if (Name == O.Name) return &O;
  return nullptr;
}

// Letters added, left out, changed, or two neighbours swapped, to make A of B.
size_t EditDistance(const std::string& A, const std::string& B) {
  std::vector<std::vector<size_t>> D(A.size() + 1, std::vector<size_t>(B.size() + 1));
  for (size_t I = 0; I <= A.size(); ++I) D[I][0] = I;
  for (size_t J = 0; J <= B.size(); ++J) D[0][J] = J;
  for (size_t I = 1; I <= A.size(); ++I)
    for (size_t J = 1; J <= B.size(); ++J) {
      D[I][J] = std::min({D[I - 1][J] + 1, D[I][J - 1] + 1, D[I - 1][J - 1] + (A[I - 1] != B[J - 1])});
      if (I > 1 && J > 1 && A[I - 1] == B[J - 2] && A[I - 2] == B[J - 1]) D[I][J] = std::min(D[I][J], D[I - 2][J - 2] + 1);
    }
  return D[A.size()][B.size()];
}

std::string Described(const Option& O) { return O.Value ? std::string(O.Name) + " " + O.Value : O.Name; }

}  // namespace

bool Arguments::Has(const std::string& Name) const {
  return std::any_of(Given.begin(), Given.end(), [&](const auto& G) { return G.first == Name; });
}

std::string Arguments::Value(const std::string& Name) const {
  for (const auto& [Option, Text] : Given)
    if (Option == Name) return Text;
  return "";
}

std::vector<std::string> Arguments::Values(const std::string& Name) const {
  std::vector<std::string> Found;
  for (const auto& [Option, Text] : Given)
    if (Option == Name) Found.push_back(Text);
  return Found;
}

std::optional<Arguments> Parse(std::span<const std::string> Args, std::span<const Option> Options, std::string& Why) {
  std::vector<std::string> Names;
  for (const Option& O : Options) Names.push_back(O.Name);
  const auto IsOption = [&](const std::string& Word) { return Find(Options, Word.substr(0, Word.find('='))) != nullptr; };
  Arguments A;
  bool OptionsEnded = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Word = Args[I];
    if (OptionsEnded || Word.size() < 2 || Word[0] != '-') {
      A.Operands.push_back(Word);
      continue;
    }
    if (Word == "--") {
      OptionsEnded = true;
      continue;
    }
    const size_t Equals = Word.rfind("--", 0) == 0 ? Word.find('=') : std::string::npos;
    const std::string Name = Word.substr(0, Equals);
    const Option* O = Find(Options, Name);
    if (O == nullptr) {
      Why = "unknown option " + Name;
      if (Names.empty()) {
        Why += " (it takes no options)";
      } else if (const auto Near = Nearest(Name, Names)) {
        Why += " (did you mean " + *Near + "?)";
      } else {
        std::string Known;
        for (const std::string& N : Names) Known += (Known.empty() ? "" : ", ") + N;
        Why += " (the options: " + Known + ")";
      }
      return std::nullopt;
    }
    if (!O->Repeats && A.Has(Name)) {
      Why = Name + " is given twice";
      return std::nullopt;
    }
    std::string Value;
    if (O->Value == nullptr) {
      if (Equals != std::string::npos) {
        Why = Name + " takes no value";
        return std::nullopt;
      }
    } else if (Equals != std::string::npos) {
      Value = Word.substr(Equals + 1);
    } else if (I + 1 < Args.size() && !IsOption(Args[I + 1])) {
      Value = Args[++I];
    }
    if (O->Value != nullptr && Value.empty()) {
      Why = Name + " needs a value: " + Described(*O);
      if (Equals == std::string::npos && I + 1 < Args.size()) Why += ", before " + Args[I + 1];
      return std::nullopt;
    }
    A.Given.emplace_back(Name, Value);
  }
  return A;
}

std::optional<std::string> Nearest(const std::string& Word, std::span<const std::string> Known) {
  const auto Starts = [&](const std::string& K) { return Word.size() >= 3 && K.rfind(Word, 0) == 0; };
  if (std::count_if(Known.begin(), Known.end(), Starts) == 1) return *std::find_if(Known.begin(), Known.end(), Starts);
  const size_t Limit = Word.size() <= 4 ? 1 : 2;
  std::optional<std::string> Best;
  size_t BestDistance = Limit + 1;
  for (const std::string& K : Known)
    if (const size_t D = EditDistance(Word, K); D < BestDistance) {
      Best = K;
      BestDistance = D;
    }
  return Best;
}

std::string DidYouMean(const std::string& Word, std::span<const std::string> Known) {
  const auto Near = Nearest(Word, Known);
  return Near ? " (did you mean " + *Near + "?)" : "";
}

int Refuse(const Tool& T, const std::string& Why) {
  std::cerr << T.Name << ": " << Why << "\n" << T.Usage;
  return 2;
}

int Help(const Tool& T) {
  std::cout << T.Name << ": " << T.Purpose << "\n\n"
            << T.Usage << "\nThe manual page " << T.Name << "(1) describes every option, message and exit status.\n";
  return 0;
}

std::optional<int> AnswerStandard(const Tool& T, std::span<const std::string> Args) {
  for (const std::string& Word : Args) {
    if (Word == "--") break;
    if (Word == "-h" || Word == "--help") return Help(T);
  }
  if (Args.size() == 1 && Args[0] == "--version") {
    std::cout << T.Name << " " << LR2_VERSION << "\n";
    return 0;
  }
  return std::nullopt;
}

std::vector<std::string> Words(int Argc, char** Argv) { return std::vector<std::string>(Argv + 1, Argv + Argc); }

std::optional<Arguments> OptionsOnly(const Tool& T, int Argc, char** Argv, std::span<const Option> Options, int& Exit) {
  const std::vector<std::string> Args = Words(Argc, Argv);
  if (const auto Answered = AnswerStandard(T, Args)) {
    Exit = *Answered;
    return std::nullopt;
  }
  std::string Why;
  auto A = Parse(Args, Options, Why);
  if (A && !A->Operands.empty()) Why = "unexpected " + A->Operands.front() + ": every input is an option's value";
  if (!A || !A->Operands.empty()) {
    Exit = Refuse(T, Why);
    return std::nullopt;
  }
  return A;
}

}  // namespace command_line
