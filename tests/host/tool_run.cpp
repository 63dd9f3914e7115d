/*
 * Starts a child process with posix_spawn, sends its output streams to files, waits for it to end
 * and then reads those files back into a ToolRun. The two public functions share Run and differ in
 * one flag, which matters in a build that defines TOOL_EMULATOR.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace {

ToolRun Run(bool Emulated, const std::string& Tool, const std::vector<std::string>& Args,
            const std::filesystem::path& Dir, const std::filesystem::path& StderrFile,
            const std::filesystem::path& StdoutFile) {
  std::vector<std::string> Argv;
#ifdef TOOL_EMULATOR
  // A cross-built tool runs behind the emulator the build names (its words, space-separated).
  std::istringstream Words(TOOL_EMULATOR);
  if (Emulated)
    for (std::string Word; Words >> Word;) Argv.push_back(Word);
#else
  (void)Emulated;
#endif
  Argv.push_back(Tool);
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> Pointers;
  // These pointers aim into the strings of Argv, so Argv must not change between here and the
  // spawn.
  for (std::string& A : Argv) Pointers.push_back(A.data());
  Pointers.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The actions run in the child in the order added. Both files open before the change of folder,
  // so their relative paths count from the caller's folder, while a relative Argv[0] is looked up
  // from Dir.
  posix_spawn_file_actions_addopen(&Actions, 1, StdoutFile.empty() ? "/dev/null" : StdoutFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&Actions, 2, StderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&Actions, Dir.c_str());
  pid_t Pid = 0;
  const int Spawned = posix_spawn(&Pid, Argv[0].c_str(), &Actions, nullptr, Pointers.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ToolRun Result;
  if (Spawned != 0) {
    // posix_spawn returns the error number itself, and Status keeps its initial -1.
    Result.Stderr = "spawn failed: " + std::string(std::strerror(Spawned));
    return Result;
  }
  int WaitStatus = 0;
  waitpid(Pid, &WaitStatus, 0);
  Result.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : -1;
  const auto Text = [](const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  };
  // The child has been waited for, so what it wrote is complete here. A file that cannot be opened
  // reads as an empty string.
  Result.Stderr = Text(StderrFile);
  if (!StdoutFile.empty()) Result.Stdout = Text(StdoutFile);
  return Result;
}

}  // namespace

ToolRun RunTool(const std::string& Tool, const std::vector<std::string>& Args, const std::filesystem::path& Dir,
                const std::filesystem::path& StderrFile, const std::filesystem::path& StdoutFile) {
  return Run(true, Tool, Args, Dir, StderrFile, StdoutFile);
}

ToolRun RunHostProgram(const std::string& Program, const std::vector<std::string>& Args, const std::filesystem::path& Dir,
                       const std::filesystem::path& StderrFile, const std::filesystem::path& StdoutFile) {
  return Run(false, Program, Args, Dir, StderrFile, StdoutFile);
}
