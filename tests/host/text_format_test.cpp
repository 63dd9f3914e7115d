// The freestanding number and status formatting the check application and the test application
// print with, on the host.
#include <gtest/gtest.h>

#include <string>

#include "../../text_format/text_format.h"

namespace {

// Collect appends here and Format empties it first, so one check's characters can't run into the
// next.
std::string Written;
void Collect(char C) { Written += C; }

// Value is deduced apart from Writer, so one helper serves writers of 64-bit numbers, bytes and
// statuses.
template <typename Writer, typename Value>
std::string Format(Writer Write, Value V) {
  Written.clear();
  Write(Collect, V);
  return Written;
}

TEST(TextFormat, NumbersAndStatuses) {
  EXPECT_EQ(Format(WriteDecimal, UINT64{0}), "0");
  EXPECT_EQ(Format(WriteDecimal, UINT64{1234567890}), "1234567890");
  // All 64 bits set is 2^64 - 1, whose 20 digits are the most a UINT64 needs in decimal.
  EXPECT_EQ(Format(WriteDecimal, ~UINT64{0}), "18446744073709551615");
  EXPECT_EQ(Format(WriteHex, UINT64{0}), "0x0");
  EXPECT_EQ(Format(WriteHex, UINT64{0xC0000}), "0xC0000");
  EXPECT_EQ(Format(WriteHex, ~UINT64{0}), "0xFFFFFFFFFFFFFFFF");
  // Unlike WriteHex, the byte form keeps its leading zero and has no 0x prefix.
  EXPECT_EQ(Format(WriteHexByte, UINT8{0x0A}), "0A");
  EXPECT_EQ(Format(WriteStatus, EFI_INVALID_PARAMETER), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Format(WriteStatus, EFI_SUCCESS), "EFI_SUCCESS");
  // A status without a known name is expected as its hexadecimal value.
  EXPECT_EQ(Format(WriteStatus, EFI_STATUS{0x1234}), "0x1234");
}

}  // namespace
