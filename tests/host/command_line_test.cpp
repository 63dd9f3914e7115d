// The tools' command lines: the shared parser's rules, and every tool as built on a table of
// command lines a user gets wrong (and --help, -h, help), each answered with one line that says
// what is wrong, before the usage for bad arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "pi_format.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace pi_image;
using command_line::Option;

TEST(CommandLine, ReadsOptionsAsTheToolsTakeThem) {
  const Option Options[] = {{"--image", "IN.fd"}, {"--budget", "NAME=N", true}, {"--json"}};
  std::string Why;
  const std::vector<std::string> Words = {"a", "--image=in.fd", "--budget", "X=1", "--json", "--budget=Y=2", "--", "--json"};
  const auto A = command_line::Parse(Words, Options, Why);
  ASSERT_TRUE(A) << Why;
  EXPECT_EQ(A->Value("--image"), "in.fd");
  EXPECT_EQ(A->Values("--budget"), (std::vector<std::string>{"X=1", "Y=2"}));
  EXPECT_TRUE(A->Has("--json"));
  EXPECT_EQ(A->Operands, (std::vector<std::string>{"a", "--json"}));

  const struct {
    std::vector<std::string> Words;
    const char* Why;
  } Refused[] = {
      {{"--image"}, "--image needs a value: --image IN.fd"},
      {{"--image="}, "--image needs a value: --image IN.fd"},
      {{"--image", "--json"}, "--image needs a value: --image IN.fd, before --json"},
      {{"--image", "a", "--image", "b"}, "--image is given twice"},
      {{"--json=yes"}, "--json takes no value"},
      {{"--jsn"}, "unknown option --jsn (did you mean --json?)"},
      {{"--imgae"}, "unknown option --imgae (did you mean --image?)"},
      {{"--in"}, "unknown option --in (the options: --image, --budget, --json)"},
      {{"-x"}, "unknown option -x (the options: --image, --budget, --json)"},
  };
  for (const auto& R : Refused) {
    EXPECT_FALSE(command_line::Parse(R.Words, Options, Why)) << R.Words.front();
    EXPECT_EQ(Why, R.Why);
  }
}

TEST(CommandLine, SuggestsOnlyNearWords) {
  const std::vector<std::string> Known = {"list", "insert", "replace", "remove", "extract"};
  EXPECT_EQ(command_line::Nearest("lst", Known), "list");
  EXPECT_EQ(command_line::Nearest("isnert", Known), "insert");
  EXPECT_EQ(command_line::Nearest("remvoe", Known), "remove");
  EXPECT_EQ(command_line::Nearest("rmove", Known), "remove");
  EXPECT_FALSE(command_line::Nearest("ls", Known));      // two letters off a four-letter word
  EXPECT_FALSE(command_line::Nearest("delete", Known));
  // The start of exactly one word.
  EXPECT_EQ(command_line::Nearest("--out", std::vector<std::string>{"--image", "--out-dir"}), "--out-dir");
  EXPECT_FALSE(command_line::Nearest("re", Known));
}

EFI_GUID Name(uint32_t N) { return {N, 0x7C1E, 0x4E11, {0x8B, 0x1A, 0x55, 0x00, 0xC0, 0xFF, 0xEE, 0x01}}; }
Bytes Driver(uint32_t N) {
  return FirmwareFile(Name(N), EFI_FV_FILETYPE_DRIVER,
                      {Section(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE, EFI_DEP_END}),
                       Section(EFI_SECTION_PE32, Bytes(0x200, static_cast<uint8_t>(N)))});
}
Bytes Raw(uint32_t N) { return FirmwareFile(Name(N), EFI_FV_FILETYPE_RAW, {}); }
Bytes Volume(const std::vector<Bytes>& Files, uint32_t FvName) {
  VolumeLayout Layout;
  Layout.MinimumLength = 0x4000;
  Layout.FvName = Name(FvName);
  return FirmwareVolume(Files, Layout);
}

void Write(const fs::path& Path, const Bytes& Data) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

std::string Replaced(std::string Text, const std::string& From, const std::string& To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size()))
    Text.replace(At, From.size(), To);
  return Text;
}

class ToolCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/command-line-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    // Five volumes: the DXE volume (DXE core and driver 1), a second holding driver 1 as well,
    // and three that hold raw files only, as a microcode volume does.
    const Bytes Core = FirmwareFile(Name(0xC0DE), EFI_FV_FILETYPE_DXE_CORE, {Section(EFI_SECTION_PE32, Bytes(0x300, 0xC3))});
    Bytes Image;
    for (const Bytes& V : {Volume({Core, Driver(1)}, 0xA1), Volume({Driver(1)}, 0xA2), Volume({Raw(3)}, 0xA3),
                           Volume({Raw(4)}, 0xA4), Volume({Raw(5)}, 0xA5)})
      Image.insert(Image.end(), V.begin(), V.end());
    Write(Dir / "flash.fd", Image);
    Write(Dir / "new.ffs", Driver(7));
    Write(Dir / "new.fv", FirmwareVolume({Driver(7)}, 0x1000));
  }
  void TearDown() override { fs::remove_all(Dir); }

  // The tool run with Args, "{dir}" in them standing for the test's folder.
  ToolRun Run(const char* Tool, const std::string& Args) {
    std::vector<std::string> Words;
    std::string Word;
    for (const char C : Replaced(Args, "{dir}", Dir.string()) + " ") {
      if (C != ' ') Word += C;
      else if (!Word.empty()) Words.push_back(std::exchange(Word, ""));
    }
    return RunTool(Tool, Words, Dir, Dir / "stderr", Dir / "stdout");
  }

  fs::path Dir;
};

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t From = 0;
  for (size_t End; (End = Text.find('\n', From)) != std::string::npos; From = End + 1) Out.push_back(Text.substr(From, End - From));
  return Out;
}

