// The check application's options as the UEFI shell and boot options hand them over.
#include <gtest/gtest.h>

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

TEST(CheckOptions, StayInsideTheGivenBytes) {
  // No null within Size: the parse ends at Size, and an odd size is no UCS-2 text.
  const char16_t Text[] = {u'-', u'-', u'r', u'o', u'm', u' ', u'a', u'b'};
  CheckOptions Options;
  const char* Error = nullptr;
  ASSERT_TRUE(ParseCheckOptions(Text, sizeof Text, Options, Error));
  EXPECT_EQ(Of(Options.Rom), u"ab");
  EXPECT_FALSE(ParseCheckOptions(Text, sizeof Text - 1, Options, Error));
  const std::u16string Long = u"--rom " + std::u16string(CheckPathCapacity, u'a');
  EXPECT_FALSE(ParseCheckOptions(Long.c_str(), Long.size() * 2, Options, Error));
}

}  // namespace
