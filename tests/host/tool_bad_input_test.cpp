// Every tool against bad input, run as the built binary: a missing, empty, cut or foreign file, a
// length field far past the end, an output folder that cannot take the output. Each must exit
// non-zero with one line on stderr that names the file, and leave nothing behind: no output, no
// temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"
#include "pi_format.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;


void WriteAll(const fs::path& Path, const Bytes& Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

template <typename T>
void Store(Bytes& Data, size_t Offset, T Value) {
  std::memcpy(Data.data() + Offset, &Value, sizeof Value);
}

// Every path under Dir, hidden ones too.
std::set<std::string> Listing(const fs::path& Dir) {
  std::set<std::string> Paths;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir)) Paths.insert(Entry.path().string());
  return Paths;
}

// The inputs: in a fresh folder per test, built from the real files the build made.
class ToolBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/tool-bad-input-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Root = Template;
    Work = Root / "work";
    fs::create_directories(Work / "out");
    Logs = Root / "logs";
    fs::create_directories(Logs);

    const Bytes Image = ReadFileBytes(BRIDGE_IMAGE);
    ASSERT_GT(Image.size(), 0x400u);
    WriteAll(Work / "empty", {});
    WriteAll(Work / "image.efi", Image);
    WriteAll(Work / "cut.efi", Bytes(Image.begin(), Image.begin() + 0x100));
    Bytes Foreign = Image;
    Foreign[0] = 'Z';
    WriteAll(Work / "foreign.efi", Foreign);
    Bytes FarPe = Image;
    Store<uint32_t>(FarPe, 0x3C, 0x7FFFFFF0);  // e_lfanew
    WriteAll(Work / "far-pe-header.efi", FarPe);
    Bytes ManySections = Image;
    uint32_t PeOffset = 0;
    std::memcpy(&PeOffset, Image.data() + 0x3C, 4);
    Store<uint16_t>(ManySections, PeOffset + 6, 0xFFFF);  // NumberOfSections
    WriteAll(Work / "many-sections.efi", ManySections);
    Bytes Arm = Image;
    Store<uint16_t>(Arm, PeOffset + 4, 0xAA64);  // Machine
    WriteAll(Work / "aarch64.efi", Arm);
    Bytes Application = Image;
    Store<uint16_t>(Application, PeOffset + 24 + 68, 10);  // Subsystem: an application
    WriteAll(Work / "application.efi", Application);

    const Bytes Volume = ReadFileBytes(fs::path(BRIDGE_IMAGE).replace_extension(".fv").string());
    ASSERT_GE(Volume.size(), 0x1000u);
    WriteAll(Work / "volume.fv", Volume);
    WriteAll(Work / "cut.fv", Bytes(Volume.begin(), Volume.begin() + 0x800));
    Bytes ForeignVolume = Volume;
    ForeignVolume[40] = 'X';  // _FVH
    WriteAll(Work / "foreign.fv", ForeignVolume);
    Bytes LongVolume = Volume;
    Store<uint64_t>(LongVolume, 32, uint64_t{1} << 62);  // FvLength, header checksum made good again
    Store<uint16_t>(LongVolume, 50, 0);
    Store<uint16_t>(LongVolume, 50, static_cast<uint16_t>(-pi_image::Sum16(LongVolume.data(), 0x48)));
    WriteAll(Work / "long.fv", LongVolume);

    const EFI_GUID Name = {0x0BADF11E, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
    const Bytes File = pi_image::FirmwareFile(
        Name, EFI_FV_FILETYPE_DRIVER, {pi_image::Section(EFI_SECTION_USER_INTERFACE, pi_image::Ucs2("T"))});
    WriteAll(Work / "small.ffs", File);
    WriteAll(Work / "cut.ffs", Bytes(File.begin(), File.begin() + 20));
    Bytes BadState = File;
    BadState[23] = 0;
    WriteAll(Work / "bad-state.ffs", BadState);
    Bytes LongFile = File;
    LongFile[20] = LongFile[21] = LongFile[22] = 0xFF;  // Size, header checksum made good again
    LongFile[16] = 0;
    LongFile[16] = static_cast<uint8_t>(-(pi_image::Sum8(LongFile.data(), 24) - LongFile[23] - LongFile[17]));
    WriteAll(Work / "long.ffs", LongFile);

    WriteAll(Work / "a-file", {1, 2, 3});
  }
  void TearDown() override { fs::remove_all(Root); }

  struct Case {
    std::string What;
    std::vector<std::string> Args;
    std::string Named;  // the path the message must name
  };
  // Runs each case and checks the tool's answer and that Work is as it was.
  void Expect(const std::string& Tool, const std::vector<Case>& Cases) {
    const std::set<std::string> Before = Listing(Work);
    for (const Case& C : Cases) {
      SCOPED_TRACE(fs::path(Tool).filename().string() + ": " + C.What);
      const ToolRun R = RunTool(Tool, C.Args, Work, Logs / "stderr");
      EXPECT_GT(R.Status, 0) << "exit status (-1: killed by a signal); stderr: " << R.Stderr;
      EXPECT_FALSE(R.Stderr.empty());
      EXPECT_EQ(R.Stderr.find('\n'), R.Stderr.size() - 1) << "want one line: " << R.Stderr;
      EXPECT_NE(R.Stderr.find(C.Named), std::string::npos) << "does not name " << C.Named << ": " << R.Stderr;
      EXPECT_EQ(Listing(Work), Before) << "the refused run left something behind";
    }
  }

  fs::path Root, Work, Logs;
};

