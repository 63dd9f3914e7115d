// Writing a tool's outputs so that a refused or failed run leaves nothing behind.
#pragma once
#include <span>
#include <string>
#include <vector>

namespace output_file {

struct OutputFile {
  std::string Path;
  std::span<const uint8_t> Data;
};

// Writes each file to a temporary file in its own folder, flushed to disk, and only once all are
// written renames them into place, so that each target is either what it was or the whole new
// file. On a failure the temporary files are removed, FailedPath names the file and Error says
// why; a rename that fails leaves the files renamed before it in place.
bool WriteOutputFiles(const std::vector<OutputFile>& Files, std::string& FailedPath, std::string& Error);

// Whether a file could be written at Path: its folder exists, is a folder and is writable.
// Checked before any work, so that a run is not refused for its output only at the end.
bool OutputFolderWritable(const std::string& Path, std::string& Error);

// Whether both paths name the same existing file (device and inode).
bool SameExistingFile(const std::string& A, const std::string& B);

}  // namespace output_file
