// A number as the tools' messages write it: 0x and upper-case hexadecimal digits (0x1F).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace hex_text {

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace hex_text