// The bad image files every reader of a PE image gets.
std::vector<std::pair<std::string, std::string>> BadImages() {
  return {{"missing file", "missing.efi"},           {"empty file", "empty"},
          {"cut after 256 bytes", "cut.efi"},        {"no MZ", "foreign.efi"},
          {"PE header far past the end", "far-pe-header.efi"}, {"65535 sections", "many-sections.efi"}};
}

TEST_F(ToolBadInput, ImageCheck) {
  std::vector<Case> Cases;
  const std::vector<std::string> Rest{"--map", BRIDGE_MAP, "--subsystem", "11", "--entry", "DriverEntry"};
  for (const auto& [What, File] : BadImages()) {
    std::vector<std::string> Args{"--image", File};
    Args.insert(Args.end(), Rest.begin(), Rest.end());
    Cases.push_back({What, Args, File});
  }
  Cases.push_back({"missing map", {"--image", "image.efi", "--map", "missing.map", "--subsystem", "11", "--entry", "DriverEntry"},
                   "missing.map"});
  Expect(IMAGE_CHECK, Cases);
}

TEST_F(ToolBadInput, ImageProof) {
  std::vector<Case> Cases;
  for (const auto& [What, File] : BadImages()) Cases.push_back({What, {"--image", File, "--map", BRIDGE_MAP}, File});
  Cases.push_back({"missing map", {"--image", "image.efi", "--map", "missing.map"}, "missing.map"});
  Expect(IMAGE_PROOF, Cases);
}

