// The project's one version, as it reaches the driver's firmware files: the VERSION section of
// the .ffs the build wrote for each architecture carries it, build 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "pi_reader.h"
#include "test_files.h"

using namespace pi_image;

namespace {

TEST(ProjectVersion, ReachesTheVersionSectionOfEveryDriverFirmwareFile) {
  for (const char* ImagePath : {BRIDGE_IMAGE, BRIDGE_IMAGE_IA32}) {
    const std::string Path = std::filesystem::path(ImagePath).replace_extension(".ffs").string();
    SCOPED_TRACE(Path);
    std::string Error;
    const auto File = ReadFirmwareFile(ReadFileBytes(Path), false, Error);
    ASSERT_TRUE(File) << Error;
    int Found = 0;
    for (const ParsedSection& S : File->Sections)
      if (S.Type == EFI_SECTION_VERSION) {
        ++Found;
        EXPECT_EQ(S.Payload, VersionPayload(1, LR2_VERSION));
      }
    EXPECT_EQ(Found, 1);
  }
}

}  // namespace
