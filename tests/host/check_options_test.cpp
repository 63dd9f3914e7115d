// The check application's options as the UEFI shell and boot options hand them over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../check/check_options.h"

namespace {

std::u16string Of(const CHAR16* Path) { return Path; }

TEST(CheckOptions, ReadTheShellsCommandLine) {
  struct Case {
    const char16_t* Text;
    bool Ok, ProtocolOnly, LockBeforeInit;
    const char16_t* Rom;
    const char16_t* Report;
  } Cases[] = {
      {u"", true, false, false, u"", u""},
      {u"LegacyRegion2Check.efi", true, false, false, u"", u""},
      {u"fs0:\\LegacyRegion2Check.efi --protocol-only", true, true, false, u"", u""},
      {u"--report \\r.txt", true, false, false, u"", u"\\r.txt"},  // a boot option's data: no name
      {u"x.efi  --rom \\vga.rom\t--report r.txt --lock-before-init", true, false, true, u"\\vga.rom", u"r.txt"},
      {u"x.efi --rom", false, false, false, u"", u""},
      {u"x.efi --verbose", false, false, false, u"", u""},
      {u"x.efi extra", false, false, false, u"", u""},
  };
  for (const Case& C : Cases) {
    const std::u16string Text = C.Text;
    CheckOptions Options;
    const char* Error = nullptr;
    const bool Ok = ParseCheckOptions(Text.c_str(), (Text.size() + 1) * 2, Options, Error);
    std::string Shown(Text.begin(), Text.end());
    ASSERT_EQ(Ok, C.Ok) << Shown;
    if (!Ok) {
      EXPECT_NE(Error, nullptr) << Shown;
      continue;
    }
    EXPECT_EQ(Options.ProtocolOnly, C.ProtocolOnly) << Shown;
    EXPECT_EQ(Options.LockBeforeInit, C.LockBeforeInit) << Shown;
    EXPECT_EQ(Of(Options.Rom), C.Rom) << Shown;
    EXPECT_EQ(Of(Options.Report), C.Report) << Shown;
  }
}

TEST(CheckOptions, HelpIsAskedForAnywhere) {
  for (const char16_t* Text : {u"x.efi --help", u"x.efi -h", u"--protocol-only --help", u"-h --report r.txt"}) {
    const std::u16string Line = Text;
    CheckOptions Options;
    const char* Error = nullptr;
    ASSERT_TRUE(ParseCheckOptions(Line.c_str(), (Line.size() + 1) * 2, Options, Error)) << std::string(Line.begin(), Line.end());
    EXPECT_TRUE(Options.Help) << std::string(Line.begin(), Line.end());
  }
  CheckOptions Options;
  const char* Error = nullptr;
  const std::u16string Plain = u"x.efi --protocol-only";
  ASSERT_TRUE(ParseCheckOptions(Plain.c_str(), (Plain.size() + 1) * 2, Options, Error));
  EXPECT_FALSE(Options.Help);
}

TEST(CheckOptions, SecondsAreWholeNumbersInTheirRange) {
  struct Case {
    const char16_t* Text;
    bool Ok;
    UINT32 Deadline, Hold;
  } Cases[] = {
      {u"x.efi", true, CheckDeadlineDefault, CheckHoldDefault},
      {u"x.efi --deadline 1 --hold 0", true, 1, 0},
      {u"x.efi --hold 600 --deadline 600", true, 600, 600},
      {u"x.efi --deadline 0", false, 0, 0},  // a call must get some time
      {u"x.efi --deadline 601", false, 0, 0},
      {u"x.efi --hold 99999", false, 0, 0},
      {u"x.efi --hold -1", false, 0, 0},
      {u"x.efi --deadline 2s", false, 0, 0},
      {u"x.efi --deadline", false, 0, 0},
      {u"x.efi --hold --rom r.rom", false, 0, 0},
  };
  for (const Case& C : Cases) {
    const std::u16string Text = C.Text;
    CheckOptions Options;
    const char* Error = nullptr;
    const std::string Shown(Text.begin(), Text.end());
    ASSERT_EQ(ParseCheckOptions(Text.c_str(), (Text.size() + 1) * 2, Options, Error), C.Ok) << Shown;
    if (!C.Ok) {
      EXPECT_NE(Error, nullptr) << Shown;
      continue;
    }
    EXPECT_EQ(Options.DeadlineSeconds, C.Deadline) << Shown;
    EXPECT_EQ(Options.HoldSeconds, C.Hold) << Shown;
  }
}

TEST(CheckOptions, StayInsideTheGivenBytes) {
  // No null within Size: the parse ends at Size.
  const char16_t Text[] = {u'-', u'-', u'r', u'o', u'm', u' ', u'a', u'b'};
  CheckOptions Options;
  const char* Error = nullptr;
  ASSERT_TRUE(ParseCheckOptions(Text, sizeof Text, Options, Error));
  EXPECT_EQ(Of(Options.Rom), u"ab");
  EXPECT_FALSE(Options.NotText);
  const std::u16string Long = u"--rom " + std::u16string(CheckPathCapacity, u'a');
  EXPECT_FALSE(ParseCheckOptions(Long.c_str(), Long.size() * 2, Options, Error));
}

TEST(CheckOptions, BootManagerDataIsNoOptions) {
  // What a boot option the firmware made itself carries (a GUID), and an odd size: no options,
  // and the run goes on with none rather than stopping at a usage line.
  const unsigned char Guid[16] = {0x2F, 0xA5, 0x79, 0xAD, 0x42, 0xF5, 0x39, 0x4D,
                                  0xB0, 0x5F, 0x68, 0xC5, 0x58, 0xD0, 0xB4, 0xDF};
  char16_t Data[8];
  std::memcpy(Data, Guid, sizeof Guid);
  const char16_t Text[] = u"--protocol-only";
  struct Case {
    const char16_t* Bytes;
    UINTN Size;
  } Cases[] = {{Data, sizeof Data}, {Text, sizeof Text - 1}};
  for (const Case& C : Cases) {
    CheckOptions Options;
    const char* Error = nullptr;
    ASSERT_TRUE(ParseCheckOptions(C.Bytes, C.Size, Options, Error));
    EXPECT_TRUE(Options.NotText);
    EXPECT_FALSE(Options.ProtocolOnly);
  }
}

}  // namespace
