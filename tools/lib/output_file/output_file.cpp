/*
 * Replaces a set of files in two phases: all contents first go into hidden temporaries, which are
 * then renamed over their targets. The list of temporary names links the phases, index for index
 * with the input, and drives the cleanup when a step fails. The path queries share no state with
 * this and write nothing.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace output_file {
namespace {

// The temporary file beside Path: in the same folder, so that the rename stays on one file
// system and cannot leave a half-copied file.
std::string TemporaryName(const std::string& Path) {
  // "out/a.efi" gives "out/.a.efi.XXXXXX" and a bare "a.efi" gives "./.a.efi.XXXXXX"; mkstemp
  // replaces the six X's.
  const size_t Slash = Path.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  return Dir + "/." + Name + ".XXXXXX";
}

bool WriteAll(int Fd, std::span<const uint8_t> Data) {
  for (size_t Done = 0; Done < Data.size();) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return false;
    if (N == 0) {
      // A write that returns 0 sets no errno, yet the caller's message is built from errno.
      errno = EIO;
      return false;
    }
    Done += static_cast<size_t>(N);
  }
  return true;
}

}  // namespace

bool WriteOutputFiles(const std::vector<OutputFile>& Files, std::string& FailedPath, std::string& Error) {
  std::vector<std::string> Temporaries;
  const auto Fail = [&](const std::string& Path, const std::string& Why) {
    // errno is read before unlink can overwrite it.
    Error = Why + ": " + std::strerror(errno);
    FailedPath = Path;
    for (const std::string& T : Temporaries) unlink(T.c_str());
    return false;
  };
  // The umask can be read only by setting it, so the second call puts it back at once.
  const mode_t Mask = umask(0);
  umask(Mask);
  for (const OutputFile& F : Files) {
    std::string Temporary = TemporaryName(F.Path);
    const int Fd = mkstemp(Temporary.data());
    if (Fd < 0) return Fail(F.Path, "cannot create a file beside it");
    Temporaries.push_back(Temporary);
    // mkstemp makes the file private; the output gets the mode any new file would get.
    const bool Written = fchmod(Fd, 0666 & ~Mask) == 0 && WriteAll(Fd, F.Data) && fsync(Fd) == 0;
    // close may overwrite errno, and the earlier error is the one to report.
    const int WriteError = errno;
    const bool Closed = close(Fd) == 0;
    if (!Written) errno = WriteError;
    if (!Written || !Closed) return Fail(F.Path, "cannot write it");
  }
  for (size_t I = 0; I < Files.size(); ++I) {
    if (rename(Temporaries[I].c_str(), Files[I].Path.c_str()) != 0) {
      Temporaries.erase(Temporaries.begin(), Temporaries.begin() + static_cast<long>(I));
      return Fail(Files[I].Path, "cannot rename the new file into place");
    }
  }
  return true;
}

bool OutputFolderWritable(const std::string& Path, std::string& Error) {
  const size_t Slash = Path.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  struct stat Info;
  if (stat(Dir.c_str(), &Info) != 0) {
    Error = Dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(Info.st_mode)) {
    Error = Dir + ": not a folder";
    return false;
  }
  // Adding an entry to a folder takes both write and search permission.
  if (access(Dir.c_str(), W_OK | X_OK) != 0) {
    Error = Dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SameExistingFile(const std::string& A, const std::string& B) {
  struct stat InfoA, InfoB;
  return stat(A.c_str(), &InfoA) == 0 && stat(B.c_str(), &InfoB) == 0 && InfoA.st_dev == InfoB.st_dev &&
         InfoA.st_ino == InfoB.st_ino;
}

}  // namespace output_file
