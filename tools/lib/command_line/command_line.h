// The tools' command lines, read and refused the same way in every tool: options in any order,
// as --name VALUE or --name=VALUE, each once unless it may repeat, "--" ending them; -h, --help
// and --version given alone answered. Every refusal is one line that says what is wrong, then
// the usage, on stderr, with exit status 2.
//
// The model is the command line of the tools people already use, with their errors made
// plain: "firmware_image: list: unknown option --jsn (did you mean --json?)".
#pragma once
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace command_line {

// What a tool says about itself.
struct Tool {
  const char* Name;     // "firmware_image"
  const char* Purpose;  // one sentence: what it is for
  const char* Usage;    // the "usage: ..." lines, each ending in a newline
};

// An option of a command.
struct Option {
  const char* Name;             // "--volume"
  const char* Value = nullptr;  // what its value is, for messages ("FVNAME|OFFSETPATH"); null for a flag
  bool Repeats = false;
};

struct Arguments {
  std::vector<std::pair<std::string, std::string>> Given;  // option and value ("" for a flag), in order
  std::vector<std::string> Operands;

  bool Has(const std::string& Name) const;
  // The value of an option that does not repeat; empty when it was not given.
  std::string Value(const std::string& Name) const;
  std::vector<std::string> Values(const std::string& Name) const;
};

// Args (the words after the program's name, or after the command) against Options. nullopt, with
// Why saying what is wrong, for an option it does not know (with the nearest it knows), one
// given twice that does not repeat, one without its value (or with an empty one, or another
// option where its value belongs), a flag given a value.
std::optional<Arguments> Parse(std::span<const std::string> Args, std::span<const Option> Options, std::string& Why);

// The word of Known that Word is likely a slip of: the one word it is the start of (three letters
// or more), else one at most one letter added, left out, changed or two swapped away for words
// of up to four letters, two for longer ones; the nearest, the first on a tie.
std::optional<std::string> Nearest(const std::string& Word, std::span<const std::string> Known);
// " (did you mean X?)" for the nearest of Known, or nothing.
std::string DidYouMean(const std::string& Word, std::span<const std::string> Known);

// "NAME: WHY" and the usage on stderr; 2, the exit status for bad arguments.
int Refuse(const Tool& T, const std::string& Why);
// What the tool is for, its usage and its manual page on stdout; 0.
int Help(const Tool& T);
// -h or --help anywhere before "--", or --version as the only word: answered on stdout, with the
// status to exit with; nullopt for anything else.
std::optional<int> AnswerStandard(const Tool& T, std::span<const std::string> Args);

// The words after the program's name.
std::vector<std::string> Words(int Argc, char** Argv);

// The command line of a tool that takes options only: -h, --help and --version answered, the
// options parsed, an operand refused. nullopt, with Exit the status to end with, when answered
// or refused.
std::optional<Arguments> OptionsOnly(const Tool& T, int Argc, char** Argv, std::span<const Option> Options, int& Exit);

}  // namespace command_line
