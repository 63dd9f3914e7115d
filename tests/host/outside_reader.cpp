#include "outside_reader.h"

#include <sstream>

#include "tool_run.h"

bool OutsideReaderInstalled() {
#ifdef UEFIEXTRACT
  return true;
#else
  return false;
#endif
}

std::multiset<std::string> OutsideReaderMessages([[maybe_unused]] const std::filesystem::path& Image,
                                                 [[maybe_unused]] const std::filesystem::path& Dir) {
  std::multiset<std::string> Messages;
#ifdef UEFIEXTRACT
  const ToolRun R = RunHostProgram(UEFIEXTRACT, {Image.string(), "report"}, Dir, Dir / "outside-reader.stderr",
                                   Dir / "outside-reader.stdout");
  std::istringstream Lines(R.Stdout);
  for (std::string Line; std::getline(Lines, Line);)
    if (!Line.empty()) Messages.insert(Line);
  std::filesystem::remove(std::filesystem::path(Image.string() + ".report.txt"));
#endif
  return Messages;
}