// Bad arguments: exit 2, the reason in one line, then the usage.
TEST_F(ToolCommandLine, EachMistakeIsNamedBeforeTheUsage) {
  const struct {
    const char* Tool;
    const char* Args;
    const char* Why;
  } Cases[] = {
      {FIRMWARE_IMAGE, "", "give a command: list, find, insert, replace, remove or extract"},
      {FIRMWARE_IMAGE, "lst {dir}/flash.fd", "unknown command lst (did you mean list?); the commands are list, find, insert, replace, remove and extract"},
      {FIRMWARE_IMAGE, "--json list", "the command comes first (list, find, insert, replace, remove or extract), then --json"},
      {FIRMWARE_IMAGE, "list", "list needs the IMAGE to list"},
      {FIRMWARE_IMAGE, "list {dir}/flash.fd {dir}/flash.fd", "list takes one IMAGE, not 2 (one run for each)"},
      {FIRMWARE_IMAGE, "list --jsn {dir}/flash.fd", "list: unknown option --jsn (did you mean --json?)"},
      {FIRMWARE_IMAGE, "find {dir}/flash.fd", "find takes the IMAGE and the GUID or bytes to look for (given 1)"},
      {FIRMWARE_IMAGE, "find {dir}/flash.fd 55A", "55A is neither a GUID (8-4-4-4-12 hexadecimal digits) nor hexadecimal "
                                               "bytes (an even number of digits, such as 55AA)"},
      {FIRMWARE_IMAGE, "list --volume 0x0 {dir}/flash.fd", "list: unknown option --volume (the options: --json)"},
      {FIRMWARE_IMAGE, "insert --in {dir}/flash.fd", "insert: unknown option --in (the options: --image, --out, --volume)"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd --volume",
       "insert: --volume needs a value: --volume FVNAME|OFFSETPATH"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --volume --out {dir}/out.fd {dir}/new.ffs",
       "insert: --volume needs a value: --volume FVNAME|OFFSETPATH, before --out"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd --out {dir}/o.fd {dir}/new.ffs", "insert: --out is given twice"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd {dir}/new.ffs {dir}/new.ffs", "{dir}/new.ffs is given twice"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd {dir}/new.ffs {dir}/../{dirname}/new.ffs",
       "{dir}/new.ffs and {dir}/../{dirname}/new.ffs are the same file"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd", "insert needs at least one firmware file (FILE.ffs)"},
      {FIRMWARE_IMAGE, "insert --image {dir}/flash.fd {dir}/new.ffs", "insert needs --out OUT.fd (the input image is only read)"},
      {FIRMWARE_IMAGE, "replace --out {dir}/out.fd {dir}/new.ffs", "replace needs --image IN.fd, the flash image to read"},
      {FIRMWARE_IMAGE, "remove --image {dir}/flash.fd --out {dir}/out.fd", "remove needs the GUID of at least one file to remove"},
      {FIRMWARE_IMAGE, "remove --image {dir}/flash.fd --out {dir}/out.fd nope",
       "nope is not a GUID: name the file by its GUID, 8-4-4-4-12 hexadecimal digits as firmware_image list prints them (guid=...)"},
      {FIRMWARE_IMAGE, "extract --image {dir}/flash.fd --out {dir}/x.efi LegacyRegion2Bridge",
       "LegacyRegion2Bridge is not a GUID: name the file by its GUID, 8-4-4-4-12 hexadecimal digits as firmware_image list "
       "prints them (guid=...)"},
      {FIRMWARE_IMAGE, "extract --image {dir}/flash.fd --out {dir}/x.efi", "extract needs the GUID of the file to extract, or an option ROM image's offset path"},
      {FIRMWARE_IMAGE, "extract --image {dir}/flash.fd --pe --pe --out {dir}/x.efi 00000001-7C1E-4E11-8B1A-5500C0FFEE01",
       "extract: --pe is given twice"},
      {MAKE_FIRMWARE_FILE, "--compress zip", "--compress zip: not none, efi, efi-wide or lzma"},
      {MAKE_FIRMWARE_FILE, "--compress lzm", "--compress lzm: not none, efi, efi-wide or lzma (did you mean lzma?)"},
      {MAKE_FIRMWARE_FILE, "--depex never", "--depex never: not legacy-region or true"},
      {MAKE_FIRMWARE_FILE, "--file-guid nope", "--file-guid nope: not a GUID (8-4-4-4-12 hexadecimal digits)"},
      {MAKE_FIRMWARE_FILE, "--image {dir}/d.efi --out-dir {dir} --name D",
       "needs --version TEXT, the version its VERSION section carries (1.0.0, say)"},
      {MAKE_FIRMWARE_FILE, "--image {dir}/d.efi --out-dir {dir} --name D --version", "--version needs a value: --version TEXT"},
      {MAKE_FIRMWARE_FILE, "{dir}/d.efi", "unexpected {dir}/d.efi: every input is an option's value"},
      {MAKE_FIRMWARE_FILE, "--out {dir}", "unknown option --out (did you mean --out-dir?)"},
      {IMAGE_CHECK, "", "needs --image F.efi, the image to check"},
      {IMAGE_CHECK, "--image {dir}/d.efi --map {dir}/d.map --subsystem driver --entry E",
       "--subsystem driver: not a number from 0 to 65535 (11 for a boot-service driver)"},
      {IMAGE_CHECK, "--image {dir}/d.efi --map {dir}/d.map --machine arm64 --entry E", "--machine arm64: not x64 or ia32"},
      {IMAGE_CHECK, "--image {dir}/d.efi --map {dir}/d.map --entry E --budget Decode", "--budget Decode: not NAME=N, with N from 1 to 9999"},
      {IMAGE_CHECK, "--image {dir}/d.efi --entry E", "needs --map F.map, the linker map of the image"},
      {IMAGE_CHECK, "--image {dir}/d.efi --map {dir}/d.map --entri E", "unknown option --entri (did you mean --entry?)"},
#ifdef IMAGE_PROOF
      {IMAGE_PROOF, "--image {dir}/d.efi", "needs --map F.map, the image's linker map"},
      {IMAGE_PROOF, "--image {dir}/d.efi --map {dir}/d.map --timeout-ms 0",
       "--timeout-ms 0: not a number of milliseconds from 1 to 3600000"},
      {IMAGE_PROOF, "--image {dir}/d.efi --map {dir}/d.map --report=yes", "--report takes no value"},
#endif
  };
  for (const auto& C : Cases) {
    const std::string Args = Replaced(C.Args, "{dirname}", Dir.filename().string());
    const ToolRun R = Run(C.Tool, Args);
    const std::string Tool = fs::path(C.Tool).filename().string();
    const std::vector<std::string> Err = Lines(R.Stderr);
    SCOPED_TRACE(Tool + " " + Args);
    EXPECT_EQ(R.Status, 2);
    ASSERT_GE(Err.size(), 2u) << R.Stderr;
    EXPECT_EQ(Err[0], Tool + ": " + Replaced(Replaced(C.Why, "{dirname}", Dir.filename().string()), "{dir}", Dir.string()));
    EXPECT_EQ(Err[1].rfind("usage: " + Tool + " ", 0), 0u) << Err[1];
    EXPECT_EQ(R.Stdout, "");
  }
}

// Mistakes the input shows: exit 1, one line that names the file and what to do; or done, with
// a warning where what was asked may not be what was meant.
TEST_F(ToolCommandLine, WhatTheInputShowsIsNamedWithTheRemedy) {
  const std::string Flash = (Dir / "flash.fd").string();
  ToolRun R = Run(FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd {dir}/new.fv");
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Stderr, "firmware_image: " + (Dir / "new.fv").string() + ": a firmware volume, not a firmware file: give " +
                          (Dir / "new").string() + ".ffs, the firmware file make_firmware_file writes beside it\n");
  EXPECT_FALSE(fs::exists(Dir / "out.fd"));

  // An unknown volume: a few of the five, and where to see them all, in one short line.
  R = Run(FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd --volume 0x123 {dir}/new.ffs");
  EXPECT_EQ(R.Status, 1);
  ASSERT_EQ(Lines(R.Stderr).size(), 1u) << R.Stderr;
  EXPECT_LT(R.Stderr.size(), 400u) << R.Stderr;
  EXPECT_NE(R.Stderr.find("no volume has the offset path 0x123 (the first 3 of 5 volumes: 0x0 (000000A1-"), std::string::npos) << R.Stderr;
  EXPECT_NE(R.Stderr.find("; firmware_image list shows them all)"), std::string::npos) << R.Stderr;

  // A volume of raw files only: inserted as asked, with a warning.
  R = Run(FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out.fd --volume 000000A3-7C1E-4E11-8B1A-5500C0FFEE01 {dir}/new.ffs");
  EXPECT_EQ(R.Status, 0) << R.Stderr;
  ASSERT_EQ(Lines(R.Stderr).size(), 1u) << R.Stderr;
  EXPECT_NE(R.Stderr.find("firmware_image: " + Flash + ": warning: volume at 0x8000 (000000A3-7C1E-4E11-8B1A-5500C0FFEE01) "
                          "holds no DXE-phase file"),
            std::string::npos)
      << R.Stderr;
  // The DXE volume needs no warning.
  R = Run(FIRMWARE_IMAGE, "insert --image {dir}/flash.fd --out {dir}/out2.fd {dir}/new.ffs");
  EXPECT_EQ(R.Status, 0) << R.Stderr;
  EXPECT_EQ(R.Stderr, "");

  // A file in two volumes: extract asks for the volume, and takes it.
  R = Run(FIRMWARE_IMAGE, "extract --image {dir}/flash.fd --out {dir}/one.ffs 00000001-7C1E-4E11-8B1A-5500C0FFEE01");
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Stderr.find("2 files are named 00000001-7C1E-4E11-8B1A-5500C0FFEE01, in "), std::string::npos) << R.Stderr;
  EXPECT_NE(R.Stderr.find(": choose the volume with --volume\n"), std::string::npos) << R.Stderr;
  R = Run(FIRMWARE_IMAGE, "extract --image {dir}/flash.fd --out {dir}/one.ffs --volume 0x4000 00000001-7C1E-4E11-8B1A-5500C0FFEE01");
  EXPECT_EQ(R.Status, 0) << R.Stderr;
  // As the volume stores it: its state byte inverted under erase polarity 1.
  Bytes Stored = Driver(1);
  Stored[offsetof(EFI_FFS_FILE_HEADER, State)] ^= 0xFF;
  EXPECT_EQ(ReadFileBytes(Dir / "one.ffs"), Stored);
}

// --help, -h and help: what the tool is for, the usage and the manual page, on stdout, status 0.
TEST_F(ToolCommandLine, HelpSaysWhatTheToolIsFor) {
  std::vector<std::pair<const char*, std::string>> Asked = {
      {FIRMWARE_IMAGE, "--help"}, {FIRMWARE_IMAGE, "-h"}, {FIRMWARE_IMAGE, "help"}, {FIRMWARE_IMAGE, "insert --help"},
      {MAKE_FIRMWARE_FILE, "--help"}, {MAKE_FIRMWARE_FILE, "-h"}, {IMAGE_CHECK, "--help"}, {IMAGE_CHECK, "-h"},
#ifdef IMAGE_PROOF
      {IMAGE_PROOF, "--help"}, {IMAGE_PROOF, "-h"},
#endif
  };
  for (const auto& [Tool, Args] : Asked) {
    const std::string Name = fs::path(Tool).filename().string();
    SCOPED_TRACE(Name + " " + Args);
    const ToolRun R = Run(Tool, Args);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Stderr, "");
    const std::vector<std::string> Out = Lines(R.Stdout);
    ASSERT_GE(Out.size(), 4u) << R.Stdout;
    EXPECT_EQ(Out.front().rfind(Name + ": ", 0), 0u) << Out.front();
    EXPECT_GT(Out.front().size(), Name.size() + 20) << "no line on what it is for";
    EXPECT_NE(R.Stdout.find("\nusage: " + Name + " "), std::string::npos);
    EXPECT_EQ(Out.back(), "The manual page " + Name + "(1) describes every option, message and exit status.");
  }
}

}  // namespace
