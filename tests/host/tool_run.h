// Runs a built tool the way a user would: its own process, stderr kept, stdout kept or discarded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct ToolRun {
  int Status = -1;  // the exit status; -1 when killed by a signal or not started
  std::string Stderr;
  std::string Stdout;  // when kept
};

// Runs Tool, a tool this build made, with Args in Dir (the current folder when empty); its stderr
// goes to StderrFile, its stdout to StdoutFile (discarded when empty). In a cross build it runs
// behind the build's emulator.
ToolRun RunTool(const std::string& Tool, const std::vector<std::string>& Args, const std::filesystem::path& Dir,
                const std::filesystem::path& StderrFile, const std::filesystem::path& StdoutFile = {});
// The same for a program of the machine the tests run on (the xz command, say): never emulated.
ToolRun RunHostProgram(const std::string& Program, const std::vector<std::string>& Args, const std::filesystem::path& Dir,
                       const std::filesystem::path& StderrFile, const std::filesystem::path& StdoutFile = {});
