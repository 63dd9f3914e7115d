// Runs a built tool the way a user would: its own process, stdout discarded, stderr kept.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct ToolRun {
  int Status = -1;  // the exit status; -1 when killed by a signal or not started
  std::string Stderr;
};

// Runs Tool with Args in Dir (the current folder when empty); its stderr goes to StderrFile.
ToolRun RunTool(const std::string& Tool, const std::vector<std::string>& Args, const std::filesystem::path& Dir,
                const std::filesystem::path& StderrFile);