TEST_F(ToolBadInput, MakeFirmwareFile) {
  std::vector<Case> Cases;
  const auto Args = [](const std::string& Image, const std::string& OutDir) {
    return std::vector<std::string>{"--image", Image, "--out-dir", OutDir, "--name", "Bad", "--version", "1.0"};
  };
  for (const auto& [What, File] : BadImages()) Cases.push_back({What, Args(File, "out"), File});
  // Run as root, a read-only folder takes files all the same: the folders that cannot take
  // them are one that does not exist and a file in a folder's place.
  Cases.push_back({"output folder missing", Args("image.efi", "out/missing"), "out/missing"});
  Cases.push_back({"output folder is a file", Args("image.efi", "a-file"), "a-file"});
  if (geteuid() != 0) {
    fs::create_directories(Work / "read-only");
    fs::permissions(Work / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    Cases.push_back({"read-only output folder", Args("image.efi", "read-only"), "read-only"});
  }
  Cases.push_back({"an image for AArch64", Args("aarch64.efi", "out"), "aarch64.efi: an image for AArch64, not x86-64 or IA32"});
  Cases.push_back({"an application's image", Args("application.efi", "out"), "application.efi: subsystem 10 is not that of a driver"});
  Expect(MAKE_FIRMWARE_FILE, Cases);
}

TEST_F(ToolBadInput, FirmwareImageInsert) {
  std::vector<Case> Cases;
  const auto Args = [](const std::string& Image, const std::string& Out, const std::string& File) {
    return std::vector<std::string>{"insert", "--image", Image, "--out", Out, File};
  };
  const std::vector<std::pair<std::string, std::string>> BadVolumes = {
      {"missing image", "missing.fd"}, {"empty image", "empty"}, {"image cut in half", "cut.fv"},
      {"no _FVH", "foreign.fv"}, {"FvLength of 2^62", "long.fv"}, {"image is a folder", "out"}};
  for (const auto& [What, File] : BadVolumes) Cases.push_back({What, Args(File, "out/new.fd", "small.ffs"), File});
  const std::vector<std::pair<std::string, std::string>> BadFiles = {
      {"missing firmware file", "missing.ffs"}, {"empty firmware file", "empty"}, {"firmware file cut short", "cut.ffs"},
      {"firmware file not valid", "bad-state.ffs"}, {"firmware file size of 16 MiB", "long.ffs"},
      {"a PE image for a firmware file", "image.efi"}};
  for (const auto& [What, File] : BadFiles) Cases.push_back({What, Args("volume.fv", "out/new.fd", File), File});
  Cases.push_back({"output folder missing", Args("volume.fv", "out/missing/new.fd", "small.ffs"), "out/missing"});
  Cases.push_back({"output folder is a file", Args("volume.fv", "a-file/new.fd", "small.ffs"), "a-file"});
  if (geteuid() != 0) {
    fs::create_directories(Work / "read-only");
    fs::permissions(Work / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    Cases.push_back({"read-only output folder", Args("volume.fv", "read-only/new.fd", "small.ffs"), "read-only"});
  }
  // The input is only read: an output that is the input, by another name too, is refused.
  fs::copy_file(Work / "volume.fv", Work / "out/in.fv");
  fs::create_symlink("in.fv", Work / "out/in-link.fv");
  Cases.push_back({"output is the input", Args("out/in.fv", "out/in.fv", "small.ffs"), "out/in.fv"});
  Cases.push_back({"output is the input through a link", Args("out/in.fv", "out/in-link.fv", "small.ffs"), "out/in-link.fv"});
  Expect(FIRMWARE_IMAGE, Cases);
  EXPECT_EQ(ReadFileBytes(Work / "out/in.fv"), ReadFileBytes(Work / "volume.fv"));

  // The same run with a good output folder writes its output: the cases above fail for the
  // reason they name.
  const ToolRun Good = RunTool(FIRMWARE_IMAGE, Args("volume.fv", "out/new.fd", "small.ffs"), Work, Logs / "stderr");
  EXPECT_EQ(Good.Status, 0) << Good.Stderr;
  EXPECT_TRUE(fs::exists(Work / "out/new.fd"));
}

// A PE image where a firmware file belongs is named as such, and a missing output folder is
// found before any work: the run stops before it reads the image.
TEST_F(ToolBadInput, FirmwareImageSaysWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> Cases = {
      {{"insert", "--image", "volume.fv", "--out", "out/new.fd", "image.efi"},
       "image.efi: is a PE image; package it with make_firmware_file first"},
      {{"replace", "--image", "volume.fv", "--out", "out/new.fd", "image.efi"},
       "image.efi: is a PE image; package it with make_firmware_file first"},
      {{"insert", "--image", "missing.fd", "--out", "out/missing/new.fd", "small.ffs"}, "out/missing: No such file"},
      {{"remove", "--image", "volume.fv", "--out", "out/new.fd", "0BADF11E-1234-4567-89AB-CDEF01234567"},
       "0BADF11E-1234-4567-89AB-CDEF01234567: no file 0BADF11E-1234-4567-89AB-CDEF01234567 in"},
      {{"extract", "--image", "volume.fv", "--out", "out/x.ffs", "0BADF11E-1234-4567-89AB-CDEF01234567"},
       "no file 0BADF11E-1234-4567-89AB-CDEF01234567 in any volume"},
      {{"list", "foreign.fv"}, "foreign.fv: not a flash image"},
  };
  for (const auto& [Args, Want] : Cases) {
    SCOPED_TRACE(Args.front() + " " + Args.back());
    const ToolRun R = RunTool(FIRMWARE_IMAGE, Args, Work, Logs / "stderr");
    EXPECT_EQ(R.Status, 1) << R.Stderr;
    EXPECT_EQ(R.Stderr.rfind("firmware_image: ", 0), 0u) << R.Stderr;
    EXPECT_NE(R.Stderr.find(Want), std::string::npos) << R.Stderr;
    EXPECT_EQ(R.Stderr.find('\n'), R.Stderr.size() - 1) << "want one line: " << R.Stderr;
  }
  EXPECT_FALSE(fs::exists(Work / "out/new.fd"));
  EXPECT_FALSE(fs::exists(Work / "out/x.ffs"));
}

// A bad argument's answer: exit 2, on stderr one line naming the tool and what is wrong, then the
// usage. (tests/host/command_line_test.cpp holds each tool's messages to their words.)
void ExpectRefusedArguments(const ToolRun& R, const std::string& Tool) {
  EXPECT_EQ(R.Status, 2) << "exit status (-1: killed by a signal); stderr: " << R.Stderr;
  EXPECT_EQ(R.Stderr.rfind(Tool + ": ", 0), 0u) << R.Stderr;
  const size_t LineEnd = R.Stderr.find('\n');
  ASSERT_NE(LineEnd, std::string::npos) << R.Stderr;
  EXPECT_EQ(R.Stderr.compare(LineEnd + 1, 7 + Tool.size(), "usage: " + Tool), 0) << R.Stderr;
}

// Arguments given twice or missing, unknown subcommands and options: the reason and the usage on
// stderr, exit 2; --help and --version on stdout, exit 0.
TEST_F(ToolBadInput, FirmwareImageArguments) {
  const std::vector<std::vector<std::string>> Bad = {
      {},
      {"frobnicate"},
      {"list"},
      {"list", "volume.fv", "volume.fv"},
      {"list", "volume.fv", "--json", "--json"},
      {"insert", "--image", "volume.fv", "--image", "volume.fv", "--out", "out/new.fd", "small.ffs"},
      {"insert", "--image", "volume.fv", "--out", "out/a.fd", "--out", "out/b.fd", "small.ffs"},
      {"insert", "--image", "volume.fv", "--out", "out/new.fd", "--volume", "0x0", "--volume", "0x0", "small.ffs"},
      {"insert", "--image", "volume.fv", "--out", "out/new.fd", "small.ffs", "small.ffs"},
      {"insert", "--image", "volume.fv", "--out", "out/new.fd"},
      {"insert", "--image", "volume.fv", "small.ffs"},
      {"insert", "--image", "volume.fv", "--out", "out/new.fd", "--bogus", "small.ffs"},
      {"remove", "--image", "volume.fv", "--out", "out/new.fd", "not-a-guid"},
      {"extract", "--image", "volume.fv", "--out", "out/x", "not-a-guid"},
      {"extract", "--image", "volume.fv", "--out", "out/x"},
  };
  for (const auto& Args : Bad) {
    std::string Line;
    for (const std::string& A : Args) Line += A + " ";
    SCOPED_TRACE(Line);
    ExpectRefusedArguments(RunTool(FIRMWARE_IMAGE, Args, Work, Logs / "stderr"), "firmware_image");
  }
  EXPECT_FALSE(fs::exists(Work / "out/new.fd"));
  const ToolRun Help = RunTool(FIRMWARE_IMAGE, {"--help"}, Work, Logs / "stderr", Logs / "stdout");
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Stdout.rfind("firmware_image: ", 0), 0u) << Help.Stdout;
  EXPECT_NE(Help.Stdout.find("\nusage: firmware_image list"), std::string::npos) << Help.Stdout;
  const ToolRun Version = RunTool(FIRMWARE_IMAGE, {"--version"}, Work, Logs / "stderr", Logs / "stdout");
  EXPECT_EQ(Version.Status, 0);
  EXPECT_EQ(Version.Stdout, std::string("firmware_image ") + LR2_VERSION + "\n");
}

// A number argument that is no number, or one too large, gets the reason, the usage and exit
// status 2, never an abort: a tool that parsed it with std::stoul once died of the uncaught
// exception.
TEST_F(ToolBadInput, BadNumberArgumentsGetTheUsage) {
  const std::vector<std::string> Check{"--image", "image.efi", "--map", BRIDGE_MAP, "--entry", "DriverEntry"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> Cases = {
      {IMAGE_CHECK, {"--subsystem", "abc"}},
      {IMAGE_CHECK, {"--subsystem", "99999999999999999999"}},
      {IMAGE_CHECK, {"--subsystem", "11", "--budget", "Decode=x"}},
      {IMAGE_CHECK, {"--subsystem", "11", "--budget", "Decode"}},
      {IMAGE_PROOF, {"--timeout-ms", "abc"}},
      {IMAGE_PROOF, {"--timeout-ms", "-1"}},
  };
  for (const auto& [Tool, Extra] : Cases) {
    std::vector<std::string> Args = Check;
    if (Tool == IMAGE_PROOF) Args = {"--image", "image.efi", "--map", BRIDGE_MAP};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    SCOPED_TRACE(fs::path(Tool).filename().string() + " " + Extra.back());
    ExpectRefusedArguments(RunTool(Tool, Args, Work, Logs / "stderr"), fs::path(Tool).filename().string());
  }
}

}  // namespace
